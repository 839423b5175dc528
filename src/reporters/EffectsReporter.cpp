/*
 * Builds the effects catalogue afresh on each call from the built-in parameter rows and the given
 * user effects, reading no reporter state.
 */
#include "reporters/EffectsReporter.hpp"

#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"

namespace reporters {

EffectsReporter::Catalogue EffectsReporter::buildCatalogue(const EffectMap& effects) {
    Catalogue catalogue;
    for (const auto& entry : engine::StandardInstrumentConstruction::InHouseUnboundParameter::entries())
        catalogue.insertOrAssign(entry.slideableKey, UnboundParameterFacade(entry));
    // Runs second so that a user effect wins over a built-in one; an effect with key "wah" and an
    // empty displayName is shown as "wah".
    for (const auto& [key, effect] : effects)
        catalogue.insertOrAssign(
            key, UnboundParameterFacade{effect.key, effect.displayName.empty() ? effect.key : effect.displayName,
                                        static_cast<std::int32_t>(effect.componentNames.size()), effect.componentNames,
                                        effect.defaultValues, effect.minValues, effect.maxValues, "user"});
    return catalogue;
}

}  // namespace reporters
