// The real server with its storage root on a small tmpfs, filled up: saves
// fail with their line on standard error while the answers and the live tree
// carry on, what is stored stays byte for byte, saving resumes once there is
// space again, and a restart on a full disk loads what was stored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "api/SharedModels/SampleInstrumentMessages.hpp"
#include "api/SharedModels/ServerTree.hpp"
#include "codec/Json.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/StoreTraffic.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::kServerPort;
using testsupport::Observed;

// How long the saves may take on a busy machine (never a timing: the waits
// end as soon as the files hold what they should).
constexpr auto kPatience = 60s;
// Room for the client files the first start extracts, and the stores.
constexpr const char* kTmpfsSize = "size=24m";

// The stores every batch of changes writes late, or at once (mix_voices).
const std::vector<std::string> kStoreFiles = {"collection",          "voices",          "sequences",
                                              "tree_builder_macros", "control_mapping", "mix_voices"};

// The store files under the root with their bytes (the log, directories and
// the temporary file of a write under way, failing or not, left out).
std::map<std::string, std::string> storeFiles(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name == "vantro.log" || name.ends_with(".tmp")) continue;
        files[name] = testsupport::readFile(entry.path());
    }
    return files;
}

// Keys whose values differ, with both values.
std::vector<std::string> differences(const Observed& want, const Observed& got) {
    std::vector<std::string> differ;
    Observed all = want;
    all.insert(got.begin(), got.end());
    for (const auto& [key, unused] : all) {
        const std::string a = testsupport::valueOf(want, key);
        const std::string b = testsupport::valueOf(got, key);
        if (a != b) differ.push_back(key + ": " + a + " then " + b);
    }
    return differ;
}

// The item files a restart needs for what the tree shows: each member's cache
// record and each slot's mix; those not under the root.
std::vector<std::string> missingItemFiles(const api::ServerTree& tree, const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& [id, member] : *tree.collection) names.push_back("cache_" + id);
    for (const auto& slot : *tree.mixVoices)
        if (slot.mixId) names.push_back("mix_" + *slot.mixId);
    std::erase_if(names, [&](const std::string& name) { return fs::exists(root / name); });
    return names;
}

// Fills the file system holding `path` with one file, up to the last byte.
bool fill(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string chunk(1 << 16, 'x');
    for (std::size_t size = chunk.size(); size > 0;) {
        if (::write(fd, chunk.data(), size) < 0) {
            if (errno != ENOSPC) break;
            size /= 2;
        }
    }
    ::close(fd);
    return true;
}

// A tmpfs mounted over a directory for the life of the object.
class SmallTmpfs {
public:
    explicit SmallTmpfs(fs::path at) : at_(std::move(at)) {
        fs::create_directories(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kTmpfsSize) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string error_;
};

class StoresOnAFullDisk : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path root = data / "VantroEngine";
    fs::path filler = data / "filler";
    std::mt19937 random{23};
    int runs = 0;

    fs::path out(int run) const { return tmp.path() / ("out-" + std::to_string(run) + ".txt"); }
    fs::path err(int run) const { return tmp.path() / ("err-" + std::to_string(run) + ".txt"); }

    std::unique_ptr<testsupport::RunningServer> start() {
        ++runs;
        auto server = std::make_unique<testsupport::RunningServer>(
            data.string(), out(runs),
            testsupport::EnvOverrides{{"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()}}, err(runs));
        EXPECT_TRUE(server->waitUntilServing()) << testsupport::readFile(err(runs));
        return server;
    }

    api::ServerTree tree() {
        const auto reply = testsupport::httpRequest(kServerPort, "GET", "/serverTree");
        const auto response = codec::json::decode<api::ServerTreeResponse>(reply.body);
        return response.serverTree ? *response.serverTree : api::ServerTree{};
    }

    // What the server shows, after checking that it set nothing aside.
    Observed observed() {
        const auto reply = testsupport::httpRequest(kServerPort, "GET", "/serverTree");
        const auto response = codec::json::decode<api::ServerTreeResponse>(reply.body);
        const std::string printed = testsupport::readFile(out(runs)) + testsupport::readFile(err(runs));
        EXPECT_EQ(printed.find("unreadable"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("cannot read"), std::string::npos) << printed;
        return response.serverTree ? testsupport::observe(*response.serverTree) : Observed{};
    }

    // One change of every store kind; what the server should show afterwards.
    Observed changeEveryStore(const Observed& now) {
        std::vector<testsupport::Change> log;
        testsupport::StoreDriver driver(random, now, log);
        EXPECT_TRUE(driver.everyKind());
        return driver.expected();
    }

    // Waits until the store files hold what the server should show.
    bool waitUntilSaved(const Observed& expected) {
        const bool saved = testsupport::waitUntil(
            [&] {
                std::this_thread::sleep_for(20ms);  // the files are read whole each time
                return testsupport::observeStored(root) == expected;
            },
            kPatience);
        for (const auto& difference : differences(expected, testsupport::observeStored(root)))
            ADD_FAILURE() << "not saved: " << difference;
        return saved;
    }

    // Waits until the server has printed that it could not write each file.
    bool waitUntilRefused(const std::vector<std::string>& names) {
        const auto missing = [&] {
            const std::string errors = testsupport::readFile(err(runs));
            std::vector<std::string> absent;
            for (const std::string& name : names)
                if (errors.find("cannot write store file " + name + ": ") == std::string::npos) absent.push_back(name);
            return absent;
        };
        const bool refused = testsupport::waitUntil([&] { return missing().empty(); }, kPatience);
        for (const std::string& name : missing()) ADD_FAILURE() << name << " was never refused";
        return refused;
    }

    // Every store kind changed and saved with room to spare: what the server
    // shows and the files it wrote.
    std::pair<Observed, std::map<std::string, std::string>> storedWithRoom() {
        const Observed stored = changeEveryStore(observed());
        waitUntilSaved(stored);
        return {stored, storeFiles(root)};
    }
};

// Each test runs in a private namespace of its own (it returns there in the
// parent), with the storage root on a small tmpfs held by `disk`.
#define ON_A_SMALL_DISK(disk)                                                                            \
    RUN_IN_PRIVATE_NAMESPACE();                                                                          \
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up"; \
    SmallTmpfs disk(data);                                                                               \
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs in the test's mount namespace failed: " << disk.error()

TEST_F(StoresOnAFullDisk, SavesFailWithTheirLineKeepWhatIsStoredAndResumeWithSpace) {
    ON_A_SMALL_DISK(disk);

    // Stored with room to spare.
    auto server = start();
    const auto [stored, files] = storedWithRoom();
    for (const std::string& name : kStoreFiles) ASSERT_TRUE(files.contains(name)) << name << " was not saved";
    EXPECT_TRUE(differences(stored, observed()).empty());

    // Full: every save fails with its line, the answers and the live tree go on, the files stay.
    ASSERT_TRUE(fill(filler));
    const Observed unsaved = changeEveryStore(stored);
    EXPECT_TRUE(differences(unsaved, observed()).empty());
    waitUntilRefused(kStoreFiles);
    const std::string errors = testsupport::readFile(err(runs));
    for (const std::string& name : kStoreFiles)
        EXPECT_NE(errors.find("cannot write store file " + name + ": "), std::string::npos) << name << "\n" << errors;
    EXPECT_NE(errors.find("cannot write store file cache_"), std::string::npos) << errors;
    EXPECT_NE(errors.find("No space left on device"), std::string::npos) << errors;
    EXPECT_EQ(storeFiles(root), files);

    // Space again: the next change of each store saves it, with what the full disk refused.
    fs::remove(filler);
    const Observed resumed = changeEveryStore(unsaved);
    waitUntilSaved(resumed);
    const auto saved = storeFiles(root);
    for (const std::string& name : kStoreFiles) EXPECT_NE(saved.at(name), files.at(name)) << name << " was not saved";
    server->stop(SIGKILL);
    server = start();
    for (const auto& difference : differences(resumed, observed())) ADD_FAILURE() << difference;

    // A restart on a full disk loads what was stored, and leaves it as it is.
    ASSERT_TRUE(fill(filler));
    server->stop(SIGKILL);
    server = start();
    for (const auto& difference : differences(resumed, observed())) ADD_FAILURE() << difference;
    EXPECT_EQ(storeFiles(root), saved);
    server->stop(SIGKILL);
}

// Nothing answered is lost to a full disk: what it refused, store changes and
// the records of new samples alike, is written once there is space, with no
// further change, and a kill after that loses none of it.
TEST_F(StoresOnAFullDisk, WhatTheFullDiskRefusedIsWrittenOnceThereIsSpace) {
    ON_A_SMALL_DISK(disk);

    auto server = start();
    const auto [stored, files] = storedWithRoom();

    // Full: every kind of change, a sampler and a one-shot, all answered.
    ASSERT_TRUE(fill(filler));
    const Observed unsaved = changeEveryStore(stored);
    const std::string success = R"({"isSuccessful":true,"error":null})";
    EXPECT_EQ(testsupport::postJson(kServerPort, "/addSamplerFromSample",
                                    R"({"samples":)" + testsupport::floats(4800, "0.25") +
                                        R"(,"name":"","sustainStartSec":0.0,"sustainEndSec":null,"sampleRate":48000})")
                  .body,
              success);
    EXPECT_EQ(testsupport::postJson(
                  kServerPort, "/addOneShotInstrumentFromMap",
                  R"({"sampleMap":{"60":)" + testsupport::floats(960, "0.5") + R"(},"sampleRates":[48000],"name":""})")
                  .body,
              success);
    const api::ServerTree full = tree();
    const Observed answered = observed();
    for (const auto& [key, value] : unsaved) EXPECT_EQ(testsupport::valueOf(answered, key), value) << key;
    std::map<std::string, std::string> added;  // cache id -> instrument type
    for (const auto& [id, member] : *full.collection) {
        if (std::holds_alternative<reporters::CollectionMemberDescriptionKind::Sampler>(member)) added[id] = "SAMPLER";
        if (std::holds_alternative<reporters::CollectionMemberDescriptionKind::OneShot>(member)) added[id] = "ONE_SHOT";
    }
    ASSERT_EQ(added.size(), 2u);
    waitUntilRefused(kStoreFiles);  // the delayed saves fail too
    EXPECT_EQ(storeFiles(root), files);
    const std::string errors = testsupport::readFile(err(runs));
    for (const auto& [id, type] : added)
        EXPECT_NE(errors.find("cannot write store file cache_" + id + ": "), std::string::npos) << errors;

    // Space again, and no change: what was refused is written all the same.
    fs::remove(filler);
    std::vector<std::string> unwritten;
    const bool written = testsupport::waitUntil(
        [&] {
            std::this_thread::sleep_for(50ms);  // the cache files are large to read this often
            unwritten = missingItemFiles(full, root);
            for (const std::string& name : kStoreFiles)
                if (testsupport::readFile(root / name) == files.at(name)) unwritten.push_back(name);
            return unwritten.empty();
        },
        60s);
    std::string names;
    for (const std::string& name : unwritten) names += " " + name;
    ASSERT_TRUE(written) << "never written:" << names;

    server->stop(SIGKILL);
    server = start();
    for (const auto& difference : differences(answered, observed())) ADD_FAILURE() << difference;
    const struct {
        const char* type;
        const char* note;
        std::int32_t length;
    } kinds[] = {{"SAMPLER", "null", 4800}, {"ONE_SHOT", "60", 960}};
    for (const auto& kind : kinds) {
        const auto it = std::find_if(added.begin(), added.end(), [&](const auto& a) { return a.second == kind.type; });
        ASSERT_NE(it, added.end());
        const auto reply = testsupport::postJson(kServerPort, "/getInstrumentAmplitude",
                                                 R"({"cacheId":")" + it->first + R"(","instrumentType":")" + kind.type +
                                                     R"(","midiNote":)" + kind.note + "}");
        const auto amplitude = codec::json::decode<api::GetInstrumentAmplitudeResponse>(reply.body);
        EXPECT_TRUE(amplitude.isSuccessful) << kind.type << " " << reply.body;
        EXPECT_EQ(amplitude.sampleCount, kind.length) << kind.type;
    }
    server->stop(SIGKILL);
}

// The client log's header comes with the first entry that is written: an
// append the full disk refused leaves no file without it, nor half an entry.
TEST_F(StoresOnAFullDisk, TheClientLogStartsWithItsHeaderAfterAFailedFirstAppend) {
    ON_A_SMALL_DISK(disk);

    auto server = start();
    ASSERT_TRUE(fill(filler));
    EXPECT_EQ(testsupport::postJson(kServerPort, "/insertLog", R"({"message":"refused"})").body,
              R"({"isSuccessful":false,"error":"SERVER_WRITE_ERROR"})");
    EXPECT_EQ(testsupport::readFile(root / "logs"), "");

    fs::remove(filler);
    EXPECT_EQ(testsupport::postJson(kServerPort, "/insertLog", R"({"message":"first"})").body,
              R"({"isSuccessful":true,"error":null})");
    EXPECT_EQ(testsupport::postJson(kServerPort, "/insertLog", R"({"message":"second"})").body,
              R"({"isSuccessful":true,"error":null})");
    const std::string log = testsupport::readFile(root / "logs");
    EXPECT_TRUE(std::regex_match(log, std::regex("LOGS START\n\nfirst[0-9]+\n\nsecond[0-9]+\n"))) << log;
    server->stop(SIGKILL);
}

}  // namespace
