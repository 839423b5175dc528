#pragma once
// The real library stores over a storage root of their own: they start anew
// in it and again when the scope ends, after writing what is pending into it
// (so nothing reaches the real storage root).
#include <filesystem>
#include <string>

#include "reporters/CollectionReporter.hpp"
#include "reporters/ControlMappingReporter.hpp"
#include "reporters/EffectsReporter.hpp"
#include "reporters/GeneratorConfigReporter.hpp"
#include "reporters/LastTenReporter.hpp"
#include "reporters/MixReporter.hpp"
#include "reporters/PrimitivesReporter.hpp"
#include "reporters/SequencesReporter.hpp"
#include "reporters/TransformationsReporter.hpp"
#include "reporters/TreeBuilderMacroReporter.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/UserEffect.hpp"

namespace testsupport {

class TempLibrary {
public:
    TempLibrary() {
        std::filesystem::create_directories(root());
        restart();
    }
    ~TempLibrary() { restart(); }  // before the storage root goes
    TempLibrary(const TempLibrary&) = delete;
    TempLibrary& operator=(const TempLibrary&) = delete;

    std::filesystem::path root() const { return storage_.root(); }
    std::filesystem::path file(const std::string& name) const { return root() / name; }

    // As the process does on a restart: the stores write what is pending and
    // load their files again on next use.
    static void restart() {
        reporters::PrimitivesReporter::restart();
        reporters::EffectsReporter::restart();
        reporters::TransformationsReporter::restart();
        reporters::GeneratorConfigReporter::restart();
        reporters::TreeBuilderMacroReporter::shared().restart();
        reporters::CollectionReporter::shared().restart();
        reporters::LastTenReporter::shared().restart();
        reporters::SequencesReporter::shared().restart();
        reporters::MixReporter::shared().restart();
        reporters::ControlMappingReporter::shared().restart();
    }

private:
    TempStorage storage_;
};

}  // namespace testsupport
