// While callers move: the process's one Stores and the forwarders that reach
// it under the names the stores have always had. Callers switch to a Stores
// handed to them; then this file goes.
#include <cstdlib>
#include <memory>
#include <mutex>

#include "engine/Mixer.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "reporters/LibraryNames.hpp"
#include "reporters/ProcessMixer.hpp"
#include "reporters/Stores.hpp"

namespace reporters {

// The first caller builds all the stores and concurrent first callers wait for it, as
// initialisation of a function's static runs once. The initialiser must not call processStores()
// directly or through a store's constructor, since re-entering it while it runs is undefined. The
// exit handler may call it, because it runs only later.
Stores& processStores() {
    // Never destroyed: loops and follower tasks may still run while the process exits.
    static Stores* const stores = [] {
        // The mixer goes in as a function and not as a reference. A reference taken here would pin
        // whatever processMixer() gives at this moment, perhaps the spare one, while the function
        // gives the mixer that is handed in at the time it is called.
        auto* made = new Stores(CentralSerializer::followingEnvironment(),
                                []() -> engine::Mixer& { return processMixer(); }, nullptr);
        // What the stores' own destruction wrote at exit, they still write.
        std::atexit([] { processStores().flush(); });
        // Exit handlers and the destructors of statics run in reverse order of registration, so
        // this flush comes before the destruction of any static that was complete when the handler
        // was registered, and after that of statics completed later.
        return made;
    }();
    return *stores;
}

// Each of these returns a reference to a member of the one Stores. The reference stays valid until
// the process ends because that object is never deleted, and the first call to any of them builds
// all the stores, not just the one asked for.
CollectionReporter& CollectionReporter::shared() { return processStores().collection; }
LastTenReporter& LastTenReporter::shared() { return processStores().recents; }
TreeBuilderMacroReporter& TreeBuilderMacroReporter::shared() { return processStores().macros; }
SequencesReporter& SequencesReporter::shared() { return processStores().sequences; }
VoiceOverseer& VoiceOverseer::shared() { return processStores().voices; }
MixReporter& MixReporter::shared() { return processStores().mixes; }

ControlMappingReporter& ControlMappingReporter::shared() { return processStores().controlMapping; }

std::shared_ptr<ControlMappingReporter> ControlMappingReporter::sharedReporter() {
    // Points at the member without owning it: the empty owner means there is no reference count,
    // so dropping the last copy deletes nothing. That holds only while the Stores is never
    // destroyed. A weak_ptr made from this pointer counts as expired from the start, so callers
    // have to keep the shared_ptr itself.
    return std::shared_ptr<ControlMappingReporter>(std::shared_ptr<void>(), &processStores().controlMapping);
}

PerformanceReporter& PerformanceReporter::shared() {
    Stores& stores = processStores();
    static std::once_flag made;
    // attachMixer emplaces the monitor, so a second run would destroy the one that earlier callers
    // hold references to; the flag prevents that. The mixer is asked for only inside this one run,
    // so one handed in later is not passed to the monitor. If the run throws, the flag stays unset
    // and the next call tries again.
    std::call_once(made, [&] { stores.attachMixer(stores.mixer(), platform::PortAudioInitializer::instance().callbackTimes); });
    return *stores.performance;
}

std::shared_ptr<const engine::UserBlocks> userBlocksSnapshot() { return processStores().userBlocks.snapshot(); }

void installLibraryTakenNames() {
    Stores& stores = processStores();
    // The two arguments select the other overload, so this is not a call to itself.
    installLibraryTakenNames(stores.collection, stores.recents);
}

// ---- the catalogue stores, the generator's configuration ----

EffectsReporter::Snapshot EffectsReporter::ensureLoaded() { return processStores().effects.ensureLoaded(); }
std::shared_ptr<const InMemoryUserDefinedEffect> EffectsReporter::getByKey(std::string_view key) {
    return processStores().effects.getByKey(key);
}
EffectsReporter::Catalogue EffectsReporter::buildCatalogue() { return processStores().effects.buildCatalogue(); }
std::string EffectsReporter::keyForName(std::string_view name) { return processStores().effects.keyForName(name); }
void EffectsReporter::add(InMemoryUserDefinedEffect effect) { processStores().effects.add(std::move(effect)); }
void EffectsReporter::notifyAndDebounce() { processStores().effects.notifyAndDebounce(); }
// The callback is taken by value and moved on, so a caller that passes a temporary pays for no
// copy of what it captured. The other setPublisher forwarders and the add forwarders do the same
// with their arguments.
void EffectsReporter::setPublisher(std::function<void(std::shared_ptr<const Catalogue>)> publish) {
    processStores().effects.setPublisher(std::move(publish));
}
void EffectsReporter::restart() { processStores().effects.restart(); }

TransformationsReporter::Snapshot TransformationsReporter::ensureLoaded() {
    return processStores().transformations.ensureLoaded();
}
std::shared_ptr<const InMemoryUserDefinedTransformation> TransformationsReporter::getByKey(std::string_view key) {
    return processStores().transformations.getByKey(key);
}
TransformationsReporter::Catalogue TransformationsReporter::buildCatalogue() {
    return processStores().transformations.buildCatalogue();
}
std::string TransformationsReporter::keyForName(std::string_view name) {
    return processStores().transformations.keyForName(name);
}
void TransformationsReporter::add(InMemoryUserDefinedTransformation transformation) {
    processStores().transformations.add(std::move(transformation));
}
void TransformationsReporter::notifyAndDebounce() { processStores().transformations.notifyAndDebounce(); }
void TransformationsReporter::setPublisher(std::function<void(std::shared_ptr<const Catalogue>)> publish) {
    processStores().transformations.setPublisher(std::move(publish));
}
void TransformationsReporter::restart() { processStores().transformations.restart(); }

std::shared_ptr<const UserPrimitiveMap> PrimitivesReporter::ensureLoaded() {
    return processStores().primitives.ensureLoaded();
}
PrimitivesReporter::Catalogue PrimitivesReporter::buildCatalogue() { return processStores().primitives.buildCatalogue(); }
void PrimitivesReporter::add(InMemoryUserPrimitive primitive) { processStores().primitives.add(std::move(primitive)); }
void PrimitivesReporter::notifyAndDebounce() { processStores().primitives.notifyAndDebounce(); }
void PrimitivesReporter::setPublisher(std::function<void(std::shared_ptr<const Catalogue>)> publish) {
    processStores().primitives.setPublisher(std::move(publish));
}
// This forwarder and the generator configuration's pass a scheduler along, while those of the
// effects and transformations take none. The pointer is handed on as it is, with no ownership
// taken here.
void PrimitivesReporter::restart(platform::tasks::Scheduler* saves) { processStores().primitives.restart(saves); }
std::vector<std::string> PrimitivesReporter::userKeys() { return processStores().primitives.userKeys(); }

std::shared_ptr<const GeneratorConfigReporter::Configuration> GeneratorConfigReporter::fetch() {
    return processStores().generatorConfig.fetch();
}
void GeneratorConfigReporter::setConfiguration(Configuration configuration) {
    processStores().generatorConfig.setConfiguration(std::move(configuration));
}
void GeneratorConfigReporter::announceLoading(bool loading) { processStores().generatorConfig.announceLoading(loading); }
void GeneratorConfigReporter::notifyAndDebounce() { processStores().generatorConfig.notifyAndDebounce(); }
void GeneratorConfigReporter::setPublisher(std::function<void(std::shared_ptr<const Configuration>)> publish) {
    processStores().generatorConfig.setPublisher(std::move(publish));
}
void GeneratorConfigReporter::restart(platform::tasks::Scheduler* saves) {
    processStores().generatorConfig.restart(saves);
}

}  // namespace reporters
