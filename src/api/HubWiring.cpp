/*
 * Joins the stores and the performance monitor to the hub that pushes state to clients. After
 * connectStoresToHub, a store that calls its publisher hands over an immutable snapshot, which
 * publish puts into the matching hub element before notifying. seedHubFromStores fills most of
 * those elements directly from the stores, without going through the publishers. The publishers
 * refer to the hub without owning it, so disconnectStoresFromHub has to run before the hub is
 * destroyed if the stores or the monitor may still publish.
 */
#include "api/HubWiring.hpp"

#include <memory>
#include <utility>

#include "api/SocketManager.hpp"
#include "reporters/PerformanceReporter.hpp"
#include "reporters/Stores.hpp"

namespace api {
namespace {

// Sets one element and pushes the tree that holds it.
template <class T>
void publish(SocketManager& hub, Published<T>& element, std::shared_ptr<const T> value) {
    // Set before notify, so that the push already carries the new value; the other way round
    // clients would get the old one until the next change.
    element.set(std::move(value));
    hub.notify();
}

}  // namespace

// Each lambda captures the hub by reference and runs on whatever thread the store publishes from.
// A publisher added here needs its counterpart in disconnectStoresFromHub, or it would keep a
// reference to a hub that may be gone.
void connectStoresToHub(reporters::Stores& stores, SocketManager& hub, reporters::PerformanceReporter& monitor) {
    stores.collection.setPublisher(
        [&hub](std::shared_ptr<const tree::Collection> members) { publish(hub, hub.collection, std::move(members)); });
    stores.sequences.setPublisher([&hub](std::shared_ptr<const tree::Sequences> sequences) {
        publish(hub, hub.sequences, std::move(sequences));
    });
    stores.recents.setPublisher(
        [&hub](std::shared_ptr<const tree::LastTen> recents) { publish(hub, hub.lastTen, std::move(recents)); });
    stores.primitives.setPublisher([&hub](std::shared_ptr<const tree::PrimitivesCatalogue> catalogue) {
        publish(hub, hub.primitivesCatalogue, std::move(catalogue));
    });
    stores.effects.setPublisher([&hub](std::shared_ptr<const tree::EffectsCatalogue> catalogue) {
        publish(hub, hub.effectsCatalogue, std::move(catalogue));
    });
    stores.transformations.setPublisher([&hub](std::shared_ptr<const tree::TransformationsCatalogue> catalogue) {
        publish(hub, hub.transformationsCatalogue, std::move(catalogue));
    });
    stores.voices.setPublisher([&hub](std::shared_ptr<const tree::VoiceSnapshots> snapshots) {
        publish(hub, hub.voiceSnapshots, std::move(snapshots));
    });
    stores.generatorConfig.setPublisher([&hub](std::shared_ptr<const tree::GeneratorConfiguration> configuration) {
        publish(hub, hub.generatorConfiguration, std::move(configuration));
    });
    stores.macros.setPublisher([&hub](std::shared_ptr<const tree::TreeBuilderMacros> macros) {
        publish(hub, hub.treeBuilderMacros, std::move(macros));
    });
    // The two publishers go by position: first the mix descriptions, then the voice slots. Each
    // sets its own element and causes its own push.
    stores.mixes.setPublishers(
        [&hub](std::shared_ptr<const tree::Mixes> mixes) { publish(hub, hub.mixes, std::move(mixes)); },
        [&hub](std::shared_ptr<const tree::MixVoices> slots) { publish(hub, hub.mixVoices, std::move(slots)); });
    // Again by position: configuration, banks, cursors. disconnectStoresFromHub passes its empty
    // values in the same three places.
    stores.controlMapping.setPublishers(
        [&hub](std::shared_ptr<const tree::ControlMapping> configuration) {
            publish(hub, hub.controlMapping, std::move(configuration));
        },
        [&hub](std::shared_ptr<const tree::BankState> banks) { publish(hub, hub.bankState, std::move(banks)); },
        [&hub](std::shared_ptr<const tree::CursorState> cursors) {
            publish(hub, hub.cursorState, std::move(cursors));
        });
    // Performance frames bypass publish: the text goes straight to the hub and no element of the
    // tree is set.
    monitor.setPublisher([&hub](std::string frame) { hub.notifyPerformanceFrame(std::move(frame)); });
}

// Replaces the lambdas with default-constructed publishers, which drops their references to the
// hub. Values already set in the hub's elements stay as they are.
void disconnectStoresFromHub(reporters::Stores& stores, reporters::PerformanceReporter& monitor) {
    stores.collection.setPublisher({});
    stores.sequences.setPublisher({});
    stores.recents.setPublisher({});
    stores.primitives.setPublisher({});
    stores.effects.setPublisher({});
    stores.transformations.setPublisher({});
    stores.voices.setPublisher({});
    stores.generatorConfig.setPublisher({});
    stores.macros.setPublisher({});
    stores.mixes.setPublishers({}, {});
    stores.controlMapping.setPublishers({}, {}, {});
    monitor.setPublisher({});
}

// Twelve elements in the start-up order, one push each; the cursors, the banks
// and the learned trigger keep their initial values until their writers run.
void seedHubFromStores(reporters::Stores& stores, SocketManager& hub) {
    publish(hub, hub.collection, stores.collection.ensureLoaded());
    publish(hub, hub.sequences, stores.sequences.ensureLoaded());
    publish(hub, hub.lastTen, stores.recents.ensureLoaded());
    // The return value is not used; the call is there so that buildCatalogue on the next line
    // works on a loaded store. Effects and transformations follow the same two steps.
    stores.primitives.ensureLoaded();
    publish(hub, hub.primitivesCatalogue,
            std::make_shared<const tree::PrimitivesCatalogue>(stores.primitives.buildCatalogue()));
    stores.effects.ensureLoaded();
    publish(hub, hub.effectsCatalogue, std::make_shared<const tree::EffectsCatalogue>(stores.effects.buildCatalogue()));
    stores.transformations.ensureLoaded();
    publish(hub, hub.transformationsCatalogue,
            std::make_shared<const tree::TransformationsCatalogue>(stores.transformations.buildCatalogue()));
    // fetch() is wrapped in a new shared snapshot here, because publish takes a shared pointer to
    // const; the stores whose result is passed on directly need no wrapping.
    publish(hub, hub.voiceSnapshots, std::make_shared<const tree::VoiceSnapshots>(stores.voices.fetch()));
    publish(hub, hub.generatorConfiguration, stores.generatorConfig.fetch());
    // Cursors and banks stay at their defaults until they first change.
    publish(hub, hub.controlMapping, stores.controlMapping.config());
    publish(hub, hub.treeBuilderMacros, stores.macros.ensureLoaded());
    // Mixes and their voice slots come from one store but go out as two pushes, so the first push
    // carries the new mixes beside the earlier slots.
    publish(hub, hub.mixes, std::make_shared<const tree::Mixes>(stores.mixes.fetchDescriptions()));
    publish(hub, hub.mixVoices, std::make_shared<const tree::MixVoices>(stores.mixes.fetchVoiceSnapshots()));
}

}  // namespace api
