// The control mapping store on a storage root of its own and a manual clock:
// what it hands its publishers, before and after a restart.
#include "reporters/ControlMappingReporter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Mixer.hpp"
#include "support/ManualScheduler.hpp"
#include "support/StorageTestEnv.hpp"

namespace reporters {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> addressesOf(const std::vector<model::PeerConfig>& peers) {
    std::vector<std::string> addresses;
    for (const model::PeerConfig& peer : peers) addresses.push_back(peer.address);
    return addresses;
}

model::ControlMappingConfiguration withPeers(const std::vector<std::string>& addresses) {
    model::ControlMappingConfiguration configuration;
    for (const std::string& address : addresses) {
        model::PeerConfig peer;
        peer.address = address;
        configuration.peers.push_back(peer);
    }
    return configuration;
}

class ControlMappingStore : public ::testing::Test {
protected:
    testsupport::TempStorage storage;
    testsupport::ManualScheduler clock;
    std::vector<std::vector<std::string>> configs;  // the peers of each pushed configuration
    std::vector<std::size_t> banks;                 // the instrument slots of each pushed bank state
    std::vector<std::int32_t> cursors;              // the voice cursor of each pushed cursor state
    engine::Mixer mixer;                            // a followed master would play here
    std::optional<ControlMappingReporter> store;    // last: its tasks end before the rest goes

    void SetUp() override { start(); }

    // A store over the root, as a process makes it at start, pushing to this test.
    void start() {
        store.emplace(
            storage.root(), [this]() -> engine::Mixer& { return mixer; }, 2000ms, &clock);
        store->setPublishers(
            [this](std::shared_ptr<const model::ControlMappingConfiguration> c) {
                configs.push_back(addressesOf(c->peers));
            },
            [this](std::shared_ptr<const model::BankState> b) { banks.push_back(b->instrumentBank.size()); },
            [this](std::shared_ptr<const model::CursorState> c) { cursors.push_back(c->cursoredVoiceIndex); });
    }
};

TEST_F(ControlMappingStore, PushesEachChangeToItsPublishersAlsoAfterARestartAndNamesOnlyNewPeers) {
    EXPECT_EQ(addressesOf(store->setConfig(withPeers({"http://a:1"}))), std::vector<std::string>{"http://a:1"});
    EXPECT_EQ(addressesOf(store->setConfig(withPeers({"http://a:1", "http://b:2"}))),
              std::vector<std::string>{"http://b:2"});
    store->lockState()->cursoredVoiceIndex = 5;
    store->lockState()->instrumentBank.slots.insertOrAssign("0",
                                                            model::InstrumentDescriptionKind::OneShot{"cache", "Hit"});
    store->notifyAndDebounceBanks();

    // A restart: the store goes, writing what is pending; the new one reads
    // the configuration back, and the cursor state starts afresh.
    store.reset();
    start();
    EXPECT_EQ(addressesOf(store->setConfig(withPeers({"http://a:1", "http://b:2"}))), std::vector<std::string>{});
    store->notifyCursors();

    const std::vector<std::vector<std::string>> expectedConfigs = {
        {"http://a:1"}, {"http://a:1", "http://b:2"}, {"http://a:1", "http://b:2"}};
    EXPECT_EQ(configs, expectedConfigs);
    EXPECT_EQ(banks, std::vector<std::size_t>{1});
    EXPECT_EQ(cursors, (std::vector<std::int32_t>{5, 0}));
}

}  // namespace
}  // namespace reporters
