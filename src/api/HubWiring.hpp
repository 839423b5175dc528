#pragma once
// Between the stores and the live state hub: each store's change sets its
// element of the tree and pushes the tree, and start-up seeds the hub from
// the loaded stores.

namespace api {

// Every store publishes into the hub: it sets its element, then notifies,
// inside its own change, so pushes follow the order of the store's changes.
// Safe to call again; it replaces whatever publishers were set before.
void connectStoresToHub();

// Loads the stores and puts their client-visible views into the hub in the
// start-up order, one push after each; schedules no save.
void seedHubFromStores();

}  // namespace api
