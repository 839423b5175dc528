#pragma once
// Puts a tree's elements into the live state hub (without a push) for the
// length of a test; whatever the hub held before comes back afterwards, once
// the pushes the test asked for are out.
#include "api/SocketManager.hpp"

namespace testsupport {

inline void setHubElements(api::SocketManager& hub, const api::ServerTree& tree) {
    hub.collection.set(tree.collection);
    hub.sequences.set(tree.sequences);
    hub.lastTen.set(tree.lastTen);
    hub.primitivesCatalogue.set(tree.primitivesCatalogue);
    hub.effectsCatalogue.set(tree.effectsCatalogue);
    hub.transformationsCatalogue.set(tree.transformationsCatalogue);
    hub.voiceSnapshots.set(tree.voiceSnapshots);
    hub.treeBuilderMacros.set(tree.treeBuilderMacros);
    hub.generatorConfiguration.set(tree.generatorConfiguration);
    hub.controlMapping.set(tree.controlMapping);
    hub.cursorState.set(tree.cursorState);
    hub.bankState.set(tree.bankState);
    hub.learnedTrigger.set(tree.learnedTrigger);
    hub.mixes.set(tree.mixes);
    hub.mixVoices.set(tree.mixVoices);
}

class HubState {
public:
    explicit HubState(api::SocketManager& hub, const api::ServerTree& tree = {}) : hub_(hub), saved_(hub.serverTree()) {
        setHubElements(hub_, tree);
    }
    ~HubState() {
        hub_.awaitPushes();
        setHubElements(hub_, saved_);
    }
    HubState(const HubState&) = delete;
    HubState& operator=(const HubState&) = delete;

private:
    api::SocketManager& hub_;
    api::ServerTree saved_;
};

}  // namespace testsupport
