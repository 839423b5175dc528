#pragma once
// What the hostile-input tests share: the scratch server fixture that checks
// every row's answer and the files it may change, and the raw request helpers.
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

namespace hostileinput {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::kServerPort;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Files = std::map<std::string, std::string>;

inline const Headers kJson{{"Content-Type", "application/json"}};
inline constexpr const char* kOk = R"({"isSuccessful":true,"error":null})";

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
inline std::size_t statusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
    return 0;
}

// The paths in which two snapshots differ (added, removed or changed).
inline std::set<std::string> differences(const Files& before, const Files& after) {
    std::set<std::string> out;
    for (const auto& [path, content] : before) {
        const auto it = after.find(path);
        if (it == after.end() || it->second != content) out.insert(path);
    }
    for (const auto& [path, content] : after)
        if (!before.contains(path)) out.insert(path);
    return out;
}

// The last lines of a server's output, for a failure's message.
inline std::string lastLines(const std::string& text, std::size_t count) {
    std::size_t at = text.size();
    while (count-- > 0 && at > 0) {
        const auto newline = text.rfind('\n', at - 1);
        at = newline == std::string::npos ? 0 : newline;
    }
    return text.substr(at);
}

inline std::string joined(const std::set<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item.substr(0, 80);
    return out;
}

// One request on a fresh connection: the header block as given, then a body
// of `length` bytes written piece by piece by `next`, never held whole here;
// the answer is read to the end. The server may answer and close before the
// body is through: the rest is then not sent. The connection comes from the
// loopback address `from` (host order), 127.0.0.1 unless given.
inline HttpReply exchange(const std::string& head, std::size_t length,
                          const std::function<void(std::string& piece, std::size_t offset)>& next,
                          std::uint32_t from = INADDR_LOOPBACK) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kServerPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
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
    for (std::size_t line = raw.find("\r\n") + 2; line < headerEnd;) {
        const std::size_t end = raw.find("\r\n", line);
        const std::size_t colon = raw.find(':', line);
        if (colon < end)
            reply.headers.emplace_back(raw.substr(line, colon - line), raw.substr(colon + 2, end - colon - 2));
        line = end + 2;
    }
    reply.body = raw.substr(headerEnd + 4);
    return reply;
}

// The header block of a request; a Host among the headers replaces the one
// naming the loopback address.
inline std::string headerBlock(const std::string& method, const std::string& target, const Headers& headers) {
    std::string head = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n";
    bool host = false;
    for (const auto& [name, value] : headers) {
        head += name + ": " + value + "\r\n";
        host = host || name == "Host";
    }
    return host ? head : head + "Host: 127.0.0.1:8080\r\n";
}

inline HttpReply sendRequest(const std::string& method, const std::string& target, const std::string& body,
                             const Headers& headers) {
    return exchange(headerBlock(method, target, headers), body.size(),
                    [&](std::string& piece, std::size_t) { piece = body; });
}

inline HttpReply streamedPost(const std::string& target, std::size_t length,
                              const std::function<void(std::string& piece, std::size_t offset)>& next,
                              std::uint32_t from = INADDR_LOOPBACK) {
    return exchange(headerBlock("POST", target, kJson), length, next, from);
}

// An effect submission, the key of the stored effect named so (empty when
// none is), and the saw's wave table through a stored effect at a value
// (without one for an empty key); a value not used before makes a new render.
inline HttpReply submitEffect(const std::string& code) {
    return sendRequest("POST", "/submitPlugin", codec::json::encode(api::SubmitPluginRequest{code}), kJson);
}

inline std::string effectKeyOf(const std::string& name) {
    const std::string tree = sendRequest("GET", "/serverTree", "", {}).body;
    std::smatch found;
    const std::regex entry("\"([0-9a-f-]{36})\":\\{[^{}]*\"displayName\":\"" + name + "\"");
    return std::regex_search(tree, found, entry) ? found[1].str() : std::string();
}

inline std::vector<std::vector<float>> sawThrough(const std::string& effectKey, float value = 1.0f) {
    const std::string saw = R"({"primitive":{"key":"Saw"})";
    const std::string node = effectKey.empty() ? saw + "}"
                                               : saw + R"(,"effects":[{"slideableKey":")" + effectKey +
                                                     R"(","values":[)" + std::to_string(value) + "]}]}";
    const HttpReply reply = sendRequest("POST", "/makeWaveTable", R"({"nodeDescription":)" + node + "}", kJson);
    const auto answer = codec::json::decode<api::MakeWaveTableResponse>(reply.body);
    return answer.waveTable ? answer.waveTable->waveTable : std::vector<std::vector<float>>{};
}

// A process's nice value, from its stat file (the 19th field).
inline int niceOf(pid_t pid) {
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -100;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int index = 3; index <= 19 && fields >> field; ++index) {}
    return std::stoi(field);
}

// The plugin host the server with this pid runs, 0 while it runs none.
inline pid_t pluginHostOf(pid_t server) {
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

inline std::string replaced(std::string text, const std::string& id) {
    for (std::size_t at; (at = text.find('$')) != std::string::npos;) text.replace(at, 1, id);
    return text;
}

}  // namespace hostileinput
