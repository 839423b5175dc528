#include "reporters/ProcessMixer.hpp"

#include <atomic>

#include "engine/Mixer.hpp"

namespace reporters {

namespace {
std::atomic<engine::Mixer*> handedIn{nullptr};
}  // namespace

engine::Mixer& processMixer() {
    if (engine::Mixer* mixer = handedIn.load(std::memory_order_acquire)) return *mixer;
    // Never destroyed: a store's task may still reach it while the process exits.
    static engine::Mixer* const spare = new engine::Mixer();
    return *spare;
}

void setProcessMixer(engine::Mixer* mixer) { handedIn.store(mixer, std::memory_order_release); }

}  // namespace reporters
