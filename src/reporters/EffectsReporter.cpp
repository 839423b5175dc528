#include "reporters/EffectsReporter.hpp"

#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"

namespace reporters {

namespace {

StoreSeam<EffectsReporter::Snapshot>& source() {
    static StoreSeam<EffectsReporter::Snapshot> seam(
        [empty = std::make_shared<const EffectsReporter::EffectMap>()] { return empty; });
    return seam;
}

}  // namespace

void EffectsReporter::installSource(StoreSeam<Snapshot>::Source reader) { source().install(std::move(reader)); }

EffectsReporter::Snapshot EffectsReporter::ensureLoaded() {
    Snapshot map = source()();
    return map ? map : std::make_shared<const EffectMap>();
}

std::shared_ptr<const InMemoryUserDefinedEffect> EffectsReporter::getByKey(std::string_view key) {
    const Snapshot map = ensureLoaded();
    if (const InMemoryUserDefinedEffect* effect = map->find(key)) return {map, effect};
    return nullptr;
}

api::json::OrderedMap<std::string, UnboundParameterFacade> EffectsReporter::buildCatalogue() {
    api::json::OrderedMap<std::string, UnboundParameterFacade> catalogue;
    for (const auto& entry : engine::StandardInstrumentConstruction::InHouseUnboundParameter::entries())
        catalogue.insertOrAssign(entry.slideableKey,
                                 UnboundParameterFacade{entry.slideableKey, entry.displayName, entry.length,
                                                        entry.componentNames, entry.defaultValues,
                                                        entry.minValues, entry.maxValues, entry.iconKey});
    for (const auto& [key, effect] : *ensureLoaded())
        catalogue.insertOrAssign(
            key, UnboundParameterFacade{effect.key, effect.displayName.empty() ? effect.key : effect.displayName,
                                        static_cast<std::int32_t>(effect.componentNames.size()),
                                        effect.componentNames, effect.defaultValues, effect.minValues,
                                        effect.maxValues, "user"});
    return catalogue;
}

}  // namespace reporters
