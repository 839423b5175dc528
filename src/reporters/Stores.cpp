#include "reporters/Stores.hpp"

#include <stdexcept>
#include <utility>

namespace reporters {

Stores::Stores(std::filesystem::path root, platform::tasks::Scheduler* saves)
    : Stores(CentralSerializer(std::move(root)), {}, saves) {}

Stores::Stores(CentralSerializer files, std::function<engine::Mixer&()> fallback, platform::tasks::Scheduler* saves)
    : fallback_(std::move(fallback)),
      files_(files),
      effects(files, kSaveDelay, saves),
      transformations(files, kSaveDelay, saves),
      primitives(files, kSaveDelay, saves),
      generatorConfig(files, kSaveDelay, saves),
      macros(files, kSaveDelay, saves),
      collection(files, userBlocks, kSaveDelay, saves),
      recents(files, kSaveDelay, saves),
      voices(files, [this]() -> engine::Mixer& { return mixer(); }, VoiceLibrary{collection, recents, userBlocks},
             kSaveDelay, saves),
      mixes(files, [this]() -> engine::Mixer& { return mixer(); }, kSaveDelay, saves),
      sequences(files, kSaveDelay, saves),
      controlMapping(files, [this]() -> engine::Mixer& { return mixer(); }, kSaveDelay, saves) {}

Stores::~Stores() { flush(); }

void Stores::attachMixer(engine::Mixer& mixer, PerformanceReporter::DurationRing callbackTimes) {
    mixer_.store(&mixer, std::memory_order_release);
    performance.emplace(callbackTimes, mixer);
}

engine::Mixer& Stores::mixer() {
    if (engine::Mixer* attached = mixer_.load(std::memory_order_acquire)) return *attached;
    if (fallback_) return fallback_();
    throw std::logic_error("the stores have no mixer yet");
}

void Stores::flush() {
    effects.flush();
    transformations.flush();
    primitives.flush();
    generatorConfig.flush();
    macros.flush();
    collection.flush();
    recents.flush();
    voices.flush();
    mixes.flush();
    sequences.flush();
    controlMapping.flush();
}

}  // namespace reporters
