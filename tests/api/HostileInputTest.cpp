// Hostile input against the real executable on a scratch storage root: each
// row names a request, the answer it must get, and the store files it may
// change. After every row the server must still serve and no other file under
// the scratch directory may have changed; after every group the server stops,
// which writes every pending save, starts again, and every store must load as
// it was left.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/SharedModels/PluginMessages.hpp"
#include "api/SharedModels/PreviewMessages.hpp"
#include "codec/Json.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/ProcessEnded.hpp"
#include "support/RawHttpClient.hpp"
#include "support/Sanitizers.hpp"
#include "support/StalledHttpReader.hpp"
#include "support/StalledWebSocketClient.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WebSocketTestClient.hpp"
#include "support/ZipArchive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::kServerPort;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Files = std::map<std::string, std::string>;

const Headers kJson{{"Content-Type", "application/json"}};
constexpr const char* kOk = R"({"isSuccessful":true,"error":null})";

struct Row {
    std::string what;
    std::string target;
    std::string body;
    int status;
    std::string answer;
    std::set<std::string> changes{};  // store files (names under the storage root) the row may change
    Headers headers = kJson;
    std::string method = "POST";
};

// A kernel figure of the process in kB ("VmRSS", "VmHWM"), 0 when unreadable.
std::size_t statusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
    return 0;
}

// The paths in which two snapshots differ (added, removed or changed).
std::set<std::string> differences(const Files& before, const Files& after) {
    std::set<std::string> out;
    for (const auto& [path, content] : before) {
        const auto it = after.find(path);
        if (it == after.end() || it->second != content) out.insert(path);
    }
    for (const auto& [path, content] : after)
        if (!before.contains(path)) out.insert(path);
    return out;
}

std::string joined(const std::set<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item.substr(0, 80);
    return out;
}

// One request on a fresh connection: the header block as given, then a body
// of `length` bytes written piece by piece by `next`, never held whole here;
// the answer is read to the end. The server may answer and close before the
// body is through: the rest is then not sent.
HttpReply exchange(const std::string& head, std::size_t length,
                   const std::function<void(std::string& piece, std::size_t offset)>& next) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kServerPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("connect");
    }
    const auto sendAll = [fd](const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    };
    bool open = sendAll(head + "Content-Length: " + std::to_string(length) + "\r\n\r\n");
    std::string piece;
    for (std::size_t offset = 0; open && offset < length; offset += piece.size()) {
        next(piece, offset);
        open = sendAll(piece);
    }
    std::string raw;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const auto headerEnd = raw.find("\r\n\r\n");
    if (raw.size() < 12 || headerEnd == std::string::npos) throw std::runtime_error("no HTTP answer");
    HttpReply reply;
    reply.status = std::stoi(raw.substr(9, 3));
    reply.body = raw.substr(headerEnd + 4);
    return reply;
}

// The header block of a request; a Host among the headers replaces the one
// naming the loopback address.
std::string headerBlock(const std::string& method, const std::string& target, const Headers& headers) {
    std::string head = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n";
    bool host = false;
    for (const auto& [name, value] : headers) {
        head += name + ": " + value + "\r\n";
        host = host || name == "Host";
    }
    return host ? head : head + "Host: 127.0.0.1:8080\r\n";
}

HttpReply sendRequest(const std::string& method, const std::string& target, const std::string& body,
                      const Headers& headers) {
    return exchange(headerBlock(method, target, headers), body.size(),
                    [&](std::string& piece, std::size_t) { piece = body; });
}

HttpReply streamedPost(const std::string& target, std::size_t length,
                       const std::function<void(std::string& piece, std::size_t offset)>& next) {
    return exchange(headerBlock("POST", target, kJson), length, next);
}

// An effect submission, the key of the stored effect named so (empty when
// none is), and the saw's wave table through a stored effect at a value
// (without one for an empty key); a value not used before makes a new render.
HttpReply submitEffect(const std::string& code) {
    return sendRequest("POST", "/submitPlugin", codec::json::encode(api::SubmitPluginRequest{code}), kJson);
}

std::string effectKeyOf(const std::string& name) {
    const std::string tree = sendRequest("GET", "/serverTree", "", {}).body;
    std::smatch found;
    const std::regex entry("\"([0-9a-f-]{36})\":\\{[^{}]*\"displayName\":\"" + name + "\"");
    return std::regex_search(tree, found, entry) ? found[1].str() : std::string();
}

std::vector<std::vector<float>> sawThrough(const std::string& effectKey, float value = 1.0f) {
    const std::string saw = R"({"primitive":{"key":"Saw"})";
    const std::string node = effectKey.empty() ? saw + "}"
                                               : saw + R"(,"effects":[{"slideableKey":")" + effectKey +
                                                     R"(","values":[)" + std::to_string(value) + "]}]}";
    const HttpReply reply = sendRequest("POST", "/makeWaveTable", R"({"nodeDescription":)" + node + "}", kJson);
    const auto answer = codec::json::decode<api::MakeWaveTableResponse>(reply.body);
    return answer.waveTable ? answer.waveTable->waveTable : std::vector<std::vector<float>>{};
}

// The plugin host the server with this pid runs, 0 while it runs none.
pid_t pluginHostOf(pid_t server) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = testsupport::readFile(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent != server || state == 'Z') continue;
        const std::string command = testsupport::readFile(entry.path() / "cmdline");
        if (command.find("--vantro-plugin-host") != std::string::npos) return std::stoi(name);
    }
    return 0;
}

class HostileInput : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    std::optional<testsupport::RunningServer> server;
    int runs = 0;
    // The rows sent since the server started: the files before the first,
    // and the store files they may change.
    std::optional<Files> groupStart;
    std::set<std::string> groupAllowed;

    fs::path data() const { return tmp.path() / "data"; }
    fs::path storeRoot() const { return data() / "VantroEngine"; }
    fs::path output(int run) const { return tmp.path() / ("out" + std::to_string(run) + ".txt"); }
    fs::path errors(int run) const { return tmp.path() / ("err" + std::to_string(run) + ".txt"); }
    std::string printed(int run) const {
        return testsupport::readFile(output(run)) + testsupport::readFile(errors(run));
    }

    void SetUp() override {
        fs::create_directories(storeRoot());
        fs::create_directories(tmp.path() / "home");
    }

    void start() {
        ++runs;
        server.emplace(data().string(), output(runs),
                       testsupport::EnvOverrides{{"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()},
                                                 {"JACK_DEFAULT_SERVER", "vantro-test-none"},
                                                 {"JACK_NO_START_SERVER", "1"},
                                                 {"HOME", (tmp.path() / "home").string()}},
                       errors(runs));
        ASSERT_TRUE(server->waitUntilServing()) << printed(runs);
    }

    // Every file under the scratch data and home directories, by path, but
    // the log, which every request may extend, and the temporary files of
    // saves under way. Store files are taken whole; the unpacked client,
    // which only an upload may touch, by size, time and inode.
    Files files(bool withClient = true) const {
        Files out;
        std::error_code ec;
        const std::string client = "data/VantroEngine/vantro_client/";
        for (const fs::path& top : {data(), tmp.path() / "home"}) {
            for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->is_directory()) continue;
                const std::string key = fs::relative(it->path(), tmp.path()).string();
                if (key == "data/VantroEngine/vantro.log" || key.ends_with(".tmp")) continue;
                if (key.starts_with(client)) {
                    struct stat st {};
                    if (!withClient || ::lstat(it->path().c_str(), &st) != 0) continue;
                    out[key] = std::to_string(st.st_size) + " bytes, modified " + std::to_string(st.st_mtim.tv_sec) +
                               "." + std::to_string(st.st_mtim.tv_nsec) + ", inode " + std::to_string(st.st_ino);
                } else {
                    out[key] = it->is_regular_file() ? testsupport::readFile(it->path()) : "<not a file>";
                }
            }
        }
        return out;
    }

    std::set<std::string> storePaths(const std::set<std::string>& names) const {
        std::set<std::string> out;
        for (const auto& name : names) out.insert("data/VantroEngine/" + name);
        return out;
    }

    // A note goes on and off: the server still serves.
    void expectServing(const std::string& after) {
        try {
            const auto on = testsupport::postJson(kServerPort, "/midiNoteOn", R"({"note":60})");
            const auto off = testsupport::postJson(kServerPort, "/midiNoteOff", R"({"note":60})");
            EXPECT_EQ(on.status, 200) << "after " << after;
            EXPECT_EQ(off.status, 200) << "after " << after;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the server no longer answers after " << after << ": " << e.what()
                          << (server->running() ? "" : " (it has ended)");
        }
    }

    void expectOnly(const Files& before, const std::set<std::string>& allowed, const std::string& after) {
        std::set<std::string> unexpected;
        for (const auto& path : differences(before, files()))
            if (!allowed.contains(path)) unexpected.insert(path);
        EXPECT_TRUE(unexpected.empty()) << "changed after " << after << ": " << joined(unexpected);
    }

    // Sends each row; checks its answer, that the server serves on and that
    // no file changed but the store files of the rows so far. stop() checks
    // the same for the whole group once its saves are written.
    void run(const std::vector<Row>& rows) {
        if (!groupStart) groupStart = files();
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            const std::set<std::string> mine = storePaths(row.changes);
            groupAllowed.insert(mine.begin(), mine.end());
            const Files before = files();
            HttpReply reply;
            try {
                reply = sendRequest(row.method, row.target, row.body, row.headers);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "no answer: " << e.what();
            }
            EXPECT_EQ(reply.status, row.status);
            EXPECT_TRUE(reply.body == row.answer) << reply.body.substr(0, 300);
            expectServing(row.what);
            // Saves of earlier rows may land during this one.
            expectOnly(before, groupAllowed, row.what);
        }
    }

    // The server stops, and its exit writes every pending save: then no file
    // changed since the group's first row but the store files of its rows.
    // A server stopped already answers how it ended.
    void stop() {
        EXPECT_EQ(server->terminate() & 0x7f, 0) << "ended by a signal";
        if (groupStart) expectOnly(*groupStart, groupAllowed, "the group's saves");
        groupStart.reset();
        groupAllowed.clear();
    }

    // The server stops (if it runs) and starts again on the same root: no
    // store is unreadable, and none was rewritten or set aside by loading.
    void restartAndExpectEveryStoreLoads() {
        stop();
        const Files before = files(false);
        start();
        expectServing("the restart");
        const std::string text = printed(runs);
        EXPECT_EQ(text.find("unreadable"), std::string::npos) << text.substr(0, 2000);
        EXPECT_EQ(text.find("cannot read store file"), std::string::npos) << text.substr(0, 2000);
        const auto changed = differences(before, files(false));
        EXPECT_TRUE(changed.empty()) << "changed by the restart: " << joined(changed);
    }

    void TearDown() override {
        if (server) server->terminate();
    }
};

std::string replaced(std::string text, const std::string& id) {
    for (std::size_t at; (at = text.find('$')) != std::string::npos;) text.replace(at, 1, id);
    return text;
}

// Ids that are no file name, on every route kind that takes one: the
// collection and its cache, sequences, mixes, macros and plugins. Unknown ids
// are answered as unknown; the few operations that record an id record it
// in their one store file and never use it as a path.
TEST_F(HostileInput, IdsThatAreNoFileNameAreAnsweredAndNeverBecomePaths) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    // What must survive every row: a sequence and a collection member.
    ASSERT_EQ(testsupport::postJson(
                  kServerPort, "/addSequence",
                  R"({"sequence":{"name":"Keep","id":"keep-sequence","sequence":{"clockTime":0,"steps":[]}}})")
                  .body,
              kOk);
    ASSERT_EQ(testsupport::postJson(
                  kServerPort, "/setAsInstrument",
                  R"({"id":"keep-sampler","instrumentType":"SAMPLER","concreteInstrumentSpec":null,"voiceIndex":0})")
                  .body,
              kOk);
    // Written before the rows look at the files.
    stop();
    start();

    struct Id {
        std::string what;
        std::string json;  // inside a JSON string
        std::string url;   // percent-encoded
        std::string text;  // as the server shows it
    };
    const std::string longId(10'000, 'a');
    const std::vector<Id> ids = {
        {"a slash", "a/b", "a%2Fb", "a/b"},
        {"a parent step", "../x", "..%2Fx", "../x"},
        {"the parent", "..", "..", ".."},
        {"a NUL", "a\\u0000b", "a%00b", std::string("a\0b", 3)},
        {"10,000 characters", longId, longId, longId},
    };
    struct Route {
        std::string target;
        std::string body;  // "$" stands for the id
        std::string answer;
        std::set<std::string> changes{};
        // Where the id sits when the route bounds it (it stores the id, or its
        // large bodies are for samples only): refused over 255 bytes.
        std::string boundedAt{};
    };
    const std::vector<Route> routes = {
        // The collection and the instrument cache.
        {"/deleteCollectionItem", R"({"id":"$"})", kOk, {"collection"}},
        {"/placeCollectionItem", R"({"collectionId":"$","voiceIndex":0})",
         R"({"isSuccessful":false,"error":"NOT_FOUND"})"},
        {"/setAsInstrument",
         R"({"id":"$","instrumentType":"STANDARD","concreteInstrumentSpec":null,"voiceIndex":0})",
         R"({"isSuccessful":false,"error":"PROBLEM"})",
         {},
         "$.id"},
        // An unknown sampler id is recorded as an unknown member of the collection.
        {"/setAsInstrument",
         R"({"id":"$","instrumentType":"SAMPLER","concreteInstrumentSpec":null,"voiceIndex":0})",
         kOk,
         {"collection"},
         "$.id"},
        {"/playPreview", R"({"cacheId":"$","instrumentType":"SAMPLER"})", kOk},
        {"/getInstrumentAmplitude", R"({"cacheId":"$","instrumentType":"ONE_SHOT"})",
         R"({"isSuccessful":false,"amplitudes":[],"sampleCount":0,"error":"NOT_FOUND"})"},
        {"/trimInstrument", R"({"cacheId":"$","instrumentType":"SAMPLER","trimStart":0,"trimEnd":1})",
         R"({"isSuccessful":false,"error":"NOT_FOUND"})"},
        {"/remapOneShotNote", R"({"cacheId":"$","fromNote":60,"toNote":61})",
         R"({"isSuccessful":false,"error":"NOTE_NOT_FOUND"})"},
        // Sequences: one file holds them all, the ids only as keys.
        {"/playSequence", R"({"sequenceId":"$","voiceIndex":0})",
         R"({"isSuccessful":false,"error":"SEQUENCE_NOT_FOUND"})"},
        {"/setRest", R"({"sequenceId":"$","stepIndex":0,"ms":0})",
         R"({"isSuccessful":false,"error":"SEQUENCE_NOT_FOUND"})"},
        {"/deleteSequence", R"({"id":"$"})", kOk, {"sequences"}},
        {"/addSequence",
         R"({"sequence":{"name":"Odd","id":"$","sequence":{"clockTime":0,"steps":[]}}})",
         kOk,
         {"sequences"},
         "$.sequence.id"},
        // Mixes.
        {"/getMixAmplitudes", R"({"id":"$"})",
         R"({"isSuccessful":false,"amplitudes":[],"lengthInFrames":0,"error":"NOT_FOUND"})"},
        {"/sendMixToMixVoice",
         R"({"mixId":"$","concreteMixSpec":null,"slotIndex":0})",
         R"({"isSuccessful":false,"error":"MIX_NOT_FOUND"})",
         {},
         "$.mixId"},
        {"/deleteMix", R"({"id":"$"})", kOk, {"mix_voices"}},
        // Macros get an id of their own.
        {"/addTreeBuilderMacro",
         R"({"macro":{"id":"$","name":"Odd","node":{}}})",
         kOk,
         {"tree_builder_macros"},
         "$.macro.id"},
    };
    std::vector<Row> rows;
    for (const Id& id : ids) {
        for (const Route& route : routes) {
            const bool refused = !route.boundedAt.empty() && id.text.size() > 255;
            rows.push_back({route.target + " with " + id.what, route.target, replaced(route.body, id.json),
                            refused ? 400 : 200,
                            refused ? "An id holds at most 255 bytes, not " + std::to_string(id.text.size()) + " (at " +
                                          route.boundedAt + ")"
                                    : route.answer,
                            refused ? std::set<std::string>{} : route.changes});
        }
        for (const std::string kind : {"effect", "transformation"}) {
            const std::string shown = kind == "effect" ? "Effect" : "Transformation";
            rows.push_back({"a " + kind + " plugin with " + id.what,
                            "/editPlugin?pluginType=" + kind + "&pluginId=" + id.url,
                            "",
                            404,
                            shown + " '" + id.text + "' not found",
                            {},
                            {},
                            "GET"});
        }
    }
    run(rows);
    stop();

    // The ids recorded as keys stay keys; what was there is still there.
    const std::string sequences = testsupport::readFile(storeRoot() / "sequences");
    const std::string collection = testsupport::readFile(storeRoot() / "collection");
    EXPECT_NE(sequences.find("\"keep-sequence\""), std::string::npos);
    EXPECT_NE(collection.find("\"keep-sampler\""), std::string::npos);
    EXPECT_NE(sequences.find(R"("../x":)"), std::string::npos);
    EXPECT_NE(collection.find(R"("a\u0000b":)"), std::string::npos);
    restartAndExpectEveryStoreLoads();
}

// A cache id too long to be a file name is refused as a name before any file
// operation: nothing about it is remembered, so a stream of them leaves the
// resident memory where it was.
TEST_F(HostileInput, LongIdsLeaveNothingBehind) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    constexpr int kRequests = 30;
    constexpr std::size_t kIdBytes = 900'000;
    const auto send = [&](int i) {
        const std::string id = std::to_string(i) + std::string(kIdBytes, 'a');
        return testsupport::postJson(kServerPort, "/playPreview",
                                     R"({"cacheId":")" + id + R"(","instrumentType":"SAMPLER"})");
    };
    for (int i = 0; i < 10; ++i) ASSERT_EQ(send(i).body, kOk);  // warm-up
    const std::size_t before = statusKb(server->pid(), "VmRSS");
    for (int i = 10; i < 10 + kRequests; ++i) ASSERT_EQ(send(i).body, kOk);
    const std::size_t after = statusKb(server->pid(), "VmRSS");
    // Kept, the ids would take 27 MB.
    EXPECT_RESIDENT_LT(after, before + 12 * 1024) << before << " kB before, " << after << " kB after";
    const std::string err = testsupport::readFile(errors(runs));
    EXPECT_NE(err.find("the cache id is not a single file name"), std::string::npos);
    EXPECT_LT(err.size(), std::size_t{kRequests} * 1000) << "ids are printed whole";
    restartAndExpectEveryStoreLoads();
}

std::string nested(int levels, const std::string& open, const std::string& inner, const std::string& close) {
    std::string text;
    text.reserve(levels * (open.size() + close.size()) + inner.size());
    for (int i = 0; i < levels; ++i) text += open;
    text += inner;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

// Bodies that must be refused whole, and requests from places that must not
// reach the API: nothing runs, nothing is stored.
TEST_F(HostileInput, RefusedRequestsChangeNothing) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    const std::string noteOnAnswer = R"({"isSuccessful":false,"error":"AUDIO_DEVICE_ERROR"})";
    std::vector<Row> rows;

    // Notes: any 32-bit integer is a note; anything else does not decode.
    for (const std::string note : {"-1", "128", "2147483647", "-2147483648"})
        for (const std::string route : {"/midiNoteOn", "/midiNoteOff"})
            rows.push_back({route + " of note " + note, route, R"({"note":)" + note + "}", 200, noteOnAnswer});
    for (const std::string note : {"2147483648", "-2147483649", "60.5", "1e999"})
        rows.push_back({"/midiNoteOn of note " + note, "/midiNoteOn", R"({"note":)" + note + "}", 400, ""});

    // JSON nested 10,000 levels deep, where a value, a record and a diagram go.
    constexpr int kDeep = 10'000;
    rows.push_back(
        {"a note of nested arrays", "/midiNoteOn", R"({"note":)" + nested(kDeep, "[", "60", "]") + "}", 400, ""});
    rows.push_back({"nested objects", "/setControlMapping", nested(kDeep, R"({"config":)", "{}", "}"), 400, ""});
    rows.push_back({"a macro of nested nodes", "/addTreeBuilderMacro",
                    R"({"macro":{"id":"","name":"Deep","node":)" + nested(kDeep, R"({"children":[)", "{}", "]}") + "}}",
                    400, ""});
    rows.push_back(
        {"a diagram of nested nodes", "/addToCollection",
         R"({"diagram":{"id":"","name":"Deep","node":)" + nested(kDeep, R"({"children":[)", "{}", "]}") + "}}", 400,
         ""});

    // Non-finite numbers in every kind of float field: a float, a double, a
    // nullable float and double, a float list, a map of float lists, a pair,
    // a float in a nested record and a mix channel.
    struct FloatField {
        std::string what;
        std::string target;
        std::string body;  // "$" stands for the number
    };
    const std::string generator =
        R"({"configuration":{"voiceIndex":0,"meanDepth":4,"wobble":$,"womp":0.5,"attackMin":10.0,"attackMax":500.0,)"
        R"("decayMin":10.0,"decayMax":500.0,"sustainMin":0.0,"sustainMax":1.0,"releaseMin":10.0,"releaseMax":2000.0,)"
        R"("neverUse":{"transformations":[],"primitives":[],"effects":[]},)"
        R"("alwaysUse":{"transformations":[],"primitives":[],"effects":[]}}})";
    const std::vector<FloatField> fields = {
        {"a float", "/voicePan", R"({"voiceIndex":0,"pan":$})"},
        {"a double", "/addSamplerFromSample",
         R"({"samples":[0.0,0.5],"name":"x","sustainStartSec":$,"sustainEndSec":null,"sampleRate":48000})"},
        {"a nullable double", "/addSamplerFromSample",
         R"({"samples":[0.0,0.5],"name":"x","sustainStartSec":0.0,"sustainEndSec":$,"sampleRate":48000})"},
        {"a nullable float", "/voiceEffect", R"({"voiceIndex":0,"flange":$})"},
        {"a float list", "/addSamplerFromSample",
         R"({"samples":[0.0,$],"name":"x","sustainStartSec":0.0,"sustainEndSec":null,"sampleRate":48000})"},
        {"a map of float lists", "/addOneShotInstrumentFromMap",
         R"({"sampleMap":{"60":[0.0,$]},"sampleRates":[48000],"name":"x"})"},
        {"a pair", "/makePrimitiveFromAmplitudeGraph", R"({"name":"g","amplitudeGraph":[{"first":0.0,"second":$}]})"},
        {"a nested record", "/setGeneratorConfig", generator},
        {"a mix channel", "/sendMixToMixVoice",
         R"({"mixId":null,"concreteMixSpec":{"left":[0.0,$],"right":[0.0]},"slotIndex":0})"},
    };
    for (const FloatField& field : fields)
        for (const std::string number :
             {"NaN", "Infinity", "-Infinity", "1e999", "-1e999", R"("NaN")", R"("-Infinity")", R"("1e999")"})
            rows.push_back({field.what + " of " + number, field.target, replaced(field.body, number), 400, ""});

    // Pages of other sites and names this machine does not answer to; a peer
    // or a tool names no Origin and passes.
    const Headers evilOrigin{{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}};
    const Headers foreignHost{{"Host", "evil.example:8080"}};
    const Headers upgrade{{"Connection", "Upgrade"},
                          {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    Headers evilUpgrade = upgrade;
    evilUpgrade.emplace_back("Origin", "http://evil.example");
    rows.push_back({"a note from another site", "/midiNoteOn", R"({"note":60})", 403, "", {}, evilOrigin});
    rows.push_back({"a deletion from another site", "/deleteSequence", R"({"id":"keep"})", 403, "", {}, evilOrigin});
    rows.push_back({"an Origin of null",
                    "/midiNoteOn",
                    R"({"note":60})",
                    403,
                    "",
                    {},
                    {{"Content-Type", "application/json"}, {"Origin", "null"}}});
    rows.push_back({"the state tree under a foreign name", "/serverTree", "", 403, "", {}, foreignHost, "GET"});
    rows.push_back({"a foreign name and its own Origin",
                    "/serverTree",
                    "",
                    403,
                    "",
                    {},
                    {{"Host", "evil.example:8080"}, {"Origin", "http://evil.example:8080"}},
                    "GET"});
    rows.push_back({"a state channel for another site", "/ws", "", 403, "", {}, evilUpgrade, "GET"});
    rows.push_back({"two names", "/", "", 400, "", {}, {{"Host", "127.0.0.1:8080"}, {"Host", "evil.example"}}, "GET"});
    rows.push_back({"an upload from another site",
                    "/uploadClient",
                    testsupport::makeZip({{"index.html", "replaced"}}),
                    403,
                    "",
                    {},
                    {{"Content-Type", "application/zip"}, {"Origin", "http://evil.example"}}});

    // An archive entry outside its folder: the whole upload is refused.
    rows.push_back({"an upload leading out of its folder",
                    "/uploadClient",
                    testsupport::makeZip({{"index.html", "replaced"}, {"../escaped.txt", "escaped"}}),
                    500,
                    "Upload failed: refused archive entry \"../escaped.txt\": an absolute name, a \"..\" segment or a "
                    "control character",
                    {},
                    {{"Content-Type", "application/zip"}}});

    run(rows);
    restartAndExpectEveryStoreLoads();
}

// Plugins that never end, recurse without end, allocate without end or
// redefine what the engine gives them: each submission is answered, and the
// next plugin is probed as if none of them had run.
TEST_F(HostileInput, PluginsThatRunAwayAreStoppedAndLeaveTheEngineAsItWas) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    const std::string runtimeError = R"({"isSuccessful":false,"error":"RUNTIME_ERROR"})";
    const std::string compilationError = R"({"isSuccessful":false,"error":"COMPILATION_ERROR"})";
    struct Plugin {
        std::string what;
        std::string code;            // inside a JSON string
        std::string effect;          // the answer to its submission as an effect
        std::string transformation;  // and as a transformation
    };
    const std::vector<Plugin> plugins = {
        {"a loop", "for(;;){}", runtimeError, runtimeError},
        {"a loop in its name", "function getEffectName(){for(;;){}} function getTransformationName(){for(;;){}}",
         runtimeError, runtimeError},
        {"endless recursion", "function r(n){return r(n+1)+1} r(0);", runtimeError, runtimeError},
        {"endless recursion in its name",
         "function getEffectName(){function r(){return r()+1} return r()} "
         "function getTransformationName(){function r(){return r()+1} return r()}",
         runtimeError, runtimeError},
        {"a string doubled without end", "var s='x'; for(;;) s+=s;", runtimeError, runtimeError},
        {"buffers allocated without end", "var a=[]; for(;;) a.push(new Float64Array(1e6));", runtimeError,
         runtimeError},
        {"the API declared again", "const PI=2; let clamp=1;", compilationError, compilationError},
        {"the API and the built-ins replaced",
         "random=null; clamp=0; lerp=undefined; fft=null; __ef=null; __efBuf=null; __outArr=null; __outBuf=null; "
         "__in0=null; String=null; Array.from=null; Object.prototype.toString=function(){for(;;){}};",
         kOk, kOk},
    };
    std::vector<Row> rows;
    for (const Plugin& plugin : plugins) {
        rows.push_back({"an effect: " + plugin.what,
                        "/submitPlugin",
                        R"({"code":")" + plugin.code + R"("})",
                        200,
                        plugin.effect,
                        {"user_effects"}});
        rows.push_back({"a transformation: " + plugin.what,
                        "/submitTransformationPlugin",
                        R"({"code":")" + plugin.code + R"("})",
                        200,
                        plugin.transformation,
                        {"user_transformations"}});
    }
    rows.push_back({"a well-formed effect after them",
                    "/submitPlugin",
                    R"({"code":"function getEffectName(){return 'Well formed'} )"
                    R"(function listEffectParameterNames(){return ['depth']} )"
                    R"(function listEffectDefaultValues(){return [0.5]} function listEffectMinValues(){return [0]} )"
                    R"(function listEffectMaxValues(){return [1]} function applyParametersToFrame(f,p){return f}"})",
                    200,
                    kOk,
                    {"user_effects"}});
    run(rows);
    stop();
    const std::string effects = testsupport::readFile(storeRoot() / "user_effects");
    EXPECT_NE(effects.find(R"("displayName":"Well formed","componentNames":["depth"],"defaultValues":[0.5],)"
                           R"("minValues":[0.0],"maxValues":[1.0])"),
              std::string::npos)
        << effects.substr(0, 2000);
    restartAndExpectEveryStoreLoads();
}

// Plugins that tamper with what other plugins use: the built-ins, the array
// iterator the probes list through, the API globals and globals another
// plugin reads, also from a submission that is refused. After each, a new
// well-formed plugin is stored and renders as it should, and so does the one
// stored before them.
TEST_F(HostileInput, APluginsTamperingReachesNoOtherPlugin) {
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    const std::string runtimeError = R"({"isSuccessful":false,"error":"RUNTIME_ERROR"})";
    // |x| through every tampered name: a tampered one gives silence, -1, the
    // saw itself or a failure (the fallback).
    const auto wellFormed = [](const std::string& name, const std::string& extra) {
        return "var level = typeof level === 'number' ? level : 1;" + extra + "function getEffectName() { return '" +
               name +
               "'; }"
               "function listEffectParameterNames() { return ['depth']; }"
               "function applyParametersToFrame(f, p) {"
               "  const [scale] = p; const out = new Float32Array(4096);"
               "  for (let i = 0; i < 4096; i++) out[i] = Math.max(lerp(0, Math.abs(f[i]), scale) * level, -1);"
               "  return out;"
               "}";
    };
    auto rectified = sawThrough("");
    ASSERT_FALSE(rectified.empty());
    for (auto& frame : rectified)
        for (float& x : frame) x = std::abs(x);

    ASSERT_EQ(submitEffect(wellFormed("Stored", "")).body, kOk);
    const std::string storedKey = effectKeyOf("Stored");
    ASSERT_FALSE(storedKey.empty());
    ASSERT_EQ(sawThrough(storedKey), rectified);

    struct Tamper {
        std::string what;
        std::string code;
        std::string answer;
    };
    const std::vector<Tamper> tampers = {
        {"Math.abs silenced", "Math.abs = () => 0; function applyParametersToFrame(f) { return f; }", kOk},
        // Its own probe lists through the broken iterator: refused itself.
        {"the array iterator broken",
         "Array.prototype[Symbol.iterator] = function () { throw new Error('tampered'); };", runtimeError},
        {"an API global and a global another plugin reads",
         "lerp = function () { return 0; }; var level = 0; function applyParametersToFrame(f) { return f; }", kOk},
        {"a refused submission", "Math.max = () => -1; throw new Error('refused');", runtimeError},
    };
    int row = 0;
    for (const Tamper& tamper : tampers) {
        SCOPED_TRACE(tamper.what);
        const std::string tamperName = "Tamper" + std::to_string(++row);
        EXPECT_EQ(submitEffect("function getEffectName() { return '" + tamperName + "'; }" + tamper.code).body,
                  tamper.answer);
        // A stored one runs its frames too.
        if (tamper.answer == kOk) sawThrough(effectKeyOf(tamperName));

        const std::string name = "Fresh" + std::to_string(row);
        EXPECT_EQ(submitEffect(wellFormed(name, "/* after " + tamper.what + " */")).body, kOk);
        const std::string freshKey = effectKeyOf(name);
        EXPECT_FALSE(freshKey.empty());
        EXPECT_EQ(sawThrough(freshKey), rectified);
        EXPECT_EQ(sawThrough(storedKey), rectified);
        expectServing(tamper.what);
    }
    stop();
}

// Stored plugins that each keep a big buffer, more than the heap bound holds
// together: none is refused, each renders, and a small plugin then too.
TEST_F(HostileInput, ManyBigPluginsNeverCrowdOutAWellFormedOne) {
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    // Each gives the saw negated while it holds its buffer: the fallback
    // would keep the saw, a lost buffer give silence.
    auto negated = sawThrough("");
    ASSERT_FALSE(negated.empty());
    for (auto& frame : negated)
        for (float& x : frame) x = -x;
    std::vector<std::string> keys;
    for (int index = 1; index <= 24; ++index) {
        SCOPED_TRACE(index);
        const std::string name = "Big" + std::to_string(index);
        const std::string kept = "kept" + std::to_string(index);
        EXPECT_EQ(submitEffect("var " + kept +
                               " = new Float32Array(10 << 20).fill(1);"
                               "function getEffectName() { return '" +
                               name +
                               "'; }"
                               "function applyParametersToFrame(f) { return f.map(x => " +
                               kept + "[7] > 0 ? -x : 0); }")
                      .body,
                  kOk);
        keys.push_back(effectKeyOf(name));
        EXPECT_EQ(sawThrough(keys.back()), negated);
    }
    EXPECT_EQ(submitEffect("function getEffectName() { return 'Small'; }"
                           "function applyParametersToFrame(f) { return f.map(x => -x); }")
                  .body,
              kOk);
    EXPECT_EQ(sawThrough(effectKeyOf("Small")), negated);
    EXPECT_EQ(sawThrough(keys.front()), negated);
    const std::string text = printed(runs);
    EXPECT_EQ(text.find("heap limit exceeded"), std::string::npos) << text.substr(0, 2000);
    stop();
}

// The plugins' helper process is killed or stopped between calls: the server
// never goes with it, and the next render or submission does not notice. A
// helper found ended or stopped before a call, or ending or stopping under
// it, is replaced and the call goes to the new one.
TEST_F(HostileInput, APluginHostThatEndsOrHangsNeverTakesTheServerWithIt) {
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    const auto plain = sawThrough("");
    ASSERT_FALSE(plain.empty());
    auto negated = plain;
    for (auto& frame : negated)
        for (float& x : frame) x = -x;
    const std::string negate =
        "function getEffectName() { return 'Negate'; }"
        "function applyParametersToFrame(f) { return f.map(x => -x); }";
    ASSERT_EQ(submitEffect(negate).body, kOk);
    const std::string key = effectKeyOf("Negate");
    ASSERT_EQ(sawThrough(key), negated);

    // The server's helper; never 0, which kill() would take for our group.
    const auto helper = [&] {
        const pid_t found = pluginHostOf(server->pid());
        if (found == 0) throw std::runtime_error("no plugin host");
        return found;
    };
    // Killed between calls: the next render does not notice.
    pid_t host = helper();
    ::kill(host, SIGKILL);
    while (!testsupport::processEnded(host)) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sawThrough(key, 0.5f), negated);
    expectServing("a plugin host killed between calls");

    // Killed a moment before the render, still on its way out.
    host = helper();
    ::kill(host, SIGKILL);
    EXPECT_EQ(sawThrough(key, 0.75f), negated);
    EXPECT_NE(helper(), host);
    expectServing("a plugin host killed just before a render");

    // Stopped between calls: the render has the plugin, from a new helper.
    const auto stopped = [](pid_t pid) {
        ::kill(pid, SIGSTOP);
        while (!testsupport::processStopped(pid)) std::this_thread::sleep_for(10ms);
    };
    host = helper();
    stopped(host);
    EXPECT_EQ(sawThrough(key, 0.25f), negated);
    EXPECT_NE(helper(), host);
    // And so is a submission, killed or stopped before it.
    const std::string other =
        "function getEffectName() { return 'Other'; }"
        "function applyParametersToFrame(f) { return f; }";
    stopped(helper());
    EXPECT_EQ(submitEffect(other).body, kOk);
    host = helper();
    ::kill(host, SIGKILL);
    while (!testsupport::processEnded(host)) std::this_thread::sleep_for(10ms);
    const std::string third =
        "function getEffectName() { return 'Third'; }"
        "function applyParametersToFrame(f) { return f; }";
    EXPECT_EQ(submitEffect(third).body, kOk);
    expectServing("a plugin host stopped between calls");
    const std::string text = printed(runs);
    EXPECT_EQ(text.find("FALLBACK"), std::string::npos) << text.substr(0, 2000);
    EXPECT_EQ(text.find("it starts again with the next call"), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("[PluginHost] the plugin host was found stopped"), std::string::npos) << text.substr(0, 2000);
    stop();
}

// A peer that takes the connection and never says a word, as the peer to
// subscribe to and as the stored master: the server starts and serves all
// along, and the subscription gives up with its line.
TEST_F(HostileInput, APeerThatNeverAnswersHoldsNothingUp) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    testsupport::SilentServer silent;
    const std::string address = "http://127.0.0.1:" + std::to_string(silent.port());
    testsupport::writeFile(storeRoot() / "control_mapping",
                           R"({"mappings":[],"peers":[],"masterAddress":")" + address + R"("})");
    start();
    run({{"a silent peer",
          "/setControlMapping",
          R"({"config":{"peers":[{"address":")" + address + R"(","name":"Silent"}]}})",
          200,
          kOk,
          {"control_mapping"}}});
    const std::string failed = "[PEER] subscribeToPeerHost FAILED for " + address + ": ";
    std::string out;
    for (int i = 0; i < 300 && out.find(failed) == std::string::npos; ++i) {
        expectServing("the subscription began");
        std::this_thread::sleep_for(100ms);
        out = testsupport::readFile(output(runs));
    }
    const auto at = out.find(failed);
    ASSERT_NE(at, std::string::npos) << out.substr(0, 3000);
    EXPECT_NE(out.substr(at, out.find('\n', at) - at).find("timed out"), std::string::npos) << out.substr(at, 300);
    EXPECT_GE(silent.accepted(), 1);
    restartAndExpectEveryStoreLoads();
}

// 200 MiB of small numbers, streamed: a route that takes small bodies refuses
// it from its header; one that takes samples reads it, finds far more samples
// than a table holds and refuses it, with the process staying under 1 GiB
// resident (the body, its numbers as floats, and the rest of the process).
TEST_F(HostileInput, A200MiBBodyIsAnsweredWithinAStatedMemoryBound) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    constexpr std::size_t kBody = 200u << 20;
    constexpr std::size_t kBoundKb = 1u << 20;  // 1 GiB
    const std::string head = R"({"samples":[)";
    const std::string tail = R"(0],"name":"Big","sustainStartSec":0.0,"sustainEndSec":null,"sampleRate":48000})";
    const std::size_t numbers = (kBody - head.size() - tail.size()) / 2;
    ASSERT_EQ(head.size() + 2 * numbers + tail.size(), kBody);
    const auto body = [&](std::string& piece, std::size_t offset) {
        piece.clear();
        if (offset == 0) piece = head;
        const std::size_t end = head.size() + 2 * numbers;
        if (offset < end) {
            std::size_t count = std::min<std::size_t>((end - std::max(offset, head.size())) / 2, 1u << 19);
            piece.reserve(piece.size() + 2 * count);
            for (; count > 0; --count) piece += "0,";
        }
        if (offset + piece.size() == end) piece += tail;
    };
    const Files before = files();

    const HttpReply small = streamedPost("/midiNoteOn", kBody, body);
    EXPECT_EQ(small.status, 413);
    EXPECT_EQ(small.body, "");
    expectServing("the body sent to a route of small bodies");

    const HttpReply large = streamedPost("/addSamplerFromSample", kBody, body);
    EXPECT_EQ(large.status, 500);
    EXPECT_EQ(large.body, "");
    expectServing("the body sent to a route of samples");
    const std::size_t peakKb = statusKb(server->pid(), "VmHWM");
    EXPECT_GT(peakKb, 0u);
    EXPECT_LT(peakKb, kBoundKb) << "peak resident memory " << peakKb << " kB";
    EXPECT_NE(testsupport::readFile(errors(runs))
                  .find("/addSamplerFromSample: A sample table holds at most 16777216 samples, not " +
                        std::to_string(numbers + 1)),
              std::string::npos);
    stop();
    expectOnly(before, {}, "the 200 MiB bodies");
    restartAndExpectEveryStoreLoads();
}

// Bodies whose end cannot be known, and GET and HEAD requests that pages of
// other sites can make a browser send without Origin: refused from the
// header block, nothing runs, nothing is stored.
TEST_F(HostileInput, BodiesOfUnknownLengthAndRequestsOfOtherSitesAreRefused) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    std::vector<Row> rows;
    for (const std::string coding : {"gzip", "chunked, gzip", "identity"})
        rows.push_back({"a body under " + coding,
                        "/addSequence",
                        R"({"sequence":{"name":"Coded","id":"coded","sequence":{"clockTime":0,"steps":[]}}})",
                        400,
                        "",
                        {},
                        {{"Content-Type", "application/json"}, {"Transfer-Encoding", coding}}});
    const Headers crossSite{{"Sec-Fetch-Site", "cross-site"}};
    // What a page on another port of this machine sends for an image with referrerpolicy=no-referrer.
    const Headers sameSite{{"Sec-Fetch-Site", "same-site"}};
    const Headers otherReferer{{"Referer", "http://evil.example/page.html"}};
    const Headers otherPort{{"Referer", "http://127.0.0.1:9090/"}};
    for (const std::string target : {"/createSequence", "/startInputLearn", "/captureSampleSustainStart"}) {
        rows.push_back({"GET " + target + " from another site", target, "", 403, "", {}, crossSite, "GET"});
        rows.push_back({"HEAD " + target + " from another site", target, "", 403, "", {}, crossSite, "HEAD"});
        rows.push_back(
            {"GET " + target + " from another port, without Referer", target, "", 403, "", {}, sameSite, "GET"});
        rows.push_back({"GET " + target + " from a page elsewhere", target, "", 403, "", {}, otherReferer, "GET"});
        rows.push_back({"GET " + target + " from a page on another port", target, "", 403, "", {}, otherPort, "GET"});
    }
    rows.push_back({"a note from another site",
                    "/midiNoteOn",
                    R"({"note":60})",
                    403,
                    "",
                    {},
                    {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}});
    run(rows);
    restartAndExpectEveryStoreLoads();
}

// 400 readers of the largest script of the client that never read, with
// small receive windows, and stalled readers of the largest answers the
// wave table preview gives: the server stays within a stated resident
// memory, refusing the previews that would pass its bound with 503, while
// the script, sent from the executable's own copy, goes to every reader,
// and a normal client is served all along.
TEST_F(HostileInput, StalledReadersOfLargeAnswersHoldABoundedAmountOfMemory) {
    // Its bound is on resident memory, and a sanitizer's pace keeps the
    // largest answers past the readers' patience.
    SKIP_WHERE_RESIDENT_MEMORY_IS_NOT_OURS();
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    constexpr int kScriptReaders = 400;
    constexpr std::size_t kBoundKb = 640u << 10;  // the 256 MiB of unsent answers and the rest of the process
    const std::string script = "/monaco/vs/language/typescript/tsWorker.js";
    const std::string scriptRequest = "GET " + script + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
    // An envelope of 40,000 ms stages: some 350 MB of JSON.
    const std::string longEnvelope =
        R"({"nodeDescription":{"primitive":{"key":"Saw"},"effects":[{"slideableKey":"SlideableGain","values":[1.0],)"
        R"("slidesKey":"Envelope","targetValues":[0.0],)"
        R"("envelope":{"attack":40000,"decay":40000,"sustain":0.5,"release":40000}}]}})";
    // And of 2,000 ms stages: some 18 MB, which fits.
    std::string shortEnvelope = longEnvelope;
    for (std::size_t at; (at = shortEnvelope.find("40000")) != std::string::npos;) shortEnvelope.replace(at, 5, "2000");
    const auto post = [](const std::string& body) {
        return "POST /makeWaveTable HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };

    std::vector<std::unique_ptr<testsupport::StalledHttpReader>> readers;
    std::map<std::string, std::map<int, int>> statuses;  // by what was asked for
    // A long preview takes its time to render on a busy machine: it is given a minute.
    const auto stall = [&](const std::string& what, const std::string& request) {
        readers.push_back(std::make_unique<testsupport::StalledHttpReader>(kServerPort, request));
        ++statuses[what][readers.back()->status(what == "long" ? 60s : 20s)];
    };
    for (int i = 0; i < 3; ++i) stall("short", post(shortEnvelope));
    for (int i = 0; i < 3; ++i) stall("long", post(longEnvelope));
    for (int i = 0; i < kScriptReaders; ++i) {
        stall("script", scriptRequest);
        if (i % 100 == 0) expectServing("stalled readers of the script");
    }
    for (int i = 0; i < 3; ++i) stall("long", post(longEnvelope));
    expectServing("every stalled reader");
    const std::size_t rssKb = statusKb(server->pid(), "VmRSS");
    EXPECT_GT(rssKb, 0u);
    EXPECT_LT(rssKb, kBoundKb) << "resident memory " << rssKb << " kB";
    // The short previews and every script went. A long preview, larger than one connection's
    // share, is refused while another large answer waits; one may go once the short ones'
    // readers have been closed for taking nothing, and then holds the others off in turn.
    EXPECT_EQ(statuses["short"][200], 3);
    EXPECT_EQ(statuses["script"][200], kScriptReaders);
    EXPECT_GE(statuses["long"][503], 1);
    EXPECT_EQ(statuses["long"][200] + statuses["long"][503], 6);
    EXPECT_NE(testsupport::readFile(errors(runs)).find("bytes would take the bytes of answers waiting"),
              std::string::npos);
    readers.clear();
    expectServing("the readers left");
    restartAndExpectEveryStoreLoads();
}

// The attack on the answers' bound: one stalled reader of a 350 MB preview.
// It counts as one connection's share, so a second client's preview of 18 MB
// still goes, and the page's own files go whatever waits: they are sent from
// the executable's copy of the client and count against nothing.
TEST_F(HostileInput, ThePagesOwnFilesGoWhileAStalledReaderHoldsALargeAnswer) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    const std::string longEnvelope =
        R"({"nodeDescription":{"primitive":{"key":"Saw"},"effects":[{"slideableKey":"SlideableGain","values":[1.0],)"
        R"("slidesKey":"Envelope","targetValues":[0.0],)"
        R"("envelope":{"attack":40000,"decay":40000,"sustain":0.5,"release":40000}}]}})";
    std::string shortEnvelope = longEnvelope;
    for (std::size_t at; (at = shortEnvelope.find("40000")) != std::string::npos;) shortEnvelope.replace(at, 5, "2000");
    testsupport::StalledHttpReader stalled(
        kServerPort,
        "POST /makeWaveTable HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
            std::to_string(longEnvelope.size()) + "\r\n\r\n" + longEnvelope);
    ASSERT_EQ(stalled.status(60s), 200);

    const fs::path client = storeRoot() / "vantro_client";
    for (const std::string file :
         {"app.js", "plugin-editor.js", "monaco/vs/loader.js", "monaco/vs/editor/editor.main.js", "index.html"}) {
        SCOPED_TRACE(file);
        const HttpReply reply = sendRequest("GET", file == "index.html" ? "/" : "/" + file, "", {});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.size(), fs::file_size(client / file));
    }
    const HttpReply preview = sendRequest("POST", "/makeWaveTable", shortEnvelope, kJson);
    EXPECT_EQ(preview.status, 200) << preview.body.substr(0, 300);
    EXPECT_GT(preview.body.size(), 1u << 20);
    expectServing("a stalled reader of a large answer");
}

// Eight bodies of 200 MB to the route that takes samples, each to be sent
// but for its last two bytes and then held: the first is taken in, the
// others are refused before they are read (one address's share of the bodies
// in flight), so the peak resident memory grows by one body, not eight. The
// one held is cut once it brings too little for too long, and a body that
// comes at the rate of a normal upload is taken again.
TEST_F(HostileInput, BodiesHeldBackShareABoundAndAreCut) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    constexpr std::size_t kBody = 200'000'000;
    constexpr std::size_t kBodiesBoundKb = 512u << 10;  // the bodies in flight over all addresses
    const std::string head =
        "POST /addSamplerFromSample HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
        "Content-Type: application/json\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(kBody) + "\r\n\r\n";
    const std::size_t peakBeforeKb = statusKb(server->pid(), "VmHWM");
    const std::string piece(1u << 20, ' ');
    std::vector<std::unique_ptr<testsupport::RawHttpClient>> held;
    std::map<int, int> statuses;
    std::string refusal;
    for (int i = 0; i < 8; ++i) {
        auto client = std::make_unique<testsupport::RawHttpClient>(kServerPort);
        ASSERT_TRUE(client->send(head));
        const std::string answer = client->answer();
        const int status = testsupport::RawHttpClient::statusOf(answer);
        ++statuses[status];
        if (status != 100) {
            refusal = answer;
            continue;
        }
        for (std::size_t sent = 0; sent + 2 < kBody; sent += piece.size())
            ASSERT_TRUE(client->send(std::string_view(piece).substr(0, std::min(piece.size(), kBody - 2 - sent))));
        held.push_back(std::move(client));
    }
    EXPECT_EQ(statuses[100], 1);
    EXPECT_EQ(statuses[503], 7);
    EXPECT_NE(refusal.find("Retry-After: 5"), std::string::npos) << refusal.substr(0, 600);
    EXPECT_NE(refusal.find("one address's share"), std::string::npos) << refusal.substr(0, 600);
    const std::size_t peakKb = statusKb(server->pid(), "VmHWM");
    EXPECT_LT(peakKb - peakBeforeKb, kBodiesBoundKb)
        << "peak resident memory grew by " << peakKb - peakBeforeKb << " kB";
    expectServing("a body held back");

    // Nothing more comes: it is cut within the minimum rate's window (a minute is patience).
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held.front()->ended(60s));
    // The socket is shut as the window ends, the line saying why comes just after.
    const auto saysWhy = [&] {
        return testsupport::readFile(errors(runs)).find("bytes a second over") != std::string::npos;
    };
    for (int i = 0; i < 200 && !saysWhy(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(saysWhy());
    held.clear();
    testsupport::RawHttpClient next(kServerPort);
    ASSERT_TRUE(next.send(head));
    EXPECT_EQ(testsupport::RawHttpClient::statusOf(next.answer()), 100);
}

// A crowd of 5,000 idle connections against a server started with a soft
// descriptor limit of 1,024: a probe on loopback is answered and a store
// change made meanwhile is saved. With the hard limit at 1,024 as well, the
// connections that have waited longest make room for new ones.
TEST_F(HostileInput, ACrowdOfIdleConnectionsLocksNobodyOut) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    constexpr int kCrowd = 5000;
    // This process holds the crowd: its own soft limit goes up to the hard one.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_max, rlim_t{kCrowd + 100}) << "the hard descriptor limit is too low for the crowd";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    const std::string limitPrefix = "--nofile=1024:";
    for (const std::string& hard : {std::string(), std::string("1024")}) {
        SCOPED_TRACE("hard limit " + (hard.empty() ? std::to_string(own.rlim_max) : hard));
        // prlimit sets the limits in the child, then runs the server in its place.
        testsupport::ChildProcess child(
            {"prlimit", limitPrefix + hard, VANTRO_SERVER_EXECUTABLE},
            testsupport::ChildOptions{{{"XDG_DATA_HOME", data().string()},
                                       {"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()},
                                       {"JACK_DEFAULT_SERVER", "vantro-test-none"},
                                       {"JACK_NO_START_SERVER", "1"},
                                       {"HOME", (tmp.path() / "home").string()}},
                                      output(++runs),
                                      errors(runs)});
        ASSERT_TRUE(child.waitUntilServing()) << printed(runs);

        std::vector<int> crowd;
        crowd.reserve(kCrowd);
        for (int i = 0; i < kCrowd; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(kServerPort);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_GE(fd, 0);
            crowd.push_back(fd);
            ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << i;
        }
        const std::string id = "crowd-" + std::to_string(runs);
        try {
            EXPECT_EQ(testsupport::httpRequest(kServerPort, "GET", "/serverTree").status, 200);
            EXPECT_EQ(testsupport::postJson(
                          kServerPort, "/addSequence",
                          R"({"sequence":{"name":"Crowd","id":")" + id + R"(","sequence":{"clockTime":0,"steps":[]}}})")
                          .body,
                      kOk);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no answer amid the crowd: " << e.what();
        }
        // Saved after its delay, with the crowd still there.
        const fs::path sequences = storeRoot() / "sequences";
        for (int i = 0; i < 600 && testsupport::readFile(sequences).find(id) == std::string::npos; ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_NE(testsupport::readFile(sequences).find(id), std::string::npos) << printed(runs).substr(0, 3000);
        EXPECT_EQ(printed(runs).find("Too many open files"), std::string::npos) << printed(runs).substr(0, 3000);
        for (const int fd : crowd) ::close(fd);
        EXPECT_EQ(child.terminate() & 0x7f, 0) << "ended by a signal";
    }
}

// A stored tree over 64 MiB (70 sequences of 1 MiB, as stored files before
// the start): every fresh "/ws" client gets it whole as its first frame, also
// after a restart, and a mute is answered while the tree is going out to a
// client that has stopped reading.
TEST_F(HostileInput, AStateTreeOver64MiBIsEveryClientsFirstFrameAndHoldsNoRequestUp) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    constexpr int kSequences = 70;
    constexpr std::size_t kSequenceBytes = 1u << 20;
    constexpr std::size_t kFrameLimit = 256u << 20;
    constexpr auto kPatience = std::chrono::minutes(2);  // liveness only
    {
        const std::string step = R"({"startTime":0,"children":[{"midiNote":60,"durationMs":100}],"restMs":0})";
        std::string steps;
        while (steps.size() < kSequenceBytes) steps += (steps.empty() ? "" : ",") + step;
        std::ofstream out(storeRoot() / "sequences", std::ios::binary);
        out << '{';
        for (int k = 0; k < kSequences; ++k) {
            const std::string id = "big-" + std::to_string(k);
            out << (k ? "," : "") << '"' << id << R"(":{"name":"Big )" << k << R"(","id":")" << id
                << R"(","sequence":{"clockTime":0,"steps":[)" << steps << "]}}";
        }
        out << '}';
    }
    const auto expectWholeTreeFirst = [&](const std::string& after) {
        testsupport::ChannelReader client(kServerPort, "/ws", kFrameLimit);
        ASSERT_TRUE(testsupport::waitUntil([&] { return client.frameCount() == 1; }, kPatience)) << after;
        const std::string first = client.lastFrame();
        EXPECT_GT(first.size(), std::size_t{kSequences} << 20) << after;
        EXPECT_TRUE(first.starts_with(R"({"collection":)")) << after;
        EXPECT_NE(first.find(R"("big-69":{"name":"Big 69")"), std::string::npos) << after;
        EXPECT_TRUE(first.ends_with("]}")) << after;
    };
    start();
    expectWholeTreeFirst("the start");

    // The stalled client's tree stays in flight while the mutes are answered,
    // and the one that reads gets their tree.
    testsupport::StalledWebSocketClient stalled(kServerPort, "/ws");
    testsupport::ChannelReader reader(kServerPort, "/ws", kFrameLimit);
    ASSERT_TRUE(testsupport::waitUntil([&] { return reader.frameCount() >= 1; }, kPatience));
    for (const std::string voice : {"3", "4"}) {
        const auto reply = testsupport::postJson(kServerPort, "/toggleMute", R"({"voiceIndex":)" + voice + "}");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, kOk);
    }
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return reader.lastFrameHas(R"("voiceIndex":3,"voiceState":"ACTIVE")") &&
                   reader.lastFrameHas(R"("voiceIndex":4,"voiceState":"ACTIVE")");
        },
        kPatience));
    expectServing("the mutes");
    stalled.kill();

    restartAndExpectEveryStoreLoads();
    expectWholeTreeFirst("the restart");
}

// Names and ids a request would store are bounded far below the body limits:
// a longer one is refused with its reason and nothing is stored or pushed.
// The large-body routes take large bodies for their samples only.
TEST_F(HostileInput, NamesAndIdsOverTheirBoundsAreRefusedAndNothingIsStored) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    const std::string name(1025, 'n');
    const std::string huge(40u << 20, 'n');  // through a route of large bodies
    const std::string id(256, 'i');
    const std::string node = R"({"children":[],"transformation":null,"primitive":{"key":"Saw"},"effects":[]})";
    const auto refused = [](const std::string& what, std::size_t size, const std::string& at) {
        return (what == "id" ? std::string("An id holds at most 255")
                             : std::string("A stored text holds at most 1024")) +
               " bytes, not " + std::to_string(size) + " (at " + at + ")";
    };
    const auto standard = [&](const std::string& diagramId, const std::string& diagramName) {
        return R"({"id":null,"instrumentType":"STANDARD","concreteInstrumentSpec":{"type":"Standard","diagram":{"id":")" +
               diagramId + R"(","name":")" + diagramName + R"(","node":)" + node + R"(}},"voiceIndex":0})";
    };
    const auto plugin = [](const std::string& pluginName) {
        return R"({"code":"function getEffectName(){return ')" + pluginName +
               R"('} function listEffectParameterNames(){return ['depth']} )"
               R"(function listEffectDefaultValues(){return [0.5]} function listEffectMinValues(){return [0]} )"
               R"(function listEffectMaxValues(){return [1]} function applyParametersToFrame(f,p){return f}"})";
    };
    const std::string sampler = R"(,"sustainStartSec":0.0,"sustainEndSec":null,"sampleRate":48000})";
    std::vector<Row> rows = {
        {"a diagram name for a voice", "/setAsInstrument", standard("d", name), 400,
         refused("name", name.size(), "$.concreteInstrumentSpec.diagram.name")},
        {"a 40 MiB diagram name for a voice", "/setAsInstrument", standard("d", huge), 400,
         refused("name", huge.size(), "$.concreteInstrumentSpec.diagram.name")},
        {"a diagram id for a voice", "/setAsInstrument", standard(id, "Fine"), 400,
         refused("id", id.size(), "$.concreteInstrumentSpec.diagram.id")},
        {"a member id for a voice", "/setAsInstrument",
         R"({"id":")" + id + R"(","instrumentType":"SAMPLER","concreteInstrumentSpec":null,"voiceIndex":0})", 400,
         refused("id", id.size(), "$.id")},
        {"a collection member's name", "/addToCollection",
         R"({"diagram":{"id":"","name":")" + name + R"(","node":)" + node + "}}", 400,
         refused("name", name.size(), "$.diagram.name")},
        {"a sequence name", "/addSequence",
         R"({"sequence":{"name":")" + name + R"(","id":"s","sequence":{"clockTime":0,"steps":[]}}})", 400,
         refused("name", name.size(), "$.sequence.name")},
        {"a sequence id", "/addSequence",
         R"({"sequence":{"name":"S","id":")" + id + R"(","sequence":{"clockTime":0,"steps":[]}}})", 400,
         refused("id", id.size(), "$.sequence.id")},
        {"a macro name", "/addTreeBuilderMacro", R"({"macro":{"id":"","name":")" + name + R"(","node":{}}})", 400,
         refused("name", name.size(), "$.macro.name")},
        {"a primitive name", "/makePrimitiveFromAmplitudeGraph",
         R"({"name":")" + name + R"(","amplitudeGraph":[{"first":0.0,"second":0.5}]})", 400,
         refused("name", name.size(), "$.name")},
        {"a peer name", "/setControlMapping",
         R"({"config":{"peers":[{"address":"http://127.0.0.1:9","name":")" + name + R"("}]}})", 400,
         refused("name", name.size(), "$.config.peers[0].name")},
        {"a sampler name", "/addSamplerFromSample", R"({"samples":[0.0,0.5],"name":")" + name + "\"" + sampler, 400,
         refused("name", name.size(), "$.name")},
        {"a one-shot name", "/addOneShotInstrumentFromMap",
         R"({"sampleMap":{"60":[0.0,0.5]},"sampleRates":[48000],"name":")" + name + R"("})", 400,
         refused("name", name.size(), "$.name")},
        {"a plugin's name", "/submitPlugin", plugin(std::string(2000, 'p')), 400, refused("name", 2000, "$.name")},
        // At the bounds: stored.
        {"a sequence name and id at their bounds",
         "/addSequence",
         R"({"sequence":{"name":")" + std::string(1024, 'n') + R"(","id":")" + std::string(255, 'i') +
             R"(","sequence":{"clockTime":0,"steps":[]}}})",
         200,
         kOk,
         {"sequences"}},
    };
    run(rows);
    stop();
    EXPECT_NE(testsupport::readFile(storeRoot() / "sequences").find("\"" + std::string(255, 'i') + "\":"),
              std::string::npos);
    restartAndExpectEveryStoreLoads();
}

// A Sum of `children` saws (each under a sliding gain envelope of `attackMs`,
// when not 0) summing its first `summed` children (its default two when 0).
std::string sumOfSaws(std::size_t children, std::size_t summed, int attackMs = 0) {
    const std::string saw =
        attackMs == 0 ? std::string(R"({"primitive":{"key":"Saw"}})")
                      : R"({"primitive":{"key":"Saw"},"effects":[{"slideableKey":"SlideableGain","values":[1.0],)"
                        R"("slidesKey":"Envelope","targetValues":[0.0],"envelope":{"attack":)" +
                            std::to_string(attackMs) + R"(,"decay":0,"sustain":1,"release":0}}]})";
    std::string node = R"({"children":[)";
    node.reserve(node.size() + children * (saw.size() + 1) + summed * 7 + 200);
    for (std::size_t k = 0; k < children; ++k) node += (k == 0 ? "" : ",") + saw;
    node += R"(],"transformation":{"key":"Sum","boundParameter":{"slideableKey":"SlideableSummandWeights","values":[)";
    for (std::size_t k = 0; k < summed; ++k) node += k == 0 ? "0.001" : ",0.001";
    return node + "]}}}";
}

std::string asVoiceInstrument(const std::string& node) {
    return R"({"id":null,"instrumentType":"STANDARD","concreteInstrumentSpec":{"type":"Standard","diagram":)"
           R"({"id":"d","name":"Wide","node":)" +
           node + R"(}},"voiceIndex":0})";
}

// A diagram's render holds what its transformations keep, not every child:
// the peak resident memory of the server grows by less than 256 MiB for each
// of these, the first refused by the node bound before any work.
TEST_F(HostileInput, AWideDiagramRaisesThePeakByABoundedAmount) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    constexpr std::size_t kGrowthBoundKb = 256u << 10;
    struct Wide {
        std::string what;
        std::string target;
        std::string body;
        int status;
    };
    const std::vector<Wide> cases = {
        {"100,000 saws under a sum, for a voice", "/setAsInstrument", asVoiceInstrument(sumOfSaws(100000, 0)), 400},
        {"the widest sum, every child summed, as a wave table", "/makeWaveTable",
         R"({"nodeDescription":)" + sumOfSaws(4095, 4095) + "}", 200},
        {"the widest sum of saws of 32-frame onsets, two summed", "/setAsInstrument",
         asVoiceInstrument(sumOfSaws(4095, 0, 500)), 200},
        {"the widest sum of saws of 32-frame onsets, every child summed", "/setAsInstrument",
         asVoiceInstrument(sumOfSaws(4095, 4095, 500)), 200},
    };
    for (const Wide& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = statusKb(server->pid(), "VmHWM");
        const HttpReply reply = sendRequest("POST", c.target, c.body, kJson);
        EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 300);
        const std::size_t after = statusKb(server->pid(), "VmHWM");
        ASSERT_GT(before, 0u);
        EXPECT_LT(after - before, kGrowthBoundKb) << "the peak grew from " << before << " kB to " << after << " kB";
        expectServing(c.what);
    }
}

// Diagrams past the node bound on every route that takes one, plugins whose
// probed lists pass theirs, sequences past their steps and steps past their
// notes: refused with the bound named, nothing stored; at the bounds, stored.
TEST_F(HostileInput, DiagramsPluginListsAndSequencesPastTheirBoundsAreRefused) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    const std::string wide = sumOfSaws(4096, 0);
    const std::string tooManyNodes = "A diagram may have at most 4096 nodes, not 4097";
    // The effect plugin's lists: `names` names of `nameBytes` bytes and `defaults` defaults.
    const auto plugin = [](int names, int nameBytes, int defaults) {
        return R"({"code":"function getEffectName(){return 'Lists'} )"
               R"(function listEffectParameterNames(){return Array.from({length:)" +
               std::to_string(names) + R"(},(_, i)=>'p'.repeat()" + std::to_string(nameBytes) +
               R"()+i)} function listEffectDefaultValues(){return Array.from({length:)" + std::to_string(defaults) +
               R"(},()=>0.5)} function listEffectMinValues(){return [0]} function listEffectMaxValues(){return [1]} )"
               R"(function applyParametersToFrame(f,p){return f}"})";
    };
    const auto notes = [](std::size_t count) {
        std::string out = R"({"startTime":0,"children":[)";
        for (std::size_t k = 0; k < count; ++k)
            out += (k == 0 ? "" : ",") + std::string(R"({"midiNote":60,"durationMs":100})");
        return out + R"(],"restMs":0})";
    };
    const auto sequence = [&](const std::string& id, std::size_t steps, std::size_t firstNotes) {
        std::string out = R"({"sequence":{"name":"S","id":")" + id + R"(","sequence":{"clockTime":0,"steps":[)";
        for (std::size_t k = 0; k < steps; ++k) out += (k == 0 ? "" : ",") + notes(k == 0 ? firstNotes : 1);
        return out + "]}}}";
    };
    std::vector<Row> rows = {
        {"a wide diagram for a voice", "/setAsInstrument", asVoiceInstrument(wide), 400, tooManyNodes},
        {"a wide diagram as a wave table", "/makeWaveTable", R"({"nodeDescription":)" + wide + "}", 400, tooManyNodes},
        {"a wide diagram's single note", "/singleNoteLife", R"({"nodeDescription":)" + wide + "}", 400, tooManyNodes},
        {"a wide diagram for the collection", "/addToCollection",
         R"({"diagram":{"id":"","name":"W","node":)" + wide + "}}", 400, tooManyNodes},
        {"a wide macro", "/addTreeBuilderMacro", R"({"macro":{"id":"","name":"M","node":)" + wide + "}}", 400,
         tooManyNodes},
        {"257 parameter names", "/submitPlugin", plugin(257, 1, 1), 400,
         "A plugin's list of parameter names holds at most 256 entries, not 257"},
        {"20,000 parameter names of 1 KB", "/submitPlugin", plugin(20000, 1000, 1), 400,
         "A plugin's list of parameter names holds at most 256 entries, not 20000"},
        {"300 defaults", "/submitPlugin", plugin(1, 1, 300), 400,
         "A plugin's list of defaults holds at most 256 entries, not 300"},
        {"a sequence of 10,001 steps", "/addSequence", sequence("long", 10001, 1), 400,
         "A sequence holds at most 10000 steps, not 10001"},
        {"a sequence whose step has 129 notes", "/addSequence", sequence("chord", 2, 129), 400,
         "A step holds at most 128 notes, not 129"},
        // At the bounds: stored.
        {"a macro of 4,096 nodes",
         "/addTreeBuilderMacro",
         R"({"macro":{"id":"","name":"M","node":)" + sumOfSaws(4095, 0) + "}}",
         200,
         kOk,
         {"tree_builder_macros"}},
        {"256 parameter names", "/submitPlugin", plugin(256, 1, 256), 200, kOk, {"user_effects"}},
        {"a sequence at both bounds", "/addSequence", sequence("full", 10000, 128), 200, kOk, {"sequences"}},
        // Past them by one edit.
        {"a step more", "/addStep", R"({"sequenceId":"full","Step":)" + notes(1) + "}", 400,
         "A sequence holds at most 10000 steps"},
        {"a note more", "/addStepChild", R"({"sequenceId":"full","stepIndex":0,"note":61,"durationMs":100})", 400,
         "A step holds at most 128 notes"},
        {"a step of 129 notes", "/addStep", R"({"sequenceId":"full","Step":)" + notes(129) + "}", 400,
         "A step holds at most 128 notes, not 129"},
    };
    run(rows);
    restartAndExpectEveryStoreLoads();
}

}  // namespace
