/*
 * Gives the engine a fixed view of the user's plugins and primitives. A snapshot takes the current
 * map of three stores at construction and answers lookups from those maps, so one render sees the
 * same code from start to end even if a store changes meanwhile. The stop token is the one live
 * part: it stays tied to the stop source that the snapshots share.
 */
#include "reporters/UserBlockStores.hpp"

#include <utility>

#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "reporters/EffectsReporter.hpp"
#include "reporters/PrimitivesReporter.hpp"
#include "reporters/TransformationsReporter.hpp"

namespace reporters {

namespace {

using engine::StandardInstrumentConstruction::ParameterRow;

class StoredUserBlocks final : public engine::UserBlocks {
public:
    // Loads a store that has not been read yet, so the first snapshot may wait on files.
    StoredUserBlocks(EffectsReporter& effects, TransformationsReporter& transformations, PrimitivesReporter& primitives,
                     std::stop_token stop)
        : effects_(effects.ensureLoaded()),
          transformations_(transformations.ensureLoaded()),
          primitives_(primitives.ensureLoaded()),
          stop_(std::move(stop)) {}

    std::stop_token renderStop() const override { return stop_; }

    engine::Instrument::FramePtr primitiveFrame(std::string_view key) const override {
        const InMemoryUserPrimitive* primitive = primitives_->find(key);
        // An unknown key gives null, as does a primitive stored without a frame.
        return primitive ? primitive->frame : nullptr;
    }

    std::vector<std::string> primitiveKeys() const override {
        std::vector<std::string> keys;
        for (const auto& [key, primitive] : *primitives_) keys.push_back(key);
        return keys;
    }

    const std::string* effectCode(std::string_view key) const override {
        const InMemoryUserDefinedEffect* effect = effects_->find(key);
        // The pointer leads into the held map, so it is valid as long as this object lives.
        return effect ? &effect->rawCode : nullptr;
    }

    std::vector<ParameterRow> effectEntries() const override {
        std::vector<ParameterRow> entries;
        // The catalogue holds built-ins before the user entries; keys known as in-house parameters
        // are dropped, which leaves the user's own.
        for (const auto& [key, entry] : EffectsReporter::buildCatalogue(*effects_))
            if (!engine::StandardInstrumentConstruction::InHouseUnboundParameter::find(key)) entries.push_back(entry);
        return entries;
    }

    const std::string* transformationCode(std::string_view key) const override {
        const InMemoryUserDefinedTransformation* plugin = transformations_->find(key);
        return plugin ? &plugin->rawCode : nullptr;
    }

    std::vector<float> transformationDefaults(std::string_view key) const override {
        const InMemoryUserDefinedTransformation* plugin = transformations_->find(key);
        // An unknown key and a plugin without defaults both give an empty list.
        return plugin ? plugin->defaultValues.value_or(std::vector<float>{}) : std::vector<float>{};
    }

private:
    EffectsReporter::Snapshot effects_;
    TransformationsReporter::Snapshot transformations_;
    std::shared_ptr<const UserPrimitiveMap> primitives_;
    std::stop_token stop_;
};

}  // namespace

std::shared_ptr<const engine::UserBlocks> UserBlockStores::snapshot() const {
    return std::make_shared<const StoredUserBlocks>(effects_, transformations_, primitives_, renderStop_.get_token());
}

}  // namespace reporters
