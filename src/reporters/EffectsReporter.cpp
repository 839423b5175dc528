#include "reporters/EffectsReporter.hpp"

#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "reporters/PluginKeys.hpp"

namespace reporters {

EffectsStore::EffectsStore(CentralSerializer files, std::chrono::milliseconds saveDelay,
                           platform::tasks::Scheduler* saves)
    : store_(std::move(files), std::string(FILE_NAME), [] { return EffectMap{}; }, saveDelay, saves) {}

EffectsStore::Snapshot EffectsStore::ensureLoaded() { return store_.get()->ensureLoaded(); }

std::shared_ptr<const InMemoryUserDefinedEffect> EffectsStore::getByKey(std::string_view key) {
    const Snapshot map = ensureLoaded();
    if (const InMemoryUserDefinedEffect* effect = map->find(key)) return {map, effect};
    return nullptr;
}

EffectsStore::Catalogue EffectsStore::buildCatalogue() { return buildCatalogue(*ensureLoaded()); }

EffectsStore::Catalogue EffectsStore::buildCatalogue(const EffectMap& effects) {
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

std::string EffectsStore::keyForName(std::string_view name) { return reporters::keyForName(*ensureLoaded(), name); }

void EffectsStore::add(InMemoryUserDefinedEffect effect) {
    store_.get()->update([&](const EffectMap& current) {
        EffectMap next = current;
        next.insertOrAssign(effect.key, effect);
        return next;
    });
}

void EffectsStore::notifyAndDebounce() { store_.get()->notifyAndDebounce(); }

void EffectsStore::setPublisher(std::function<void(std::shared_ptr<const Catalogue>)> publish) {
    if (!publish) {
        store_.setPublisher({});
        return;
    }
    store_.setPublisher([publish = std::move(publish)](std::shared_ptr<const EffectMap> effects) {
        publish(std::make_shared<const Catalogue>(buildCatalogue(*effects)));
    });
}

}  // namespace reporters
