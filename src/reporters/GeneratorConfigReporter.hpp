#pragma once
// The generator's configuration as the generator reads it. The store that
// keeps "generator_config" installs its reader with installSource; until then
// the default configuration answers.
#include "engine/StandardInstrumentConstruction/GeneratorConfiguration.hpp"
#include "reporters/StoreSeam.hpp"

namespace reporters {

class GeneratorConfigReporter {
public:
    GeneratorConfigReporter() = delete;

    static void installSource(StoreSeam<engine::StandardInstrumentConstruction::GeneratorConfiguration>::Source source);
    // The current configuration; never fails.
    static engine::StandardInstrumentConstruction::GeneratorConfiguration fetch();
};

}  // namespace reporters
