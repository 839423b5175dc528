#pragma once
// The mixer the process's stores act on: the one the engine handed in, or,
// while no engine has, one of the process with every voice as without a
// stored snapshot, made by the first call and never destroyed.
namespace engine {
class Mixer;
}

namespace reporters {

engine::Mixer& processMixer();
// Hands in the engine's mixer (null: none again). The engine hands it in
// before anything reaches it and takes it back before the mixer goes.
void setProcessMixer(engine::Mixer* mixer);

}  // namespace reporters
