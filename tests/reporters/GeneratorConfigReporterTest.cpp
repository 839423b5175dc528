#include "reporters/GeneratorConfigReporter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "codec/Json.hpp"
#include "reporters/CentralSerializer.hpp"
#include "support/ManualScheduler.hpp"
#include "support/TempStores.hpp"

namespace reporters {
namespace {

using namespace std::chrono_literals;
using Configuration = GeneratorConfigReporter::Configuration;

// What the store publishes, encoded, in order. Afterwards the store
// publishes nowhere, as before an engine connects it to its hub.
class Published {
public:
    explicit Published(GeneratorConfigReporter& store) : store_(store) {
        store_.setPublisher([this](std::shared_ptr<const Configuration> configuration) {
            std::lock_guard lock(mutex_);
            seen_.push_back(codec::json::encode(*configuration));
        });
    }
    ~Published() { store_.setPublisher({}); }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    GeneratorConfigReporter& store_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// The times on the clock at which "generator_config" began to be written.
class Writes {
public:
    explicit Writes(const platform::tasks::Scheduler& clock) {
        CentralSerializer::setHooks({.beforeWrite = [this, &clock](std::string_view name) {
            if (name != "generator_config") return;
            std::lock_guard lock(mutex_);
            times_.push_back(clock.now());
        }});
    }
    ~Writes() { CentralSerializer::setHooks({}); }
    std::vector<std::chrono::milliseconds> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> times_;
};

Configuration withVoice(std::int32_t voiceIndex) {
    Configuration configuration;
    configuration.voiceIndex = voiceIndex;
    return configuration;
}

TEST(GeneratorConfigReporter, TwoSetsHalfASecondApartAreWrittenOnceTwoSecondsAfterTheSecond) {
    testsupport::TempStores stores;
    testsupport::ManualScheduler& clock = stores.clock;
    Writes writes(clock);
    stores->generatorConfig.setConfiguration(withVoice(1));
    clock.advance(500ms);
    const auto second = clock.now();
    stores->generatorConfig.setConfiguration(withVoice(2));

    clock.advance(1999ms);
    EXPECT_FALSE(std::filesystem::exists(stores.file("generator_config")));
    clock.advance(1ms);
    ASSERT_TRUE(std::filesystem::exists(stores.file("generator_config")));
    clock.advance(10s);  // room for a second write, which must not come
    const auto times = writes.times();
    ASSERT_EQ(times.size(), 1u);
    EXPECT_GE(times[0] - second, 2000ms);
    EXPECT_EQ(testsupport::readFile(stores.file("generator_config")), codec::json::encode(withVoice(2)));
}

TEST(GeneratorConfigReporter, AnnounceLoadingPublishesCopiesAndNeverSavesOrChangesTheHeldValue) {
    testsupport::TempStores stores;
    GeneratorConfigReporter& store = stores->generatorConfig;
    Published published(store);
    store.announceLoading(true);
    EXPECT_FALSE(store.fetch()->loadingRandom);
    stores->flush();  // nothing was pending
    EXPECT_FALSE(std::filesystem::exists(stores.file("generator_config")));

    Configuration set = withVoice(3);
    set.loadingRandom = true;  // held as sent
    store.setConfiguration(set);
    store.announceLoading(false);
    store.announceLoading(true);
    EXPECT_TRUE(store.fetch()->loadingRandom);
    stores->flush();  // the set's pending save is still there
    EXPECT_EQ(testsupport::readFile(stores.file("generator_config")), codec::json::encode(set));

    Configuration loading = Configuration::makeDefault();
    loading.loadingRandom = true;
    Configuration off = set;
    off.loadingRandom = false;
    EXPECT_EQ(published.seen(), (std::vector<std::string>{codec::json::encode(loading), codec::json::encode(set),
                                                          codec::json::encode(off), codec::json::encode(set)}));
}

TEST(GeneratorConfigReporter, FilesLoadWithoutLoadingRandomButNotWithoutAnyOtherKey) {
    struct Case {
        std::string text;
        Configuration expected;
    };
    std::string full = codec::json::encode(withVoice(5));
    const std::string noFlag = full.substr(0, full.find(",\"loadingRandom\"")) + "}";
    std::string noWomp = full;
    noWomp.erase(noWomp.find("\"womp\":0.5,"), 11);
    full.replace(full.find("false}"), 6, "true}");
    Configuration loading = withVoice(5);
    loading.loadingRandom = true;
    const std::vector<Case> cases{
        {full, loading},
        {noFlag, withVoice(5)},
        {noWomp, Configuration::makeDefault()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::TempStores stores;
        testsupport::writeFile(stores.file("generator_config"), c.text);
        testing::internal::CaptureStderr();
        stores.restart();
        EXPECT_EQ(codec::json::encode(*stores->generatorConfig.fetch()), codec::json::encode(c.expected));
        testing::internal::GetCapturedStderr();
    }
}

TEST(GeneratorConfigReporter, FetchGivesTheDefaultWithoutAFileAndThenWhatWasSet) {
    testsupport::TempStores stores;
    GeneratorConfigReporter& store = stores->generatorConfig;
    EXPECT_EQ(codec::json::encode(*store.fetch()), codec::json::encode(Configuration::makeDefault()));
    Configuration stored;
    stored.meanDepth = 2;
    store.setConfiguration(stored);
    EXPECT_EQ(store.fetch()->meanDepth, 2);
}

}  // namespace
}  // namespace reporters
