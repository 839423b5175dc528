#include "reporters/TransformationsReporter.hpp"

namespace reporters {

namespace {

StoreSeam<TransformationsReporter::Snapshot>& source() {
    static StoreSeam<TransformationsReporter::Snapshot> seam(
        [empty = std::make_shared<const TransformationsReporter::TransformationMap>()] { return empty; });
    return seam;
}

}  // namespace

void TransformationsReporter::installSource(StoreSeam<Snapshot>::Source reader) {
    source().install(std::move(reader));
}

TransformationsReporter::Snapshot TransformationsReporter::ensureLoaded() {
    Snapshot map = source()();
    return map ? map : std::make_shared<const TransformationMap>();
}

std::shared_ptr<const InMemoryUserDefinedTransformation> TransformationsReporter::getByKey(std::string_view key) {
    const Snapshot map = ensureLoaded();
    if (const InMemoryUserDefinedTransformation* plugin = map->find(key)) return {map, plugin};
    return nullptr;
}

}  // namespace reporters
