#pragma once
// Between the stores and the live state hub: each store's change sets its
// element of the tree and pushes the tree, and start-up seeds the hub from
// the loaded stores.

namespace reporters {
class PerformanceReporter;
class Stores;
}  // namespace reporters

namespace api {

class SocketManager;

// Every store of `stores` publishes into the hub: it sets its element, then notifies,
// inside its own change, so pushes follow the order of the store's changes.
// The performance monitor's reports go to the hub's "/ws/performance" sessions.
// Safe to call again; it replaces whatever publishers were set before.
void connectStoresToHub(reporters::Stores& stores, SocketManager& hub, reporters::PerformanceReporter& monitor);
// Every publisher set by connectStoresToHub is taken back; no publication
// is under way once it returns, so the hub may go.
void disconnectStoresFromHub(reporters::Stores& stores, reporters::PerformanceReporter& monitor);

// Loads the stores and puts their client-visible views into the hub in the
// start-up order, one push after each; schedules no save.
void seedHubFromStores(reporters::Stores& stores, SocketManager& hub);

}  // namespace api
