#include "reporters/EffectsReporter.hpp"

#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "reporters/PluginKeys.hpp"

namespace reporters {

EffectsReporter::EffectsReporter(CentralSerializer files, std::chrono::milliseconds saveDelay,
                           platform::tasks::Scheduler* saves)
    : store_(std::move(files), std::string(FILE_NAME), [] { return EffectMap{}; }, saveDelay, saves) {}

EffectsReporter::Snapshot EffectsReporter::ensureLoaded() { return store_.ensureLoaded(); }

std::shared_ptr<const InMemoryUserDefinedEffect> EffectsReporter::getByKey(std::string_view key) {
    const Snapshot map = ensureLoaded();
    if (const InMemoryUserDefinedEffect* effect = map->find(key)) return {map, effect};
    return nullptr;
}

EffectsReporter::Catalogue EffectsReporter::buildCatalogue() { return buildCatalogue(*ensureLoaded()); }

EffectsReporter::Catalogue EffectsReporter::buildCatalogue(const EffectMap& effects) {
    Catalogue catalogue;
    for (const auto& entry : engine::StandardInstrumentConstruction::InHouseUnboundParameter::entries())
        catalogue.insertOrAssign(entry.slideableKey, UnboundParameterFacade(entry));
    for (const auto& [key, effect] : effects)
        catalogue.insertOrAssign(
            key, UnboundParameterFacade{effect.key, effect.displayName.empty() ? effect.key : effect.displayName,
                                        static_cast<std::int32_t>(effect.componentNames.size()),
                                        effect.componentNames, effect.defaultValues, effect.minValues,
                                        effect.maxValues, "user"});
    return catalogue;
}

std::string EffectsReporter::keyForName(std::string_view name) { return reporters::keyForName(*ensureLoaded(), name); }

void EffectsReporter::add(InMemoryUserDefinedEffect effect) {
    store_.update([&](const EffectMap& current) {
        EffectMap next = current;
        next.insertOrAssign(effect.key, effect);
        return next;
    });
}

void EffectsReporter::notifyAndDebounce() { store_.notifyAndDebounce(); }

void EffectsReporter::setPublisher(std::function<void(std::shared_ptr<const Catalogue>)> publish) {
    if (!publish) {
        store_.setPublisher({});
        return;
    }
    store_.setPublisher([publish = std::move(publish)](std::shared_ptr<const EffectMap> effects) {
        publish(std::make_shared<const Catalogue>(buildCatalogue(*effects)));
    });
}

}  // namespace reporters
