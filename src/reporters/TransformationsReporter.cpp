#include "reporters/TransformationsReporter.hpp"

#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"
#include "reporters/PluginKeys.hpp"

namespace reporters {

using engine::StandardInstrumentConstruction::InHouseBoundParameter;
using engine::StandardInstrumentConstruction::InHouseTransformation;

namespace {

std::optional<BoundParameterFacade> facadeOf(const InHouseBoundParameter& bound) {
    if (bound.id == InHouseBoundParameter::NONE) return std::nullopt;
    return BoundParameterFacade(bound);
}

std::optional<BoundParameterFacade> facadeOf(const InMemoryUserDefinedTransformation& plugin,
                                             const std::string& shownName) {
    if (!plugin.componentNames || plugin.componentNames->empty()) return std::nullopt;
    const auto orEmpty = [](const std::optional<std::vector<float>>& values) {
        return values.value_or(std::vector<float>{});
    };
    return BoundParameterFacade{plugin.key,
                                shownName,
                                static_cast<std::int32_t>(plugin.componentNames->size()),
                                *plugin.componentNames,
                                orEmpty(plugin.defaultValues),
                                orEmpty(plugin.minValues),
                                orEmpty(plugin.maxValues),
                                "user"};
}

}  // namespace

TransformationsReporter::TransformationsReporter(CentralSerializer files, std::chrono::milliseconds saveDelay,
                                           platform::tasks::Scheduler* saves)
    : store_(std::move(files), std::string(FILE_NAME), [] { return TransformationMap{}; }, saveDelay, saves) {}

TransformationsReporter::Snapshot TransformationsReporter::ensureLoaded() { return store_.ensureLoaded(); }

std::shared_ptr<const InMemoryUserDefinedTransformation> TransformationsReporter::getByKey(std::string_view key) {
    const Snapshot map = ensureLoaded();
    if (const InMemoryUserDefinedTransformation* plugin = map->find(key)) return {map, plugin};
    return nullptr;
}

TransformationsReporter::Catalogue TransformationsReporter::buildCatalogue() { return buildCatalogue(*ensureLoaded()); }

TransformationsReporter::Catalogue TransformationsReporter::buildCatalogue(const TransformationMap& transformations) {
    Catalogue catalogue;
    for (const InHouseTransformation& entry : InHouseTransformation::entries())
        catalogue.insertOrAssign(entry.key, TransformationFacade{entry.key, entry.displayName, entry.binary,
                                                                 entry.flattenable, facadeOf(entry.bound()),
                                                                 entry.iconKey});
    for (const auto& [key, plugin] : transformations) {
        const std::string& shown = plugin.displayName.empty() ? plugin.key : plugin.displayName;
        catalogue.insertOrAssign(key,
                                 TransformationFacade{plugin.key, shown, false, false, facadeOf(plugin, shown), "user"});
    }
    return catalogue;
}

std::string TransformationsReporter::keyForName(std::string_view name) {
    return reporters::keyForName(*ensureLoaded(), name);
}

void TransformationsReporter::add(InMemoryUserDefinedTransformation transformation) {
    store_.update([&](const TransformationMap& current) {
        TransformationMap next = current;
        next.insertOrAssign(transformation.key, transformation);
        return next;
    });
}

void TransformationsReporter::notifyAndDebounce() { store_.notifyAndDebounce(); }

void TransformationsReporter::setPublisher(std::function<void(std::shared_ptr<const Catalogue>)> publish) {
    if (!publish) {
        store_.setPublisher({});
        return;
    }
    store_.setPublisher([publish = std::move(publish)](std::shared_ptr<const TransformationMap> transformations) {
        publish(std::make_shared<const Catalogue>(buildCatalogue(*transformations)));
    });
}

}  // namespace reporters
