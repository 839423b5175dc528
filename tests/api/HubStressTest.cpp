// The hub under load, through the real server on a loopback port and real
// WebSocket clients: clients that read get every frame once and in order,
// while clients that stop reading are dropped once they fall past the bound
// instead of holding memory or the others up.
#include "api/SocketManager.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "Module.hpp"
#include "platform/WebSocketClient.hpp"
#include "support/HubState.hpp"
#include "support/Sanitizers.hpp"
#include "support/StalledWebSocketClient.hpp"
#include "support/StdoutCapture.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kWriters = 4;
constexpr int kChangesEach = 500;
// How far the writers may run ahead of the slowest reading client: well
// inside the server's bound of 64 unsent frames, so a client that reads is
// never the one dropped.
constexpr std::size_t kWindow = 16;
constexpr auto kPatience = 60s;  // liveness only

// The integer written right after `key`, or -1 when the key is absent.
int intAfter(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return -1;
    int value = -1;
    const char* start = text.data() + at + key.size();
    std::from_chars(start, text.data() + text.size(), value);
    return value;
}

// Reads one channel on a thread of its own and keeps what `extract` takes of each frame.
template <class T>
class Reader {
public:
    Reader(unsigned short port, const std::string& path, std::function<T(std::string_view)> extract)
        : extract_(std::move(extract)) {
        thread_ = std::jthread([this, url = "ws://127.0.0.1:" + std::to_string(port) + path](std::stop_token stop) {
            try {
                platform::WebSocketClient({.messageLimit = 4u << 20})
                    .runSession(url,
                                {.onOpen = {},
                                 .onText =
                                     [this](std::string_view text) {
                                         T value = extract_(text);
                                         const std::lock_guard lock(mutex_);
                                         values_.push_back(std::move(value));
                                         count_.store(values_.size());
                                     }},
                                stop);
            } catch (const std::exception&) {}
        });
    }
    std::size_t count() const { return count_.load(); }
    std::vector<T> values() {
        const std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::function<T(std::string_view)> extract_;
    std::mutex mutex_;
    std::vector<T> values_;
    std::atomic<std::size_t> count_{0};
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Reads a few frames, then is gone without a close frame.
class KilledMidStream {
public:
    KilledMidStream(unsigned short port, std::size_t framesBeforeDeath) : ws_(ioc_) {
        ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
        ws_.read_message_max(4u << 20);
        thread_ = std::jthread([this, framesBeforeDeath] {
            boost::beast::flat_buffer buffer;
            boost::system::error_code ec;
            for (std::size_t k = 0; k < framesBeforeDeath && !ec; ++k) {
                ws_.read(buffer, ec);
                buffer.consume(buffer.size());
                ++count_;
            }
            {
                const std::lock_guard lock(socketMutex_);
                ws_.next_layer().close(ec);
                closed_ = true;
            }
            dead_ = true;
        });
    }
    // A test that fails before the frames came would wait here for ever: the
    // read in progress ends with the connection.
    ~KilledMidStream() {
        const std::lock_guard lock(socketMutex_);
        if (!closed_) ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
    }
    bool dead() const { return dead_.load(); }
    // Frames read while alive; past its death it holds nobody up.
    std::size_t count() const { return dead_ ? SIZE_MAX : count_.load(); }

private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    std::mutex socketMutex_;  // the descriptor is shut only while it is still this one's
    bool closed_ = false;
    std::atomic<bool> dead_{false};
    std::atomic<std::size_t> count_{0};
    std::jthread thread_;  // last: joined before the socket goes
};

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Waits, yielding, until `ready`; false past the patience (liveness only).
template <class Pred>
bool keepUp(Pred ready) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

template <class T>
std::size_t fewestReceived(const std::vector<std::unique_ptr<Reader<T>>>& readers) {
    std::size_t fewest = SIZE_MAX;
    for (const auto& reader : readers) fewest = std::min(fewest, reader->count());
    return fewest;
}

// The real limits, but a short close deadline so the stalled clients' sockets are shut soon.
class HubStress : public ::testing::Test {
protected:
    testsupport::TempStorage storage;
    Engine engine{storage.root().string(), "127.0.0.1", 0,
                  platform::http::ServerOptions{.webSocketCloseDeadline = 500ms}};
    platform::http::Server& server = engine.server();
    api::SocketManager& hub = engine.hub();
    std::optional<testsupport::HubState> state;

    void SetUp() override {
        engine.start();
        ASSERT_TRUE(testsupport::waitUntil([&] { return hub.listeners.size() == 0; }));
    }

    std::vector<std::string> logLines(const std::string& tag) const {
        return testsupport::loggedLines(storage.root(), tag);
    }
};

// Each writer has an element of its own and writes its change counter into it:
// the generator configuration's mean depth, the voice cursor, the first mix
// slot's index and the learned trigger's code.
using Counters = std::array<int, kWriters>;

Counters countersOf(std::string_view frame) {
    return {intAfter(frame, R"("meanDepth":)"), intAfter(frame, R"("cursoredVoiceIndex":)"),
            intAfter(frame, R"("mixVoices":[{"slotIndex":)"),
            intAfter(frame, R"("learnedTrigger":{"type":"HidButton","code":)")};
}

void writeChange(api::SocketManager& hub, int writer, int change) {
    switch (writer) {
        case 0: {
            auto configuration = api::tree::GeneratorConfiguration::makeDefault();
            configuration.meanDepth = change;
            hub.generatorConfiguration.set(configuration);
            break;
        }
        case 1: {
            api::tree::CursorState cursors;
            cursors.cursoredVoiceIndex = change;
            hub.cursorState.set(cursors);
            break;
        }
        case 2: hub.mixVoices.set(api::tree::MixVoices{{change, std::nullopt}}); break;
        default: hub.learnedTrigger.set(api::tree::LearnedTrigger{platform::HidButtonTrigger{change}}); break;
    }
    hub.notify();
}

// A tree of about 40 KB, each writer's counter at -1.
api::ServerTree startingTree() {
    api::ServerTree tree;
    api::tree::LastTen recents;
    for (int k = 0; k < 10; ++k) {
        const std::string id = "transient_" + std::to_string(k);
        recents.insertOrAssign(id, model::DiagramDescription{id, std::string(4000, static_cast<char>('a' + k)), {}});
    }
    tree.lastTen = std::make_shared<const api::tree::LastTen>(std::move(recents));
    auto configuration = api::tree::GeneratorConfiguration::makeDefault();
    configuration.meanDepth = -1;
    tree.generatorConfiguration = std::make_shared<const api::tree::GeneratorConfiguration>(configuration);
    api::tree::CursorState cursors;
    cursors.cursoredVoiceIndex = -1;
    tree.cursorState = std::make_shared<const api::tree::CursorState>(cursors);
    tree.mixVoices = std::make_shared<const api::tree::MixVoices>(api::tree::MixVoices{{-1, std::nullopt}});
    return tree;
}

}  // namespace

TEST_F(HubStress, ReadersGetEveryTreeInOrderWhileStalledClientsAreDropped) {
    state.emplace(hub, startingTree());
    std::vector<std::unique_ptr<Reader<Counters>>> readers;
    for (int k = 0; k < 5; ++k) readers.push_back(std::make_unique<Reader<Counters>>(server.port(), "/ws", countersOf));
    testsupport::StalledWebSocketClient stalledA(server.port(), "/ws");
    testsupport::StalledWebSocketClient stalledB(server.port(), "/ws");
    KilledMidStream killed(server.port(), 200);
    ASSERT_TRUE(testsupport::waitUntil([&] { return fewestReceived(readers) == 1; }, kPatience));
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.listeners.size() == 8; }, kPatience));

    const std::size_t residentBefore = residentBytes();
    std::atomic<std::size_t> residentMost{residentBefore};
    std::atomic<std::size_t> made{0};
    std::atomic<bool> stuck{false};
    testsupport::StdoutCapture capture;
    // Each change is pushed before the next is made, so that every change has
    // a frame of its own: pushes asked for while one runs would merge.
    std::mutex oneAtATime;
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < kChangesEach && !stuck; ++i) {
                    const auto slowest = [&] { return std::min(fewestReceived(readers), killed.count()); };
                    if (!keepUp([&] { return slowest() + kWindow > made + 1; })) {
                        stuck = true;
                        return;
                    }
                    {
                        const std::lock_guard lock(oneAtATime);
                        writeChange(hub, w, i);
                        hub.awaitPushes();
                    }
                    ++made;
                    const std::size_t resident = residentBytes();
                    for (std::size_t most = residentMost;
                         resident > most && !residentMost.compare_exchange_weak(most, resident);) {}
                }
            });
    }
    ASSERT_FALSE(stuck) << "the readers fell behind";
    const std::size_t total = 1 + kWriters * kChangesEach;
    ASSERT_TRUE(testsupport::waitUntil([&] { return fewestReceived(readers) == total; }, kPatience))
        << fewestReceived(readers);
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.listeners.size() == 5; }, kPatience)) << hub.listeners.size();
    EXPECT_TRUE(killed.dead());
    EXPECT_TRUE(stalledA.readsToTheEnd());
    EXPECT_TRUE(stalledB.readsToTheEnd());
    const auto lines = capture.finish();

    // The same frames everywhere; each writer's changes in the order made, none missing.
    const auto frames = readers[0]->values();
    for (const auto& reader : readers) EXPECT_TRUE(reader->values() == frames);
    ASSERT_EQ(frames.size(), total);
    for (int w = 0; w < kWriters; ++w) {
        int last = -1;
        for (const auto& counters : frames) {
            ASSERT_LE(last, counters[w]) << "writer " << w;
            ASSERT_LE(counters[w], last + 1) << "writer " << w;  // no change of its own skipped
            last = counters[w];
        }
        EXPECT_EQ(last, kChangesEach - 1) << "writer " << w;
    }

    // Each stalled client failed once, for falling behind, and was pruned.
    const std::regex overflow(R"(\[VANTRO\] ws notify send failed: SendQueueOverflow: client fell behind: .+)");
    const std::regex failed(R"(\[VANTRO\] ws notify send failed: .+)");
    const std::regex pruned(R"(\[VANTRO\] ws notify pruned (\d+) dead session\(s\))");
    int overflows = 0, failures = 0, prunedCount = 0;
    for (const auto& line : lines) {
        std::smatch match;
        overflows += std::regex_match(line, overflow);
        failures += std::regex_match(line, failed);
        if (std::regex_match(line, match, pruned)) prunedCount += std::stoi(match[1]);
    }
    EXPECT_EQ(overflows, 2);
    EXPECT_EQ(prunedCount, failures);

    // Without the bound the stalled clients would hold on to nearly every frame
    // (2,000 of about 40 KB, some 80 MB).
    RecordProperty("residentGrowthKiB", static_cast<int>((residentMost - residentBefore) >> 10));
    EXPECT_RESIDENT_LT(residentMost - residentBefore, std::size_t{32} << 20);
}

// Note events are small: the kernel takes a couple of megabytes for the
// stalled client before its queue starts to fill, so the notes go on until it
// has been dropped.
TEST_F(HubStress, MidiReadersGetEveryNoteInOrderWhileAStalledClientIsDropped) {
    constexpr int kNotesEach = 99999;  // at most; notes carry player * 100000 + index
    std::vector<std::unique_ptr<Reader<int>>> readers;
    for (int k = 0; k < 3; ++k)
        readers.push_back(std::make_unique<Reader<int>>(
            server.port(), "/ws/midi", [](std::string_view frame) { return intAfter(frame, R"("note":)"); }));
    testsupport::StalledWebSocketClient stalled(server.port(), "/ws/midi");
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.midiListeners.size() == 4; }, kPatience));

    std::atomic<std::size_t> played{0};
    std::atomic<bool> stuck{false};
    const auto stalledGone = [&] { return hub.midiListeners.size() == 3; };
    {
        std::vector<std::jthread> players;
        for (int p = 0; p < kWriters; ++p)
            players.emplace_back([&, p] {
                for (int i = 0; i < kNotesEach && !stuck && !stalledGone(); ++i) {
                    if (!keepUp([&] { return fewestReceived(readers) + kWindow > played + 1; })) {
                        stuck = true;
                        return;
                    }
                    hub.notifyMidi({i % 2 == 0, p * 100000 + i});
                    ++played;
                }
            });
    }
    ASSERT_FALSE(stuck) << "the readers fell behind";
    ASSERT_TRUE(stalledGone()) << "not dropped after " << played << " notes";
    RecordProperty("notes", static_cast<int>(played.load()));
    const std::size_t total = played;
    ASSERT_TRUE(testsupport::waitUntil([&] { return fewestReceived(readers) == total; }, kPatience));
    EXPECT_TRUE(stalled.readsToTheEnd());

    // Every note once, in each player's order, the same sequence everywhere.
    const auto notes = readers[0]->values();
    for (const auto& reader : readers) EXPECT_TRUE(reader->values() == notes);
    ASSERT_EQ(notes.size(), total);
    std::array<int, kWriters> next{};
    for (const int note : notes) {
        const int player = note / 100000;
        ASSERT_EQ(note % 100000, next[player]++) << "player " << player;
    }

    // Its one failure, for falling behind; then it leaves when its socket is
    // shut. On a machine slow enough (a sanitizer build beside other work) the
    // notes come so slowly that its 60 s without answering a ping end it first:
    // then the time-out is its one failure, and at most one send may still meet
    // the closed session before it leaves the list.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const auto lines = logLines("MIDI-WS");
            return std::find(lines.begin(), lines.end(), "peer disconnected \u2014 listeners now 3") != lines.end();
        },
        kPatience));
    const std::regex failed("send failed: .*");
    const std::regex dropped(
        "send failed: (platform::http::SendQueueOverflow: client fell behind: .+"
        "|std::runtime_error: session closed)");
    // Beast words its ping time-out "The socket was closed due to a timeout".
    const std::regex timedOut("session error: .*(timed out|due to a timeout).*");
    int failures = 0, drops = 0, timeOuts = 0;
    for (const auto& line : logLines("MIDI-WS")) {
        failures += std::regex_match(line, failed);
        drops += std::regex_match(line, dropped);
        timeOuts += std::regex_match(line, timedOut);
    }
    EXPECT_LE(timeOuts, 1);
    EXPECT_EQ(drops, failures);
    if (timeOuts == 0)
        EXPECT_EQ(failures, 1);
    else
        EXPECT_LE(failures, 1);
}
