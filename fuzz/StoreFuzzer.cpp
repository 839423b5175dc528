// Every store file kind, loaded from a scratch storage root the way the
// engine loads it at start: the first byte picks the kind, the rest is the
// file. A file is refused (set aside, the default used) or loaded, and what
// was loaded is saved in a form that loads again, so a restart loses nothing.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "codec/Json.hpp"
#include "model/ControlMapping.hpp"
#include "model/InstrumentType.hpp"
#include "reporters/CachedInstrument.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/EffectsReporter.hpp"
#include "reporters/GeneratorConfigReporter.hpp"
#include "reporters/JsonStore.hpp"
#include "reporters/LastTenReporter.hpp"
#include "reporters/MixReporter.hpp"
#include "reporters/PrimitivesReporter.hpp"
#include "reporters/SequencesReporter.hpp"
#include "reporters/TransformationsReporter.hpp"
#include "reporters/TreeBuilderMacroReporter.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace {

using namespace reporters;

void writeFile(const std::string& name, std::string_view text) {
    std::ofstream out(fuzz::scratchStorageRoot() + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Loads `text` as the store file `name` of State and checks that the state
// loaded encodes into a file that loads again.
template <class State>
void loadStore(std::string_view name, std::string_view text, std::function<State()> makeDefault,
               bool writeDefaultAtOnce = false) {
    writeFile(std::string(name), text);
    JsonStore<State> store(CentralSerializer(fuzz::scratchStorageRoot()), std::string(name), makeDefault);
    store.setWriteDefaultAtOnce(writeDefaultAtOnce);
    const std::shared_ptr<const State> loaded = store.ensureLoaded();
    const std::string saved = codec::json::encode(*loaded);
    try {
        (void)codec::json::decode<State>(saved);
    } catch (const std::exception& e) {
        fuzz::fail(std::string(name) + ": a loaded state saves as a file that does not load: " + e.what() + "\n" +
                   saved);
    }
}

template <class State>
std::function<State()> empty() {
    return [] { return State{}; };
}

// A cache record as the collection reads it: decoded by the kind beside its
// id, checked for playability, then made into the instrument a voice plays.
void loadCacheRecord(std::string_view text, model::InstrumentType type) {
    CachedInstrument record;
    try {
        record = decodeCacheRecord(text, type);
    } catch (const std::exception&) {
        return;  // reported and not used
    }
    const std::string saved = encodeCacheRecord(record);
    try {
        (void)decodeCacheRecord(saved, type);
    } catch (const std::exception& e) {
        fuzz::fail(std::string("cache record: its own encoding does not decode: ") + e.what());
    }
    if (unplayableReason(record)) return;
    try {
        (void)toInstrument(record);
    } catch (const std::exception&) {
        // refused by the instrument: the voice keeps what it had
    }
}

using Kind = std::function<void(std::string_view)>;

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all{
        [](auto t) {
            loadStore<CollectionReporter::MemberMap>(CollectionReporter::FILE_NAME, t,
                                                     empty<CollectionReporter::MemberMap>());
        },
        [](auto t) { loadCacheRecord(t, model::InstrumentType::STANDARD); },
        [](auto t) { loadCacheRecord(t, model::InstrumentType::ONE_SHOT); },
        [](auto t) { loadCacheRecord(t, model::InstrumentType::SAMPLER); },
        [](auto t) {
            loadStore<VoiceOverseer::SnapshotMap>(VoiceOverseer::FILE_NAME, t, empty<VoiceOverseer::SnapshotMap>());
        },
        [](auto t) {
            loadStore<SequencesReporter::SequenceMap>(SequencesReporter::FILE_NAME, t,
                                                      empty<SequencesReporter::SequenceMap>(), true);
        },
        [](auto t) {
            using Slots = std::vector<std::optional<std::string>>;
            loadStore<Slots>(MixReporter::SLOTS_FILE_NAME, t, empty<Slots>());
        },
        [](auto t) { loadStore<CachedMix>("mix_fuzz", t, empty<CachedMix>()); },
        [](auto t) {
            loadStore<model::ControlMappingConfiguration>("control_mapping", t,
                                                          empty<model::ControlMappingConfiguration>());
        },
        [](auto t) { loadStore<model::BankState>("control_banks", t, empty<model::BankState>()); },
        [](auto t) { loadStore<EffectsReporter::EffectMap>("user_effects", t, empty<EffectsReporter::EffectMap>()); },
        [](auto t) {
            loadStore<TransformationsReporter::TransformationMap>("user_transformations", t,
                                                                  empty<TransformationsReporter::TransformationMap>());
        },
        [](auto t) { loadStore<UserPrimitiveMap>("user_primitives", t, empty<UserPrimitiveMap>()); },
        [](auto t) {
            loadStore<TreeBuilderMacroReporter::MacroMap>(TreeBuilderMacroReporter::FILE_NAME, t,
                                                          empty<TreeBuilderMacroReporter::MacroMap>());
        },
        [](auto t) {
            using Configuration = GeneratorConfigReporter::Configuration;
            loadStore<Configuration>("generator_config", t,
                                     std::function<Configuration()>(&Configuration::makeDefault));
        },
        [](auto t) {
            loadStore<LastTenReporter::RecentMap>(LastTenReporter::FILE_NAME, t, empty<LastTenReporter::RecentMap>());
        },
    };
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fuzz::scratchStorageRoot();
    kinds()[data[0] % kinds().size()](fuzz::asText(data + 1, size - 1));
    fuzz::clearStorageRoot();
    return 0;
}
