/*
 * Wires the stores to one another, to a shared file root and to a mixer that arrives later. The
 * stores that need the mixer get a function that looks it up when called, so they can be built
 * before it exists.
 */
#include "reporters/Stores.hpp"

#include <stdexcept>
#include <utility>

namespace reporters {

// Members are built in declaration order, whatever this list says. userBlocks is absent here but
// is made by its default initialiser right after primitives, in time for collection and voices.
Stores::Stores(std::filesystem::path root, platform::tasks::Scheduler* saves)
    : files_(std::move(root)),
      effects(files_, kSaveDelay, saves),
      transformations(files_, kSaveDelay, saves),
      primitives(files_, kSaveDelay, saves),
      generatorConfig(files_, kSaveDelay, saves),
      macros(files_, kSaveDelay, saves),
      collection(files_, userBlocks, kSaveDelay, saves),
      recents(files_, kSaveDelay, saves),
      voices(
          files_, [this]() -> engine::Mixer& { return mixer(); }, VoiceLibrary{collection, recents, userBlocks},
          kSaveDelay, saves),
      mixes(
          files_, [this]() -> engine::Mixer& { return mixer(); }, kSaveDelay, saves),
      sequences(files_, kSaveDelay, saves),
      controlMapping(
          files_, [this]() -> engine::Mixer& { return mixer(); }, kSaveDelay, saves) {}

Stores::~Stores() { flush(); }

void Stores::attachMixer(engine::Mixer& mixer, PerformanceReporter::DurationRing callbackTimes) {
    // Release pairs with the acquire in mixer(), so a thread that sees the pointer also sees the
    // mixer fully built.
    mixer_.store(&mixer, std::memory_order_release);
    performance.emplace(callbackTimes, mixer);
}

engine::Mixer& Stores::mixer() {
    if (engine::Mixer* attached = mixer_.load(std::memory_order_acquire)) return *attached;
    throw std::logic_error("the stores have no mixer yet");
}

// A store left out here would also miss the destructor's final write.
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
