/*
 * Turns built-in and user transformations into one catalogue of client-facing entries. Two
 * facadeOf overloads describe the bound parameter, one for each source, and both give nothing when
 * a transformation has none. User entries are inserted last, so they win over a built-in with the
 * same key.
 */
#include "reporters/TransformationsReporter.hpp"

#include "engine/StandardInstrumentConstruction/InHouseCatalogue.hpp"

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
    // A missing list and an empty one both mean no parameter.
    if (!plugin.componentNames || plugin.componentNames->empty()) return std::nullopt;
    // Absent values become empty lists and are not padded to the number of components: three names
    // without minimums give a size of 3 and an empty minimum list.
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

TransformationsReporter::Catalogue TransformationsReporter::buildCatalogue(const TransformationMap& transformations) {
    Catalogue catalogue;
    for (const InHouseTransformation& entry : InHouseTransformation::entries())
        catalogue.insertOrAssign(entry.key,
                                 TransformationFacade{entry.key, entry.displayName, entry.binary, entry.flattenable,
                                                      facadeOf(entry.bound()), entry.iconKey});
    for (const auto& [key, plugin] : transformations) {
        // The key stands in for an empty display name, so key "fold" with name "" shows as "fold",
        // in the entry and in its bound parameter alike.
        const std::string& shown = plugin.displayName.empty() ? plugin.key : plugin.displayName;
        catalogue.insertOrAssign(
            key, TransformationFacade{plugin.key, shown, false, false, facadeOf(plugin, shown), "user"});
    }
    return catalogue;
}

}  // namespace reporters
