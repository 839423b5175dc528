#pragma once
// The mixer the process's stores act on: the one an engine handed in, or,
// while none is, one of the process with every voice as without a stored
// snapshot, made by the first call and never destroyed.
namespace engine {
class Mixer;
}

namespace reporters {

engine::Mixer& processMixer();
// The engine hands its mixer in before anything reaches it, and takes it
// back before the mixer goes; a take-back after another engine has handed
// in its own leaves that one.
void handInProcessMixer(engine::Mixer& mixer);
void takeBackProcessMixer(engine::Mixer& mixer);

}  // namespace reporters
