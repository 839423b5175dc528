#include "api/HubWiring.hpp"

#include <memory>
#include <utility>

#include "api/SocketManager.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/ControlMappingReporter.hpp"
#include "reporters/EffectsReporter.hpp"
#include "reporters/GeneratorConfigReporter.hpp"
#include "reporters/LastTenReporter.hpp"
#include "reporters/MixReporter.hpp"
#include "reporters/PerformanceReporter.hpp"
#include "reporters/PrimitivesReporter.hpp"
#include "reporters/SequencesReporter.hpp"
#include "reporters/TransformationsReporter.hpp"
#include "reporters/TreeBuilderMacroReporter.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace api {
namespace {

// Sets one element and pushes the tree that holds it.
template <class T>
void publish(Published<T>& element, std::shared_ptr<const T> value) {
    element.set(std::move(value));
    SocketManager::instance().notify();
}

}  // namespace

void connectStoresToHub() {
    auto& hub = SocketManager::instance();
    reporters::CollectionReporter::shared().setPublisher(
        [&hub](std::shared_ptr<const tree::Collection> members) { publish(hub.collection, std::move(members)); });
    reporters::SequencesReporter::shared().setPublisher(
        [&hub](std::shared_ptr<const tree::Sequences> sequences) { publish(hub.sequences, std::move(sequences)); });
    reporters::LastTenReporter::shared().setPublisher(
        [&hub](std::shared_ptr<const tree::LastTen> recents) { publish(hub.lastTen, std::move(recents)); });
    reporters::PrimitivesReporter::setPublisher(
        [&hub](std::shared_ptr<const tree::PrimitivesCatalogue> catalogue) {
            publish(hub.primitivesCatalogue, std::move(catalogue));
        });
    reporters::EffectsReporter::setPublisher([&hub](std::shared_ptr<const tree::EffectsCatalogue> catalogue) {
        publish(hub.effectsCatalogue, std::move(catalogue));
    });
    reporters::TransformationsReporter::setPublisher(
        [&hub](std::shared_ptr<const tree::TransformationsCatalogue> catalogue) {
            publish(hub.transformationsCatalogue, std::move(catalogue));
        });
    reporters::VoiceOverseer::shared().setPublisher(
        [&hub](std::shared_ptr<const tree::VoiceSnapshots> snapshots) {
            publish(hub.voiceSnapshots, std::move(snapshots));
        });
    reporters::GeneratorConfigReporter::setPublisher(
        [&hub](std::shared_ptr<const tree::GeneratorConfiguration> configuration) {
            publish(hub.generatorConfiguration, std::move(configuration));
        });
    reporters::TreeBuilderMacroReporter::shared().setPublisher(
        [&hub](std::shared_ptr<const tree::TreeBuilderMacros> macros) {
            publish(hub.treeBuilderMacros, std::move(macros));
        });
    reporters::MixReporter::shared().setPublishers(
        [&hub](std::shared_ptr<const tree::Mixes> mixes) { publish(hub.mixes, std::move(mixes)); },
        [&hub](std::shared_ptr<const tree::MixVoices> slots) { publish(hub.mixVoices, std::move(slots)); });
    reporters::ControlMappingReporter::shared().setPublishers(
        [&hub](std::shared_ptr<const tree::ControlMapping> configuration) {
            publish(hub.controlMapping, std::move(configuration));
        },
        [&hub](std::shared_ptr<const tree::BankState> banks) { publish(hub.bankState, std::move(banks)); },
        [&hub](std::shared_ptr<const tree::CursorState> cursors) { publish(hub.cursorState, std::move(cursors)); });
    reporters::PerformanceReporter::shared().setPublisher(
        [&hub](std::string frame) { hub.notifyPerformanceFrame(std::move(frame)); });
}

// Twelve elements in the start-up order, one push each; the cursors, the banks
// and the learned trigger keep their initial values until their writers run.
void seedHubFromStores() {
    auto& hub = SocketManager::instance();
    publish(hub.collection, reporters::CollectionReporter::shared().ensureLoaded());
    publish(hub.sequences, reporters::SequencesReporter::shared().ensureLoaded());
    publish(hub.lastTen, reporters::LastTenReporter::shared().ensureLoaded());
    reporters::PrimitivesReporter::ensureLoaded();
    publish(hub.primitivesCatalogue,
            std::make_shared<const tree::PrimitivesCatalogue>(reporters::PrimitivesReporter::buildCatalogue()));
    reporters::EffectsReporter::ensureLoaded();
    publish(hub.effectsCatalogue,
            std::make_shared<const tree::EffectsCatalogue>(reporters::EffectsReporter::buildCatalogue()));
    reporters::TransformationsReporter::ensureLoaded();
    publish(hub.transformationsCatalogue, std::make_shared<const tree::TransformationsCatalogue>(
                                              reporters::TransformationsReporter::buildCatalogue()));
    publish(hub.voiceSnapshots,
            std::make_shared<const tree::VoiceSnapshots>(reporters::VoiceOverseer::shared().fetch()));
    publish(hub.generatorConfiguration, reporters::GeneratorConfigReporter::fetch());
    // Cursors and banks stay at their defaults until they first change.
    publish(hub.controlMapping, reporters::ControlMappingReporter::shared().config());
    publish(hub.treeBuilderMacros, reporters::TreeBuilderMacroReporter::shared().ensureLoaded());
    publish(hub.mixes, std::make_shared<const tree::Mixes>(reporters::MixReporter::shared().fetchDescriptions()));
    publish(hub.mixVoices,
            std::make_shared<const tree::MixVoices>(reporters::MixReporter::shared().fetchVoiceSnapshots()));
}

}  // namespace api
