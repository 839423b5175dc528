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

void handInProcessMixer(engine::Mixer& mixer) { handedIn.store(&mixer, std::memory_order_release); }

void takeBackProcessMixer(engine::Mixer& mixer) {
    engine::Mixer* expected = &mixer;
    handedIn.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

}  // namespace reporters
