// The real server killed with SIGKILL at random moments while a driver changes
// every kind of store: no save goes back past what the files held a moment
// before the kill, and each restart loads every store without setting a file
// aside and shows exactly what the files hold. When a save lands is left to
// the machine's load; that saves land at all is checked at the end. The seed
// is printed; VANTRO_KILL_SEED replays a run.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/SharedModels/ServerTree.hpp"
#include "codec/Json.hpp"
#include "reporters/CachedInstrument.hpp"
#include "reporters/MixReporter.hpp"
#include "reporters/SequencesReporter.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/StoreTraffic.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::kServerPort;

constexpr int kKills = 50;
using testsupport::Change;
using testsupport::filesEndingIn;
using testsupport::kBigMixFrames;
using testsupport::kStoreVoices;
using testsupport::observe;
using testsupport::Observed;
using testsupport::StoreDriver;
using testsupport::valueOf;

// The values each key may hold on disk once the server is killed: the one
// the files held just before the kill, or one a later change set (a save may
// land in between). A value the files held that no change ever set is
// reported and allows nothing.
std::map<std::string, std::set<std::string>> allowedAfter(const Observed& before, const std::vector<Change>& changes,
                                                          const Observed& storedBeforeKill) {
    std::map<std::string, std::vector<std::size_t>> byKey;
    for (std::size_t i = 0; i < changes.size(); ++i) byKey[changes[i].key].push_back(i);
    std::set<std::string> keys;
    for (const auto& [key, value] : before) keys.insert(key);
    for (const auto& [key, indexes] : byKey) keys.insert(key);

    std::map<std::string, std::set<std::string>> allowed;
    for (const std::string& key : keys) {
        // What the key may show after each of its changes, the state before them first.
        std::vector<std::set<std::string>> states{{valueOf(before, key)}};
        if (const auto it = byKey.find(key); it != byKey.end()) {
            for (const std::size_t i : it->second) {
                std::set<std::string>& state = states.emplace_back(std::set{changes[i].value});
                if (changes[i].orElse) state.insert(*changes[i].orElse);
            }
        }
        const std::string stored = valueOf(storedBeforeKill, key);
        std::size_t first = 0;  // the earliest state the stored value stands for
        while (first < states.size() && !states[first].contains(stored)) ++first;
        if (first == states.size()) {
            ADD_FAILURE() << key << " was " << stored << " on disk before the kill, a value nothing set";
            allowed[key] = {};
            continue;
        }
        std::set<std::string>& values = allowed[key];
        for (std::size_t j = first; j < states.size(); ++j) values.insert(states[j].begin(), states[j].end());
    }
    return allowed;
}

std::uint32_t seedOfRun() {
    if (const char* given = std::getenv("VANTRO_KILL_SEED")) return static_cast<std::uint32_t>(std::stoul(given));
    return std::random_device{}();
}

class StoresUnderKill : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    fs::path root = tmp.path() / "VantroEngine";
    int runs = 0;
    std::map<std::string, std::uintmax_t> checkedSizes;

    fs::path out(int run) const { return tmp.path() / ("out-" + std::to_string(run) + ".txt"); }
    fs::path err(int run) const { return tmp.path() / ("err-" + std::to_string(run) + ".txt"); }

    std::unique_ptr<testsupport::RunningServer> start() {
        ++runs;
        return std::make_unique<testsupport::RunningServer>(
            tmp.str(), out(runs),
            testsupport::EnvOverrides{{"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()}}, err(runs));
    }

    // The tree once the server serves, after checking that nothing was set aside or unreadable.
    std::optional<api::ServerTree> treeOf(testsupport::RunningServer& server) {
        if (!server.waitUntilServing()) {
            ADD_FAILURE() << "no server: " << testsupport::readFile(err(runs));
            return std::nullopt;
        }
        const auto reply = testsupport::httpRequest(kServerPort, "GET", "/serverTree");
        const auto response = codec::json::decode<api::ServerTreeResponse>(reply.body);
        const std::string printed = testsupport::readFile(out(runs)) + testsupport::readFile(err(runs));
        EXPECT_EQ(printed.find("unreadable"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("cannot read"), std::string::npos) << printed;
        for (const std::string& name : filesEndingIn(root, ""))
            EXPECT_EQ(name.find(".unreadable-"), std::string::npos) << name << " was set aside";
        return response.serverTree;
    }

    // Whether a mix file is being written (its temporary file is there), other than those left earlier.
    bool writing(const std::set<std::string>& left) const {
        for (const std::string& name : filesEndingIn(root, ".tmp"))
            if (name.starts_with("mix_") && !left.contains(name)) return true;
        return false;
    }

    // Every instrument and mix file decodes (the server reads them only when used).
    void expectItemFilesDecode() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root, ec)) {
            const std::string name = entry.path().filename().string();
            const bool cache = name.starts_with("cache_") && !name.ends_with(".tmp");
            const bool mix = name.starts_with("mix_") && name != "mix_voices" && !name.ends_with(".tmp");
            // One set aside is reported as such.
            if ((!cache && !mix) || name.find(".unreadable-") != std::string::npos) continue;
            const auto size = entry.file_size(ec);
            if (checkedSizes[name] == size) continue;
            checkedSizes[name] = size;
            const std::string text = testsupport::readFile(entry.path());
            try {
                if (cache) reporters::decodeCacheRecord(text, model::InstrumentType::STANDARD);
                if (mix) codec::json::decode<reporters::CachedMix>(text);
            } catch (const std::exception& e) {
                ADD_FAILURE() << name << " does not decode: " << e.what();
            }
        }
    }
};

TEST_F(StoresUnderKill, EveryStoreLoadsAndHoldsWhatItsFilesHeldAtTheKill) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    const std::uint32_t seed = seedOfRun();
    std::cout << "kill seed " << seed << " (VANTRO_KILL_SEED=" << seed << " replays it)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    const auto uniform = [&](double low, double high) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::uniform_real_distribution<double>(low, high)(random)));
    };
    // Mostly bursts, now and then a spell long enough for the saves to land.
    const auto pause = [&] { return random() % 7 == 0 ? uniform(2.6, 3.0) : uniform(0.0, 0.6); };

    // Temporary files of earlier saves that never finished: loading ignores them,
    // whether cut short or whole.
    fs::create_directories(root);
    for (const char* name : {"collection.tmp", "voices.tmp"}) testsupport::writeFile(root / name, "{\"half");
    const std::string whole = R"({"planted":{"name":"P","id":"planted","sequence":{"clockTime":0,"steps":[]}}})";
    ASSERT_EQ(codec::json::decode<reporters::SequencesReporter::SequenceMap>(whole).size(), 1u);
    testsupport::writeFile(root / "sequences.tmp", whole);

    // Every voice stored once, so that its gain is kept.
    Observed before;
    {
        auto server = start();
        auto tree = treeOf(*server);
        ASSERT_TRUE(tree);
        before = observe(*tree);
        EXPECT_EQ(valueOf(before, "sequence:planted"), testsupport::kAbsent);
        std::vector<Change> log;
        StoreDriver driver(random, before, log);
        for (int voice = 0; voice < kStoreVoices; ++voice) {
            ASSERT_TRUE(driver.toggleMute(voice));
            ASSERT_TRUE(driver.toggleMute(voice));
        }
        ASSERT_TRUE(testsupport::waitUntil([&] { return !fs::exists(root / "voices.tmp"); }, 60s))
            << "the next save of a file does not clean its stale temporary file";
        server->stop(SIGKILL);
    }

    int killsInDelay = 0, killsNearWrite = 0, killsInWrite = 0;
    std::set<std::string> tmpLeft;  // temporary files kills left behind
    std::size_t changesKept = 0, changesMade = 0;
    auto server = start();
    auto tree = treeOf(*server);
    ASSERT_TRUE(tree);
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill) + " of run seeded " + std::to_string(seed));
        before = observe(*tree);
        expectItemFilesDecode();

        std::vector<Change> log;
        StoreDriver driver(random, before, log);
        driver.knowMixes(*tree);
        const pid_t pid = server->pid();
        const Clock::time_point begun = Clock::now();
        // What the files hold a moment before the kill: no save may go back past it.
        Observed storedBeforeKill;
        const int plan = kill % 3;
        if (plan == 0) {
            // Anywhere: a killer on its own clock, changes until it strikes.
            const auto at = begun + uniform(0.2, 3.6);
            std::atomic<bool> struck{false};
            std::thread killer([&] {
                std::this_thread::sleep_until(at);
                storedBeforeKill = testsupport::observeStored(root);
                ::kill(pid, SIGKILL);
                struck = true;
            });
            while (!struck && driver.step()) std::this_thread::sleep_for(pause());
            killer.join();
        } else {
            const auto until = begun + uniform(0.0, plan == 1 ? 0.5 : 1.0);
            while (Clock::now() < until && driver.step()) std::this_thread::sleep_for(uniform(0.0, 0.6));
            if (plan == 1) {
                // While the big mix file is being written, 2 s after it was added:
                // as soon as its temporary file shows, or at a random moment around then.
                ASSERT_TRUE(driver.mix(kBigMixFrames));
                const auto answered = *log.back().answered;
                const bool watch = random() % 4 != 0;
                std::this_thread::sleep_until(answered + 1900ms);
                storedBeforeKill = testsupport::observeStored(root);  // before the write, so the kill can meet it
                if (!watch) std::this_thread::sleep_until(answered + uniform(1.95, 2.35));
                while (watch && Clock::now() < answered + 3s && !writing(tmpLeft)) std::this_thread::sleep_for(200us);
                ++killsNearWrite;
                killsInWrite += writing(tmpLeft) ? 1 : 0;
            } else {
                // Within the save delay of the last change.
                for (const std::size_t made = log.size(); log.size() == made;) ASSERT_TRUE(driver.step());
                std::this_thread::sleep_until(*log.back().answered + uniform(0.0, 2.0));
                ++killsInDelay;
            }
            storedBeforeKill = testsupport::observeStored(root);
            ::kill(pid, SIGKILL);
        }
        server->stop(SIGKILL);
        changesMade += log.size();
        for (const std::string& name : filesEndingIn(root, ".tmp")) tmpLeft.insert(name);

        // The files after the kill hold what they held before it or a later change.
        EXPECT_EQ(valueOf(storedBeforeKill, "unreadable"), testsupport::kAbsent);
        const Observed stored = testsupport::observeStored(root);
        EXPECT_EQ(valueOf(stored, "unreadable"), testsupport::kAbsent);
        const auto allowed = allowedAfter(before, log, storedBeforeKill);
        for (const auto& [key, values] : allowed) {
            const std::string value = valueOf(stored, key);
            std::string shown;
            for (const auto& v : values) shown += " " + v;
            EXPECT_TRUE(values.contains(value)) << key << " is " << value << " on disk, expected one of" << shown;
            changesKept += value != valueOf(before, key) ? 1 : 0;
        }

        // The restarted server shows exactly what the files hold.
        server = start();
        tree = treeOf(*server);
        ASSERT_TRUE(tree);
        const Observed seen = observe(*tree);
        for (const auto& [key, value] : stored) EXPECT_EQ(valueOf(seen, key), value) << key << " after the restart";
        for (const auto& [key, value] : seen)
            EXPECT_TRUE(allowed.contains(key)) << key << " = " << value << " appeared from nowhere";
    }

    // Every store saved once more, quietly: no temporary file of a store stays behind.
    {
        std::vector<Change> log;
        StoreDriver driver(random, observe(*tree), log);
        driver.knowMixes(*tree);
        ASSERT_TRUE(driver.everyKind());
        // Once every store file holds its change, each has been saved since.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                std::this_thread::sleep_for(20ms);  // the files are read whole each time
                return testsupport::observeStored(root) == driver.expected();
            },
            60s));
        server->stop(SIGKILL);
        for (const std::string& name : filesEndingIn(root, ".tmp")) {
            // An item written once (an instrument or a mix) has no next save.
            EXPECT_TRUE(name.starts_with("mix_") || name.starts_with("cache_"))
                << name << " stayed after the next save";
        }
    }
    std::cout << kKills << " kills (" << killsInDelay << " within the save delay, " << killsNearWrite
              << " as a big mix file was due, " << killsInWrite << " of them while it was written), " << tmpLeft.size()
              << " temporary files left by kills, " << changesMade << " changes made, " << changesKept
              << " values found changed on disk after a kill" << std::endl;
    EXPECT_GT(changesKept, 0u);
}

}  // namespace
