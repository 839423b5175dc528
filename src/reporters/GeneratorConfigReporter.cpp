#include "reporters/GeneratorConfigReporter.hpp"

namespace reporters {

using engine::StandardInstrumentConstruction::GeneratorConfiguration;

namespace {

StoreSeam<GeneratorConfiguration>& source() {
    static StoreSeam<GeneratorConfiguration> seam(&GeneratorConfiguration::makeDefault);
    return seam;
}

}  // namespace

void GeneratorConfigReporter::installSource(StoreSeam<GeneratorConfiguration>::Source reader) {
    source().install(std::move(reader));
}

GeneratorConfiguration GeneratorConfigReporter::fetch() { return source()(); }

}  // namespace reporters
