// The real executable on a scratch storage root that others tried to reach
// into: links planted at the names it reads and writes lead nowhere (one at a
// store file is moved aside itself, and the store goes on), a root
// others could reach into is refused at start, and cache files no member
// refers to are removed at start while everything else stays.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/SharedModels/GeneratorConfigMessages.hpp"
#include "codec/Json.hpp"
#include "support/BuildPaths.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/StoreTraffic.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::kServerPort;

constexpr const char* kOk = R"({"isSuccessful":true,"error":null})";
constexpr auto kPatience = 60s;  // only stops a broken test from hanging

// A file outside the root that a link points to: root's own, mode 0600.
struct Target {
    fs::path path;
    std::string content;

    static Target make(const fs::path& path) {
        Target target{path, "belongs to root: " + path.filename().string() + "\n"};
        testsupport::writeFile(path, target.content);
        fs::permissions(path, fs::perms(0600));
        return target;
    }
    // Content and mode as they were made.
    std::string changed() const {
        std::string what;
        if (testsupport::readFile(path) != content) what += " content";
        if (fs::status(path).permissions() != fs::perms(0600)) what += " mode";
        return what;
    }
};

testsupport::EnvOverrides quietAudio() { return {{"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()}}; }

class FilesUnderTheRoot : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path root = data / "VantroEngine";
    fs::path outside = tmp.path() / "outside";
    int runs = 0;

    void SetUp() override {
        fs::create_directories(root);
        fs::permissions(root, fs::perms(0700));
        fs::create_directories(outside);
    }
    fs::path out(int run) const { return tmp.path() / ("out-" + std::to_string(run) + ".txt"); }
    fs::path err(int run) const { return tmp.path() / ("err-" + std::to_string(run) + ".txt"); }
    std::string printed() const { return testsupport::readFile(out(runs)) + testsupport::readFile(err(runs)); }

    std::unique_ptr<testsupport::RunningServer> start() {
        ++runs;
        auto server = std::make_unique<testsupport::RunningServer>(data.string(), out(runs), quietAudio(), err(runs));
        EXPECT_TRUE(server->waitUntilServing()) << printed();
        return server;
    }

    // Where the links kept aside as "<name>.unreadable-<n>" lead (what is kept aside and no link: empty).
    std::vector<fs::path> linksAside(const std::string& name) const {
        std::vector<fs::path> targets;
        for (const auto& entry : fs::directory_iterator(root))
            if (entry.path().filename().string().starts_with(name + ".unreadable-"))
                targets.push_back(fs::is_symlink(entry.symlink_status()) ? fs::read_symlink(entry.path()) : fs::path{});
        return targets;
    }

    // The names directly under the root that hold instruments, and one of the user's own.
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& entry : fs::directory_iterator(root)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("cache_") || name == "notes") all.push_back(name);
        }
        std::sort(all.begin(), all.end());
        return all;
    }
};

#define IN_A_NAMESPACE_OF_ITS_OWN() \
    RUN_IN_PRIVATE_NAMESPACE();     \
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up"

// Each row plants a link at a name the server writes or reads, to a file (or
// directory) outside the root. The server goes on; what the link points to
// stays as it was, to the byte and the mode, through saves, appends, reads
// and the exit.
TEST_F(FilesUnderTheRoot, PlantedLinksLeadNowhere) {
    IN_A_NAMESPACE_OF_ITS_OWN();
    struct Row {
        const char* what;
        const char* name;           // the link under the root
        std::function<void()> act;  // with the server running; checks what the server should do instead
    };
    const auto changedBy = [](const std::string& target, const std::string& body) {
        return testsupport::postJson(kServerPort, target, body).body;
    };
    const Row rows[] = {
        {"the temporary file of a save", "tree_builder_macros.tmp",
         [&] {
             EXPECT_EQ(changedBy("/addTreeBuilderMacro", R"({"macro":{"id":"m1","name":"Planted","node":{}}})"), kOk);
             // The store still saves, as a file of its own.
             EXPECT_TRUE(testsupport::waitUntil(
                 [&] {
                     return fs::is_regular_file(fs::symlink_status(root / "tree_builder_macros")) &&
                            testsupport::readFile(root / "tree_builder_macros").find("Planted") != std::string::npos;
                 },
                 kPatience));
         }},
        {"a store file itself", "generator_config",
         [&] {
             // Not read through: the link itself is moved aside, and the store saves a file of its own.
             EXPECT_NE(printed().find("cannot read store file generator_config: "), std::string::npos) << printed();
             EXPECT_EQ(changedBy("/setGeneratorConfig", codec::json::encode(api::SetGeneratorConfigRequest{})), kOk);
             EXPECT_TRUE(testsupport::waitUntil(
                 [&] { return fs::is_regular_file(fs::symlink_status(root / "generator_config")); }, kPatience))
                 << printed();
         }},
        {"the server log", "vantro.log",
         [&] {
             // Its line goes to standard output all the same.
             EXPECT_NE(printed().find("[VANTRO] unreadable store file kept as " + (root / "generator_config").string() +
                                      ".unreadable-"),
                       std::string::npos)
                 << printed();
         }},
        {"the client log", "logs",
         [&] {
             EXPECT_EQ(changedBy("/insertLog", R"({"message":"planted"})"),
                       R"({"isSuccessful":false,"error":"SERVER_WRITE_ERROR"})");
         }},
    };
    std::map<std::string, Target> targets;
    for (const Row& row : rows) {
        targets.emplace(row.what, Target::make(outside / row.name));
        fs::create_symlink(outside / row.name, root / row.name);
    }
    // A directory on the way: the client directory leads out, to a page of its own.
    fs::create_directory(outside / "client");
    const Target page = Target::make(outside / "client" / "index.html");
    fs::create_directory_symlink(outside / "client", root / "vantro_client");

    auto server = start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.act();
        EXPECT_EQ(targets.at(row.what).changed(), "");
    }
    const auto index = testsupport::httpRequest(kServerPort, "GET", "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body.find(page.content), std::string::npos) << "served the page the link leads to";

    // The exit writes what is pending; still nothing through a link.
    const int status = server->terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << printed();
    for (const auto& [what, target] : targets) EXPECT_EQ(target.changed(), "") << what;
    EXPECT_EQ(page.changed(), "");
    std::vector<std::string> outsideNames;
    for (const auto& entry : fs::recursive_directory_iterator(outside))
        outsideNames.push_back(fs::relative(entry.path(), outside).string());
    std::sort(outsideNames.begin(), outsideNames.end());
    EXPECT_EQ(outsideNames, (std::vector<std::string>{"client", "client/index.html", "generator_config", "logs",
                                                      "tree_builder_macros.tmp", "vantro.log"}));
    // The links themselves are where they were, except the temporary name, which the save made its own,
    // and the store file's, kept aside.
    for (const char* name : {"logs", "vantro.log", "vantro_client"}) EXPECT_TRUE(fs::is_symlink(root / name)) << name;
    EXPECT_EQ(linksAside("generator_config"), std::vector<fs::path>{outside / "generator_config"});
}

// A link in place of a store file is not followed, nor does it hold the store's
// saves back: the link itself is moved aside, a change is answered as kept and
// is there after a restart, and what the link points to is never touched.
TEST_F(FilesUnderTheRoot, ALinkInPlaceOfAStoreFileIsMovedAsideAndChangesAreKept) {
    IN_A_NAMESPACE_OF_ITS_OWN();
    struct Row {
        const char* name;  // the store file
        const char* route;
        std::string body;
        std::string shown;  // in the tree once kept
    };
    const Row rows[] = {
        {"collection", "/addToCollection",
         R"({"diagram":{"id":"","name":"Kept beside a link","node":{"primitive":{"key":"Square"}}}})",
         R"("name":"Kept beside a link")"},
        {"sequences", "/addSequence",
         R"({"sequence":{"name":"Kept","id":"kept-beside-a-link","sequence":{"clockTime":0,"steps":[]}}})",
         R"("id":"kept-beside-a-link")"},
    };
    std::map<std::string, Target> targets;
    for (const Row& row : rows) {
        targets.emplace(row.name, Target::make(outside / row.name));
        fs::create_symlink(outside / row.name, root / row.name);
    }
    auto server = start();
    for (const Row& row : rows)
        EXPECT_EQ(testsupport::postJson(kServerPort, row.route, row.body).body, kOk) << row.route;
    ASSERT_EQ(server->terminate(), 0) << printed();

    server = start();
    const std::string tree = testsupport::httpRequest(kServerPort, "GET", "/serverTree").body;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NE(tree.find(row.shown), std::string::npos) << tree.substr(0, 2000);
        EXPECT_EQ(targets.at(row.name).changed(), "");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / row.name)));
        EXPECT_EQ(linksAside(row.name), std::vector<fs::path>{outside / row.name});
    }
    ASSERT_EQ(server->terminate(), 0) << printed();
}

// A store file that cannot be read is left as it is and never saved over, so
// no change to its store could be kept: each is refused in words (500), and
// nothing is there after a restart.
TEST_F(FilesUnderTheRoot, ChangesToAStoreWhoseFileCannotBeReadAreRefusedInWords) {
    IN_A_NAMESPACE_OF_ITS_OWN();
    struct Row {
        const char* name;  // the store file, a directory here
        const char* route;
        std::string body;
        std::string shown;  // in the tree, were it kept
    };
    const Row rows[] = {
        {"collection", "/addToCollection",
         R"({"diagram":{"id":"","name":"Never kept","node":{"primitive":{"key":"Square"}}}})",
         R"("name":"Never kept")"},
        {"sequences", "/addSequence",
         R"({"sequence":{"name":"Never","id":"never-kept","sequence":{"clockTime":0,"steps":[]}}})",
         R"("id":"never-kept")"},
        {"mix_voices", "/sendMixToMixVoice",
         R"({"mixId":null,"concreteMixSpec":{"left":[0.25,0.25,0.25],"right":[0.25,0.25,0.25]},"slotIndex":0})",
         R"("lengthInFrames":3)"},
    };
    for (const Row& row : rows) fs::create_directory(root / row.name);
    auto server = start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto reply = testsupport::postJson(kServerPort, row.route, row.body);
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, "Not kept: the store file " + std::string(row.name) +
                                  " could not be read and is left as it is, so no change to it can be saved; nothing "
                                  "was changed. The engine's log says why it could not be read.");
    }
    std::string tree = testsupport::httpRequest(kServerPort, "GET", "/serverTree").body;
    for (const Row& row : rows) EXPECT_EQ(tree.find(row.shown), std::string::npos) << row.name;
    ASSERT_EQ(server->terminate(), 0) << printed();

    server = start();
    tree = testsupport::httpRequest(kServerPort, "GET", "/serverTree").body;
    for (const Row& row : rows) {
        EXPECT_EQ(tree.find(row.shown), std::string::npos) << row.name;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / row.name))) << row.name;
    }
    ASSERT_EQ(server->terminate(), 0) << printed();
}

// A root that others could reach into is refused before anything is written,
// with one line saying which and why; without XDG_DATA_HOME and HOME the
// root is a directory of this user's own below TMPDIR, made private.
TEST_F(FilesUnderTheRoot, ARootOthersCouldReachIntoIsRefusedAtStart) {
    IN_A_NAMESPACE_OF_ITS_OWN();
    const std::string uid = std::to_string(::geteuid());
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directory(elsewhere);
    struct Row {
        const char* what;
        fs::path base;  // XDG_DATA_HOME, or TMPDIR for the fallback
        bool fallback;
        std::function<fs::path(const fs::path& base)> plant;  // answers the root
        std::string why;
    };
    const Row rows[] = {
        {"a link", tmp.path() / "link", false,
         [&](const fs::path& base) {
             fs::create_directories(base);
             fs::create_directory_symlink(elsewhere, base / "VantroEngine");
             return base / "VantroEngine";
         },
         "it is a symbolic link (to " + elsewhere.string() + ")"},
        {"writable by others", tmp.path() / "open", false,
         [&](const fs::path& base) {
             fs::create_directories(base / "VantroEngine");
             fs::permissions(base / "VantroEngine", fs::perms(0777));
             return base / "VantroEngine";
         },
         "it is writable by others (mode 0777)"},
        {"the fallback made first as a link", tmp.path() / "shared", true,
         [&](const fs::path& base) {
             fs::create_directories(base);
             fs::permissions(base, fs::perms(01777));
             fs::create_directory_symlink(elsewhere, base / ("VantroEngine-" + uid));
             return base / ("VantroEngine-" + uid);
         },
         "it is a symbolic link (to " + elsewhere.string() + ")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path rootOfRow = row.plant(row.base);
        ++runs;
        testsupport::EnvOverrides env = quietAudio();
        if (row.fallback) {
            env.insert(env.end(), {{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}, {"TMPDIR", row.base}});
        } else {
            env.emplace_back("XDG_DATA_HOME", row.base.string());
        }
        testsupport::ChildProcess server({testsupport::serverExecutable().string()}, {env, out(runs), err(runs)});
        const auto status = server.waitForExit(kPatience);
        ASSERT_TRUE(status) << "still running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
        // One line, saying which root and why.
        const std::string refusal = testsupport::readFile(err(runs));
        EXPECT_EQ(refusal.rfind("[VANTRO] refusing the storage root " + rootOfRow.string() + ": " + row.why, 0), 0u)
            << refusal;
        EXPECT_EQ(std::count(refusal.begin(), refusal.end(), '\n'), 1) << refusal;
        EXPECT_TRUE(refusal.ends_with("\n")) << refusal;
        EXPECT_EQ(testsupport::readFile(out(runs)), "");
        EXPECT_TRUE(fs::is_empty(elsewhere));
        if (!fs::is_symlink(rootOfRow)) {
            EXPECT_TRUE(fs::is_empty(rootOfRow));
        }
    }

    // Neither XDG_DATA_HOME nor HOME: a private directory of this user below TMPDIR.
    const fs::path shared = tmp.path() / "fresh-shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    ++runs;
    testsupport::EnvOverrides env = quietAudio();
    env.insert(env.end(), {{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}, {"TMPDIR", shared.string()}});
    testsupport::ChildProcess server({testsupport::serverExecutable().string()}, {env, out(runs), err(runs)});
    ASSERT_TRUE(server.waitUntilServing()) << printed();
    const fs::path fallback = shared / ("VantroEngine-" + uid);
    EXPECT_EQ(testsupport::readFile(out(runs)).rfind("[VANTRO] storageRoot = " + fallback.string() + "\n", 0), 0u)
        << printed();
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(fs::is_regular_file(fallback / "vantro_client" / "index.html"));
    EXPECT_EQ(server.terminate(), 0);
}

// A member added just before a kill leaves its cache file with no member to
// refer to it; the next start removes such files and nothing else, and
// removes nothing while an unreadable collection is kept aside.
TEST_F(FilesUnderTheRoot, CacheFilesNoMemberRefersToAreRemovedAtStart) {
    IN_A_NAMESPACE_OF_ITS_OWN();
    auto server = start();
    ASSERT_EQ(testsupport::postJson(kServerPort, "/addSamplerFromSample",
                                    R"({"samples":)" + testsupport::floats(480, "0.25") +
                                        R"(,"name":"","sustainStartSec":0.0,"sustainEndSec":null,"sampleRate":48000})")
                  .body,
              kOk);
    ASSERT_EQ(server->terminate(), 0);  // the exit saves the collection
    std::vector<std::string> caches;
    for (const std::string& name : names())
        if (name.starts_with("cache_")) caches.push_back(name);
    ASSERT_EQ(caches.size(), 1u);
    const std::string member = caches.front();
    const std::string record = testsupport::readFile(root / member);

    // What a kill within the save delay leaves, and things that are no such cache file.
    const std::string orphan = "cache_0f6c2a4e-orphan";
    testsupport::writeFile(root / orphan, record);
    testsupport::writeFile(root / (orphan + ".tmp"), record);
    fs::create_directory(root / "cache_directory");
    const Target target = Target::make(outside / "record");
    fs::create_symlink(outside / "record", root / "cache_linked");
    testsupport::writeFile(root / "notes", "mine");
    const auto before = names();

    server = start();
    std::vector<std::string> expected = before;
    std::erase(expected, orphan);
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(testsupport::readFile(root / member), record);
    EXPECT_EQ(target.changed(), "");
    EXPECT_NE(printed().find("[VANTRO] removed cache file " + orphan + ": no member of the collection refers to it"),
              std::string::npos)
        << printed();
    // The member still plays from its file.
    const std::string cacheId = member.substr(6);
    const auto amplitude =
        testsupport::postJson(kServerPort, "/getInstrumentAmplitude",
                              R"({"cacheId":")" + cacheId + R"(","instrumentType":"SAMPLER","midiNote":null})");
    EXPECT_NE(amplitude.body.find(R"("isSuccessful":true)"), std::string::npos) << amplitude.body;
    ASSERT_EQ(server->terminate(), 0);

    // While a collection that could not be read is kept aside, its members may own any cache file.
    testsupport::writeFile(root / "collection.unreadable-1", "{");
    testsupport::writeFile(root / orphan, record);
    const auto kept = names();
    server = start();
    EXPECT_EQ(names(), kept);
    ASSERT_EQ(server->terminate(), 0);
}

}  // namespace
