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
void publish(SocketManager& hub, Published<T>& element, std::shared_ptr<const T> value) {
    element.set(std::move(value));
    hub.notify();
}

}  // namespace

void connectStoresToHub(SocketManager& hub, reporters::PerformanceReporter& monitor) {
    reporters::CollectionReporter::shared().setPublisher(
        [&hub](std::shared_ptr<const tree::Collection> members) { publish(hub, hub.collection, std::move(members)); });
    reporters::SequencesReporter::shared().setPublisher(
        [&hub](std::shared_ptr<const tree::Sequences> sequences) {
            publish(hub, hub.sequences, std::move(sequences));
        });
    reporters::LastTenReporter::shared().setPublisher(
        [&hub](std::shared_ptr<const tree::LastTen> recents) { publish(hub, hub.lastTen, std::move(recents)); });
    reporters::PrimitivesReporter::setPublisher(
        [&hub](std::shared_ptr<const tree::PrimitivesCatalogue> catalogue) {
            publish(hub, hub.primitivesCatalogue, std::move(catalogue));
        });
    reporters::EffectsReporter::setPublisher([&hub](std::shared_ptr<const tree::EffectsCatalogue> catalogue) {
        publish(hub, hub.effectsCatalogue, std::move(catalogue));
    });
    reporters::TransformationsReporter::setPublisher(
        [&hub](std::shared_ptr<const tree::TransformationsCatalogue> catalogue) {
            publish(hub, hub.transformationsCatalogue, std::move(catalogue));
        });
    reporters::VoiceOverseer::shared().setPublisher(
        [&hub](std::shared_ptr<const tree::VoiceSnapshots> snapshots) {
            publish(hub, hub.voiceSnapshots, std::move(snapshots));
        });
    reporters::GeneratorConfigReporter::setPublisher(
        [&hub](std::shared_ptr<const tree::GeneratorConfiguration> configuration) {
            publish(hub, hub.generatorConfiguration, std::move(configuration));
        });
    reporters::TreeBuilderMacroReporter::shared().setPublisher(
        [&hub](std::shared_ptr<const tree::TreeBuilderMacros> macros) {
            publish(hub, hub.treeBuilderMacros, std::move(macros));
        });
    reporters::MixReporter::shared().setPublishers(
        [&hub](std::shared_ptr<const tree::Mixes> mixes) { publish(hub, hub.mixes, std::move(mixes)); },
        [&hub](std::shared_ptr<const tree::MixVoices> slots) { publish(hub, hub.mixVoices, std::move(slots)); });
    reporters::ControlMappingReporter::shared().setPublishers(
        [&hub](std::shared_ptr<const tree::ControlMapping> configuration) {
            publish(hub, hub.controlMapping, std::move(configuration));
        },
        [&hub](std::shared_ptr<const tree::BankState> banks) { publish(hub, hub.bankState, std::move(banks)); },
        [&hub](std::shared_ptr<const tree::CursorState> cursors) {
            publish(hub, hub.cursorState, std::move(cursors));
        });
    monitor.setPublisher(
        [&hub](std::string frame) { hub.notifyPerformanceFrame(std::move(frame)); });
}

void disconnectStoresFromHub(reporters::PerformanceReporter& monitor) {
    reporters::CollectionReporter::shared().setPublisher({});
    reporters::SequencesReporter::shared().setPublisher({});
    reporters::LastTenReporter::shared().setPublisher({});
    reporters::PrimitivesReporter::setPublisher({});
    reporters::EffectsReporter::setPublisher({});
    reporters::TransformationsReporter::setPublisher({});
    reporters::VoiceOverseer::shared().setPublisher({});
    reporters::GeneratorConfigReporter::setPublisher({});
    reporters::TreeBuilderMacroReporter::shared().setPublisher({});
    reporters::MixReporter::shared().setPublishers({}, {});
    reporters::ControlMappingReporter::shared().setPublishers({}, {}, {});
    monitor.setPublisher({});
}

// Twelve elements in the start-up order, one push each; the cursors, the banks
// and the learned trigger keep their initial values until their writers run.
void seedHubFromStores(SocketManager& hub) {
    publish(hub, hub.collection, reporters::CollectionReporter::shared().ensureLoaded());
    publish(hub, hub.sequences, reporters::SequencesReporter::shared().ensureLoaded());
    publish(hub, hub.lastTen, reporters::LastTenReporter::shared().ensureLoaded());
    reporters::PrimitivesReporter::ensureLoaded();
    publish(hub, hub.primitivesCatalogue,
            std::make_shared<const tree::PrimitivesCatalogue>(reporters::PrimitivesReporter::buildCatalogue()));
    reporters::EffectsReporter::ensureLoaded();
    publish(hub, hub.effectsCatalogue,
            std::make_shared<const tree::EffectsCatalogue>(reporters::EffectsReporter::buildCatalogue()));
    reporters::TransformationsReporter::ensureLoaded();
    publish(hub, hub.transformationsCatalogue, std::make_shared<const tree::TransformationsCatalogue>(
                                              reporters::TransformationsReporter::buildCatalogue()));
    publish(hub, hub.voiceSnapshots,
            std::make_shared<const tree::VoiceSnapshots>(reporters::VoiceOverseer::shared().fetch()));
    publish(hub, hub.generatorConfiguration, reporters::GeneratorConfigReporter::fetch());
    // Cursors and banks stay at their defaults until they first change.
    publish(hub, hub.controlMapping, reporters::ControlMappingReporter::shared().config());
    publish(hub, hub.treeBuilderMacros, reporters::TreeBuilderMacroReporter::shared().ensureLoaded());
    publish(hub, hub.mixes, std::make_shared<const tree::Mixes>(reporters::MixReporter::shared().fetchDescriptions()));
    publish(hub, hub.mixVoices,
            std::make_shared<const tree::MixVoices>(reporters::MixReporter::shared().fetchVoiceSnapshots()));
}

}  // namespace api
