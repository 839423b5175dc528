#include "platform/http/HttpServer.hpp"

#include "platform/Tasks.hpp"
#include "platform/TypeName.hpp"
#include "platform/http/RequestGuard.hpp"
#include "platform/http/Routing.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleTimeout = 120s;              // waiting for the next request on a kept-alive connection
constexpr auto kCrowdedIdleTimeout = 10s;        // the same, once connections pass 3/4 of their bound
constexpr auto kBodyChunkTimeout = 60s;          // silence allowed while a body arrives, at most
constexpr std::size_t kBodyHoldStep = 1u << 20;  // a chunked body's holding grows by this much
constexpr auto kLingerTimeout = 2s;              // draining an unread body before closing
constexpr auto kWebSocketHandshakeTimeout = 10s;
constexpr auto kWebSocketIdleTimeout = 60s;  // pings go out at half of it
constexpr auto kWebSocketStopTimeout = 1s;   // close handshake on server stop
constexpr std::uint32_t kHeaderLimit = 64u << 10;
constexpr std::size_t kBodyReadSize = 64u << 10;
constexpr std::size_t kSmallAnswer = 64u << 10;  // sent whatever else waits for its reader

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

void logError(std::string_view where, std::string_view what) {
    std::string line = "http: ";
    line += where;
    line += ": ";
    line += what;
    // Request targets come from outside: keep control characters off the terminal.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    line += '\n';
    std::fputs(line.c_str(), stderr);  // one call, so lines from threads do not interleave
}

Method toMethod(bhttp::verb verb) {
    switch (verb) {
        case bhttp::verb::get: return Method::GET;
        case bhttp::verb::post: return Method::POST;
        case bhttp::verb::put: return Method::PUT;
        case bhttp::verb::delete_: return Method::DELETE_;
        case bhttp::verb::head: return Method::HEAD;
        case bhttp::verb::options: return Method::OPTIONS;
        default: return Method::OTHER;
    }
}

constexpr std::size_t kMethodCount = 7;
constexpr std::array<std::string_view, kMethodCount> kMethodNames = {"GET",  "POST",    "PUT", "DELETE",
                                                                     "HEAD", "OPTIONS", ""};

std::size_t methodIndex(Method m) { return static_cast<std::size_t>(m); }

bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

std::string addressText(net::ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

// Both ends of the connection as the socket has them; empty and 0 when unknown.
struct Ends {
    std::string remoteHost;
    std::uint16_t remotePort = 0;
    std::string localHost;
    std::uint16_t localPort = 0;
};

Ends endsOf(const tcp::socket& socket) {
    Ends ends;
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) {
        ends.remoteHost = addressText(remote.address());
        ends.remotePort = remote.port();
    }
    const auto local = socket.local_endpoint(ec);
    if (!ec) {
        ends.localHost = addressText(local.address());
        ends.localPort = local.port();
    }
    return ends;
}

// ---- shared state --------------------------------------------------------------------------

// Which bound a holding met; named in the refusal.
enum class Bound { None, Total, Address, Connection };

// Bytes held for connections (answers waiting for their readers, bodies being received),
// bounded in total, per peer address and per connection; each share is at most the one above
// it. Holdings under kSmallAnswer bytes always fit. One over the connection's share fits only
// while no other large one is held, and counts as that share when `capAtShare`; otherwise it
// counts whole.
class SharedBudget {
public:
    struct Hold {
        std::size_t charged = 0;
        bool large = false;
    };

    SharedBudget(std::size_t total, std::size_t perAddress, std::size_t perConnection, bool capAtShare)
        : total_(total),
          perAddress_(std::min(perAddress, total)),
          perConnection_(std::min(perConnection, perAddress_)),
          capAtShare_(capAtShare) {}

    std::size_t total() const { return total_; }
    std::size_t perAddress() const { return perAddress_; }
    std::size_t perConnection() const { return perConnection_; }

    // Adds `bytes` for `address` to what `hold` has; on a refusal `hold` is left as it was.
    Bound take(const std::string& address, std::size_t bytes, Hold& hold) {
        std::lock_guard lock(mutex_);
        Usage& usage = byAddress_[address];
        // What the holding would be, judged without its present self.
        const std::size_t wanted = hold.charged + bytes;
        Hold next{wanted, wanted >= kSmallAnswer};
        const std::size_t othersLarge = large_ - (hold.large ? 1 : 0);
        if (next.large && wanted > perConnection_) {
            if (othersLarge > 0) return refuse(address, usage, Bound::Connection);
            if (capAtShare_) next.charged = perConnection_;
        } else if (next.large) {
            if (held_ - hold.charged + next.charged > total_) return refuse(address, usage, Bound::Total);
            if (usage.bytes - hold.charged + next.charged > perAddress_) return refuse(address, usage, Bound::Address);
        }
        held_ += next.charged - hold.charged;
        usage.bytes += next.charged - hold.charged;
        large_ += (next.large ? 1 : 0) - (hold.large ? 1 : 0);
        usage.large += (next.large ? 1 : 0) - (hold.large ? 1 : 0);
        hold = next;
        return Bound::None;
    }

    void give(const std::string& address, Hold& hold) {
        if (hold.charged == 0 && !hold.large) return;
        std::lock_guard lock(mutex_);
        held_ -= hold.charged;
        if (hold.large) --large_;
        const auto it = byAddress_.find(address);
        if (it != byAddress_.end()) {
            it->second.bytes -= hold.charged;
            if (hold.large) --it->second.large;
            if (it->second.bytes == 0 && it->second.large == 0) byAddress_.erase(it);
        }
        hold = {};
    }

    // Test hook and log figure: the bytes held now.
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    struct Usage {
        std::size_t bytes = 0;
        std::size_t large = 0;
    };
    Bound refuse(const std::string& address, const Usage& usage, Bound bound) {
        if (usage.bytes == 0 && usage.large == 0) byAddress_.erase(address);
        return bound;
    }

    const std::size_t total_;
    const std::size_t perAddress_;
    const std::size_t perConnection_;
    const bool capAtShare_;
    std::mutex mutex_;
    std::size_t held_ = 0;
    std::size_t large_ = 0;
    std::unordered_map<std::string, Usage> byAddress_;
};

// A holding that goes back to its budget when it ends; movable, with the request it is for.
class BudgetHold {
public:
    BudgetHold() = default;
    BudgetHold(std::shared_ptr<SharedBudget> budget, std::string address)
        : budget_(std::move(budget)), address_(std::move(address)) {}
    BudgetHold(BudgetHold&& other) noexcept
        : budget_(std::move(other.budget_)),
          address_(std::move(other.address_)),
          hold_(std::exchange(other.hold_, {})) {}
    BudgetHold& operator=(BudgetHold&& other) noexcept {
        if (this != &other) {
            release();
            budget_ = std::move(other.budget_);
            address_ = std::move(other.address_);
            hold_ = std::exchange(other.hold_, {});
        }
        return *this;
    }
    ~BudgetHold() { release(); }

    Bound add(std::size_t bytes) { return budget_->take(address_, bytes, hold_); }
    std::size_t charged() const { return hold_.charged; }
    void release() {
        if (budget_) budget_->give(address_, hold_);
    }

private:
    std::shared_ptr<SharedBudget> budget_;
    std::string address_;
    SharedBudget::Hold hold_;
};

struct SessionBase {
    virtual ~SessionBase() = default;
    virtual void shutdown() = 0;  // thread-safe: ends the connection soon
    // Thread-safe: closes the connection if it still waits for the request it waited for
    // when listed idle under `key`.
    virtual void closeIfIdle(std::uint64_t) {}
    // Thread-safe: closes the connection to make room, unless a request of it is being
    // answered by then.
    virtual void closeForRoom() = 0;
};

// One accepted connection as the bounds see it: its peer address, the bytes it has moved
// either way, and whether it may be closed to make room (not while being answered).
struct ConnectionState {
    ConnectionState(std::string a, std::uint64_t o) : address(std::move(a)), order(o) {}
    const std::string address;
    const std::uint64_t order;  // accept order: the lower, the older
    std::atomic<std::uint64_t> progress{0};
    std::atomic<bool> answering{false};
    std::atomic<bool> leaving{false};    // asked to make room
    std::weak_ptr<SessionBase> session;  // under Core::roomMutex
};

struct Route {
    Handler handler;
    BodySize bodySize;
    Work work;
};

struct Core {
    explicit Core(ServerOptions opts)
        : options(opts),
          machineName(localHostName()),
          answers(std::make_shared<SharedBudget>(opts.unsentAnswerBytes, opts.unsentAnswerBytesPerAddress,
                                                 opts.unsentAnswerBytesPerConnection, true)),
          bodies(std::make_shared<SharedBudget>(opts.bodyBytesInFlight, opts.bodyBytesInFlightPerAddress,
                                                opts.bodyBytesInFlightPerAddress, false)) {}

    std::size_t bodyLimit(BodySize size) const {
        return size == BodySize::Large ? options.largeBodyLimit : options.bodyLimit;
    }

    ServerOptions options;
    std::string machineName;
    // Bytes of answers not yet sent, and of bodies received and not yet done with.
    std::shared_ptr<SharedBudget> answers;
    std::shared_ptr<SharedBudget> bodies;
    net::io_context ioc;
    std::array<RouteTable<Route>, kMethodCount> routes;
    RouteTable<std::shared_ptr<const WebSocketHandlers>> sockets;

    std::atomic<bool> stopping{false};
    std::mutex sessionsMutex;
    std::unordered_map<const SessionBase*, std::weak_ptr<SessionBase>> sessions;

    // False once stopping: the caller must not start the session.
    bool add(const std::shared_ptr<SessionBase>& session) {
        std::lock_guard lock(sessionsMutex);
        if (stopping) return false;
        sessions.emplace(session.get(), session);
        return true;
    }
    void remove(const SessionBase* session) {
        std::lock_guard lock(sessionsMutex);
        sessions.erase(session);
    }
    void stopSessions() {
        std::vector<std::shared_ptr<SessionBase>> live;
        {
            std::lock_guard lock(sessionsMutex);
            stopping = true;
            for (auto& [key, weak] : sessions)
                if (auto s = weak.lock()) live.push_back(std::move(s));
        }
        for (auto& s : live) s->shutdown();
    }

    // Accepted connections, each counted until its socket's last owner is gone.
    std::size_t connectionLimit = std::numeric_limits<std::size_t>::max();  // set before accepting
    std::size_t addressLimit = std::numeric_limits<std::size_t>::max();     // set before accepting
    std::atomic<std::size_t> connections{0};
    std::function<void()> resumeAccepting;  // set before accepting

    bool crowded() const { return connections.load() > connectionLimit / 4 * 3; }

    // At the bound, accepting waits for room: for a connection to end, or, when none was asked
    // to make room, for one to become idle. One is asked at a time, so that sessions going
    // idle meanwhile do not close others in their turn.
    std::mutex roomMutex;
    bool acceptWaiting = false;
    bool evicting = false;
    // Sessions waiting for their next request header, oldest first.
    std::map<std::uint64_t, std::weak_ptr<SessionBase>> idle;
    std::uint64_t nextIdleKey = 1;
    // Every connection, by accept order, and how many each peer address holds.
    std::map<std::uint64_t, std::shared_ptr<ConnectionState>> live;
    std::unordered_map<std::string, std::size_t> perAddress;
    std::uint64_t nextOrder = 1;

    std::shared_ptr<ConnectionState> connectionStarted(std::string address) {
        connections.fetch_add(1);
        std::lock_guard lock(roomMutex);
        auto state = std::make_shared<ConnectionState>(std::move(address), nextOrder++);
        live.emplace(state->order, state);
        ++perAddress[state->address];
        return state;
    }

    void connectionEnded(const ConnectionState& state) {
        connections.fetch_sub(1);
        bool resume = false;
        {
            std::lock_guard lock(roomMutex);
            live.erase(state.order);
            if (const auto it = perAddress.find(state.address); it != perAddress.end() && --it->second == 0)
                perAddress.erase(it);
            evicting = false;
            resume = std::exchange(acceptWaiting, false);
        }
        if (resume && resumeAccepting) resumeAccepting();
    }

    void attach(ConnectionState& state, std::weak_ptr<SessionBase> session) {
        std::lock_guard lock(roomMutex);
        state.session = std::move(session);
    }

    // From the listener, for a connection just accepted: when its address now holds more than
    // its share, asks that address's connection that has moved the fewest bytes to make room.
    // False when none may (all are being answered): the new one must go.
    bool withinAddressShare(const ConnectionState& state) {
        std::shared_ptr<SessionBase> victim;
        {
            std::lock_guard lock(roomMutex);
            const auto it = perAddress.find(state.address);
            if (it == perAddress.end() || it->second <= addressLimit) return true;
            victim = leastProgress(
                [&](const ConnectionState& c) { return c.order != state.order && c.address == state.address; });
        }
        if (!victim) return false;
        victim->closeForRoom();
        return true;
    }

    std::uint64_t markIdle(std::weak_ptr<SessionBase> session) {
        bool resume = false;
        std::uint64_t key = 0;
        {
            std::lock_guard lock(roomMutex);
            key = nextIdleKey++;
            idle.emplace(key, std::move(session));
            if (acceptWaiting && !evicting) resume = std::exchange(acceptWaiting, false);
        }
        if (resume && resumeAccepting) resumeAccepting();
        return key;
    }
    void unmarkIdle(std::uint64_t key) {
        std::lock_guard lock(roomMutex);
        idle.erase(key);
    }

    // From the listener, with a connection waiting to be accepted: false when there is room
    // now; otherwise asks the oldest idle session, if any, to close, and accepting waits.
    bool waitForRoom() {
        std::shared_ptr<SessionBase> oldest;
        std::shared_ptr<SessionBase> leastMoved;
        std::uint64_t key = 0;
        {
            std::lock_guard lock(roomMutex);
            if (connections.load() < connectionLimit) return false;
            acceptWaiting = true;
            if (!evicting) std::tie(oldest, key) = takeOldestIdle();
            if (!evicting) {
                leastMoved = leastProgress([](const ConnectionState&) { return true; });
                evicting = leastMoved != nullptr;
            }
        }
        if (oldest) oldest->closeIfIdle(key);
        if (leastMoved) leastMoved->closeForRoom();
        return true;
    }
    // From a session asked to close that had meanwhile got a request: the next oldest instead.
    void evictNext() {
        std::shared_ptr<SessionBase> oldest;
        std::shared_ptr<SessionBase> leastMoved;
        std::uint64_t key = 0;
        {
            std::lock_guard lock(roomMutex);
            evicting = false;
            if (acceptWaiting) std::tie(oldest, key) = takeOldestIdle();
            if (acceptWaiting && !evicting) {
                leastMoved = leastProgress([](const ConnectionState&) { return true; });
                evicting = leastMoved != nullptr;
            }
        }
        if (oldest) oldest->closeIfIdle(key);
        if (leastMoved) leastMoved->closeForRoom();
    }

private:
    // Under roomMutex: of the connections `eligible` picks that are not being answered, the one
    // that has moved the fewest bytes, the oldest of equals.
    template <class Eligible>
    std::shared_ptr<SessionBase> leastProgress(Eligible eligible) {
        std::shared_ptr<SessionBase> best;
        ConnectionState* bestState = nullptr;
        std::uint64_t bestProgress = 0;
        for (const auto& [order, state] : live) {
            if (state->answering.load() || state->leaving.load() || !eligible(*state)) continue;
            const std::uint64_t progress = state->progress.load();
            if (best && progress >= bestProgress) continue;
            if (auto session = state->session.lock()) {
                best = std::move(session);
                bestState = state.get();
                bestProgress = progress;
            }
        }
        if (bestState) bestState->leaving = true;
        return best;
    }

    std::pair<std::shared_ptr<SessionBase>, std::uint64_t> takeOldestIdle() {
        while (!idle.empty()) {
            const auto [key, weak] = *idle.begin();
            idle.erase(idle.begin());
            if (auto session = weak.lock()) {
                evicting = true;
                return {std::move(session), key};
            }
        }
        return {};
    }

public:
    // Where long handlers run: the render threads. On the shared pool they would hold up its
    // timers and saves, on the blocking pool the peers' posts and note streams; the render
    // threads run below the I/O threads' priority, so quick requests keep winning a core. At
    // most one handler per render thread runs, later ones queue. Last, so that it goes first.
    platform::tasks::TaskScope longWork{platform::tasks::Pool::Render};
};

// One accepted connection's place in the counts; it moves with the socket.
class ConnectionSlot {
public:
    ConnectionSlot(std::shared_ptr<Core> core, std::string address)
        : core_(std::move(core)), state_(core_->connectionStarted(std::move(address))) {}
    ConnectionSlot(ConnectionSlot&&) = default;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (core_) core_->connectionEnded(*state_);
    }

    bool valid() const { return state_ != nullptr; }  // false once moved from
    ConnectionState& state() const { return *state_; }
    void moved(std::size_t bytes) const {
        if (state_) state_->progress.fetch_add(bytes, std::memory_order_relaxed);
    }

private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<ConnectionState> state_;
};

// An answer on its way out, with the unsent bytes it holds until it is gone. The body is
// either its own or bytes that outlive the server.
struct Outgoing {
    explicit Outgoing(BudgetHold h) : held(std::move(h)) {}

    BudgetHold held;
    std::string body;
    bhttp::response<bhttp::span_body<const char>> message;
    std::optional<bhttp::response_serializer<bhttp::span_body<const char>>> serializer;
};

// Which server's pool the current thread belongs to, so stop() from a handler does not join itself.
thread_local const Core* currentWorkerCore = nullptr;

// Unregisters on destruction; the Core (and its io_context) outlives every socket.
class Registered : public SessionBase {
public:
    explicit Registered(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~Registered() override { core_->remove(this); }

protected:
    std::shared_ptr<Core> core_;
};

template <class Fn>
void guarded(std::string_view where, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        logError(where, messageOf(e));
    } catch (...) {
        logError(where, "unknown exception");
    }
}

// ---- WebSocket session ----------------------------------------------------------------------

class WsSession final : public Registered, public WebSocketSession, public std::enable_shared_from_this<WsSession> {
public:
    using WebSocketSession::sendText;

    WsSession(std::shared_ptr<Core> core, beast::tcp_stream&& stream, Request request,
              std::shared_ptr<const WebSocketHandlers> handlers, ConnectionSlot slot)
        : Registered(std::move(core)),
          slot_(std::move(slot)),
          ws_(std::move(stream)),
          request_(std::move(request)),
          handlers_(std::move(handlers)) {}

    void start(bhttp::request<bhttp::string_body>&& upgrade) {
        if (!core_->add(shared_from_this())) return;
        core_->attach(slot_.state(), weak_from_this());
        slot_.state().answering = false;  // the upgrade request it came with is done
        upgrade_ = std::move(upgrade);
        beast::get_lowest_layer(ws_).expires_never();  // the websocket stream keeps its own timers
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = kWebSocketHandshakeTimeout;
        timeouts.idle_timeout = kWebSocketIdleTimeout;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(bhttp::field::server, "Vantro"); }));
        // Runs on the strand, within the read that got the frame.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) peerClosed_ = true;
        });
        ws_.read_message_max(core_->options.webSocketMessageLimit);
        ws_.async_accept(upgrade_, beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
    }

    // Tasks posted from other threads hold only a weak_ptr: one left queued after the workers
    // are gone must not keep the session, and through it the io_context, alive in a cycle.
    // The unsent frames are counted here, before the post, so that frames still waiting for
    // the strand count too, and without a lock, so that a caller handing one frame to many
    // sessions never waits for any of them.
    void sendText(Frame frame) override {
        if (!open_ || !frame) return;
        const std::size_t bytes = frame->size();
        const std::size_t frames = unsentFrames_.fetch_add(1, std::memory_order_relaxed) + 1;
        const std::size_t total = unsentBytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        const auto& options = core_->options;
        // The byte bound grows with the frame, so a single frame (a first tree of any size) always
        // goes out, and a client holding a few such frames unsent is behind.
        constexpr std::size_t kFramesOfNewestSize = 4;
        const std::size_t byteBound = std::max(options.webSocketUnsentBytes, kFramesOfNewestSize * bytes);
        if (frames > options.webSocketUnsentFrames || total > byteBound) {
            release(1, bytes);
            abandon();
            throw SendQueueOverflow("client fell behind: " + std::to_string(frames) + " unsent frames, " +
                                    std::to_string(total) + " bytes (at most " +
                                    std::to_string(options.webSocketUnsentFrames) + " frames, " +
                                    std::to_string(byteBound) + " bytes); session closed");
        }
        net::post(ws_.get_executor(), [weak = weak_from_this(), frame = std::move(frame)]() mutable {
            if (auto self = weak.lock()) self->enqueue(std::move(frame));
        });
    }

    void close() override {
        if (!open_.exchange(false)) return;
        net::post(ws_.get_executor(), [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->closeRequested_ = true;
                if (!self->writing_) self->beginClose(websocket::close_code::normal);
            }
        });
    }

    const Request& upgradeRequest() const override { return request_; }
    bool isOpen() const override { return open_; }

    // A session is never in the middle of an answer: it goes as it would on a stop.
    void closeForRoom() override { shutdown(); }

    void shutdown() override {
        net::post(ws_.get_executor(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            if (!self->accepted_) {
                self->closeSocket();  // aborts the handshake
                return;
            }
            self->open_ = false;
            websocket::stream_base::timeout timeouts{};
            timeouts.handshake_timeout = kWebSocketStopTimeout;  // also bounds the close handshake
            timeouts.idle_timeout = websocket::stream_base::none();
            timeouts.keep_alive_pings = false;
            self->ws_.set_option(timeouts);
            self->beginClose(websocket::close_code::going_away);
        });
    }

private:
    void onAccept(beast::error_code ec) {
        if (ec) {
            closeSocket();
            return;
        }
        accepted_ = true;
        open_ = true;
        std::shared_ptr<WebSocketSession> self = shared_from_this();
        bool opened = true;
        if (handlers_->onOpen) {
            try {
                handlers_->onOpen(self);
            } catch (const std::exception& e) {
                logError("websocket onOpen", messageOf(e));
                opened = false;
            } catch (...) {
                logError("websocket onOpen", "unknown exception");
                opened = false;
            }
        }
        read();
        if (!opened) close();
    }

    void read() { ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::onRead, shared_from_this())); }

    void onRead(beast::error_code ec, std::size_t bytes) {
        if (ec) {
            end(ec);
            return;
        }
        slot_.moved(bytes);
        if (ws_.got_text() && handlers_->onText) {  // binary frames are read and dropped
            const auto data = buffer_.cdata();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            std::shared_ptr<WebSocketSession> self = shared_from_this();
            guarded("websocket onText", [&] { handlers_->onText(self, text); });
        }
        buffer_.consume(buffer_.size());
        read();
    }

    void enqueue(Frame frame) {
        if (ended_ || closing_) return release(1, frame->size());
        queue_.push_back(std::move(frame));
        if (!writing_) writeNext();
    }

    void writeNext() {
        writing_ = true;
        inFlight_ = std::move(queue_.front());
        queue_.pop_front();
        ws_.text(true);
        ws_.async_write(net::buffer(*inFlight_), beast::bind_front_handler(&WsSession::onWrite, shared_from_this()));
    }

    void onWrite(beast::error_code ec, std::size_t bytes) {
        writing_ = false;
        slot_.moved(bytes);
        release(1, inFlight_->size());
        inFlight_.reset();
        if (ended_ || closing_) return;
        if (ec) {
            end(ec);
            return;
        }
        if (!queue_.empty())
            writeNext();
        else if (closeRequested_)
            beginClose(websocket::close_code::normal);
    }

    void release(std::size_t frames, std::size_t bytes) {
        unsentFrames_.fetch_sub(frames, std::memory_order_relaxed);
        unsentBytes_.fetch_sub(bytes, std::memory_order_relaxed);
    }

    void dropQueue() {
        for (const auto& frame : queue_) release(1, frame->size());
        queue_.clear();
    }

    // A client that fell behind: what it has not been sent is dropped and the connection
    // closed. A reader that has stalled never completes the close handshake (the frame being
    // written never leaves), so the socket is shut at the deadline.
    void abandon() {
        if (!open_.exchange(false)) return;
        net::post(ws_.get_executor(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->ended_ || self->closing_) return;
            self->dropQueue();
            self->closeDeadline_.expires_after(self->core_->options.webSocketCloseDeadline);
            self->closeDeadline_.async_wait([weak = self->weak_from_this()](beast::error_code ec) {
                if (ec) return;
                if (auto session = weak.lock(); session && !session->ended_) session->closeSocket();
            });
            self->beginClose(websocket::close_code::try_again_later);
        });
    }

    void beginClose(websocket::close_code code) {
        if (closing_ || ended_) return;
        closing_ = true;
        ws_.async_close(code, [self = shared_from_this()](beast::error_code) { self->end(); });
    }

    // Runs once, whichever way the connection ends; `ec` is what ended it, if anything did.
    void end(beast::error_code ec = {}) {
        if (ended_) return;
        ended_ = true;
        open_ = false;
        dropQueue();
        closeDeadline_.cancel();
        closeSocket();
        // The peer's close handshake and our own close end a session; anything else breaks it.
        // A peer that sent its close frame may be gone before our reply is out: that ends it too.
        const bool replyLost = peerClosed_ && (ec == net::error::not_connected || ec == net::error::broken_pipe ||
                                               ec == net::error::connection_reset || ec == net::error::eof);
        const bool failed =
            ec && ec != websocket::error::closed && ec != net::error::operation_aborted && !closing_ && !replyLost;
        if (accepted_ && failed && handlers_->onError) {
            std::shared_ptr<WebSocketSession> self = shared_from_this();
            const boost::system::system_error failure(ec);
            guarded("websocket onError", [&] { handlers_->onError(self, failure); });
        }
        if (accepted_ && handlers_->onClose) {
            std::shared_ptr<WebSocketSession> self = shared_from_this();
            guarded("websocket onClose", [&] { handlers_->onClose(self); });
        }
    }

    void closeSocket() {
        // A pending ping or handshake timer would otherwise keep the io_context busy.
        ws_.set_option(
            websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    ConnectionSlot slot_;  // counted until the socket is gone
    websocket::stream<beast::tcp_stream> ws_;
    Request request_;
    bhttp::request<bhttp::string_body> upgrade_;
    std::shared_ptr<const WebSocketHandlers> handlers_;
    beast::flat_buffer buffer_;
    net::steady_timer closeDeadline_{ws_.get_executor()};
    std::deque<Frame> queue_;                   // waiting to be written
    Frame inFlight_;                            // being written; kept alive until the write completes
    std::atomic<std::size_t> unsentFrames_{0};  // queued, in flight, or posted to the strand
    std::atomic<std::size_t> unsentBytes_{0};
    std::atomic<bool> open_{false};
    // Strand-only state.
    bool accepted_ = false;
    bool writing_ = false;
    bool closeRequested_ = false;
    bool closing_ = false;
    bool ended_ = false;
    bool peerClosed_ = false;  // the peer's close frame was read
};

// ---- HTTP session -----------------------------------------------------------------------------

class HttpSession final : public Registered, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<Core> core, tcp::socket&& socket, ConnectionSlot slot)
        : Registered(std::move(core)),
          slot_(std::move(slot)),
          remote_(slot_.state().address),
          ends_(endsOf(socket)),
          stream_(std::move(socket)) {}
    ~HttpSession() override { core_->unmarkIdle(idleKey_); }

    // `overShare`: its address holds more connections than its share and none of the others
    // could make room, so it is answered 503 and closed.
    void start(bool overShare) {
        if (!core_->add(shared_from_this())) return;
        core_->attach(slot_.state(), weak_from_this());
        if (!overShare) {
            net::dispatch(stream_.get_executor(),
                          beast::bind_front_handler(&HttpSession::readHeader, shared_from_this()));
            return;
        }
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            self->writeBusy("one address may hold " + std::to_string(self->core_->addressLimit) +
                            " connections, and those of " + self->remote_ + " are all being answered");
        });
    }

    void shutdown() override {
        net::post(stream_.get_executor(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            if (!self->answering_ || !self->stream_.socket().is_open()) return self->closeSocket();
            // A long handler still running: its answer goes out when it returns.
            if (self->awaitingHandler_) return;
            // Let the answer being written go out; the write then closes the connection.
            self->stopTimer_.expires_after(kLingerTimeout);
            self->stopTimer_.async_wait([self](beast::error_code ec) {
                if (!ec) self->closeSocket();
            });
        });
    }

    void closeForRoom() override {
        net::post(stream_.get_executor(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            if (!self->answering_) return self->closeSocket();
            if (self->slot_.valid()) self->slot_.state().leaving = false;
            self->core_->evictNext();  // its request is being answered meanwhile
        });
    }

    void closeIfIdle(std::uint64_t key) override {
        net::post(stream_.get_executor(), [weak = weak_from_this(), key] {
            auto self = weak.lock();
            if (!self) return;
            if (self->idleKey_ == key) return self->closeSocket();
            self->core_->evictNext();  // its request came meanwhile
        });
    }

private:
    void setAnswering(bool answering) {
        answering_ = answering;
        if (slot_.valid()) slot_.state().answering = answering;  // not once the slot went to a WebSocket
    }

    void readHeader() {
        setAnswering(false);
        route_ = nullptr;
        socket_ = nullptr;
        params_.clear();
        parser_.emplace();
        parser_->body_limit(boost::none);  // the route's own limit is set once the header block names it
        parser_->header_limit(kHeaderLimit);
        idleKey_ = core_->markIdle(weak_from_this());  // accepting that waits for room may take this one
        stream_.expires_after(core_->crowded() ? kCrowdedIdleTimeout : kIdleTimeout);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 beast::bind_front_handler(&HttpSession::onHeader, shared_from_this()));
    }

    void onHeader(beast::error_code ec, std::size_t bytes) {
        unmarkIdle();
        slot_.moved(bytes);
        if (ec) return fail(ec);
        const auto& msg = parser_->get();

        // Everything that can refuse the request is decided here, so a refused body is never read.
        if (msg.count(bhttp::field::host) > 1) return refuse(400);
        // A body under a coding other than chunked has no known end: what follows it cannot be
        // told from a next request.
        if (msg.count(bhttp::field::transfer_encoding) > 0 && !msg.chunked()) return writeError(400);
        const auto field = [&](bhttp::field name) -> std::optional<std::string_view> {
            const auto it = msg.find(name);
            if (it == msg.end()) return std::nullopt;
            return it->value();
        };
        const bool originAlwaysSent = msg.method() == bhttp::verb::post || websocket::is_upgrade(msg);
        if (!browserRequestAllowed(field(bhttp::field::origin), field(bhttp::field::host), core_->machineName,
                                   originAlwaysSent))
            return refuse(403);
        if (!sameSiteRequest(field(bhttp::field::sec_fetch_site), field(bhttp::field::referer),
                             field(bhttp::field::host)))
            return refuse(403);
        auto target = parseTarget(msg.target());
        if (!target) return refuse(400);
        target_ = std::move(*target);

        if (websocket::is_upgrade(msg)) socket_ = core_->sockets.match(target_.segments, params_);
        if (!socket_) {
            const Method method = toMethod(msg.method());
            route_ = core_->routes[methodIndex(method)].match(target_.segments, params_);
            if (!route_ && method == Method::HEAD)
                route_ = core_->routes[methodIndex(Method::GET)].match(target_.segments, params_);
        }
        const std::size_t limit = core_->bodyLimit(route_ ? route_->bodySize : BodySize::Standard);
        if (const auto length = parser_->content_length(); length && *length > limit) return refuse(413);
        parser_->body_limit(static_cast<std::uint64_t>(limit));
        // The parser reserves a declared length at once: it is held from here.
        bodyHold_ = BudgetHold(core_->bodies, remote_);
        if (const auto length = parser_->content_length(); length && *length > 0) {
            if (const Bound bound = bodyHold_.add(static_cast<std::size_t>(*length)); bound != Bound::None)
                return refuseBody(bound, static_cast<std::size_t>(*length));
        }

        if (!parser_->is_done() && iequals(msg[bhttp::field::expect], "100-continue")) {
            // Clients such as curl hold a large body back until they see this.
            auto interim =
                std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, msg.version());
            stream_.expires_after(kBodyChunkTimeout);
            bhttp::async_write(stream_, *interim,
                               [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
                                   if (ec) return self->closeSocket();
                                   self->startBodyWindow();
                                   self->readBody();
                               });
            return;
        }
        startBodyWindow();
        readBody();
    }

    void startBodyWindow() {
        windowEnd_ = std::chrono::steady_clock::now() + core_->options.bodyRateWindow;
        windowBytes_ = 0;
    }

    // Chunk by chunk, each window of the body's minimum rate a deadline of its own: a body
    // that takes its time piece by piece is cut as surely as a silent one.
    void readBody() {
        if (parser_->is_done()) return handle();
        // Beast reads only as much as the buffer has room for; a header-sized buffer would cost
        // one round trip through the io_context per kilobyte of upload.
        if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
        stream_.expires_at(std::min(windowEnd_, std::chrono::steady_clock::now() + kBodyChunkTimeout));
        bhttp::async_read_some(stream_, buffer_, *parser_,
                               [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                   self->slot_.moved(bytes);
                                   if (ec == beast::error::timeout) self->logSlowBody();
                                   if (ec) return self->fail(ec);
                                   if (!self->bodyArrived(bytes)) return;
                                   self->readBody();
                               });
    }

    // Counts what came against the window and the budget; false when the body was refused.
    bool bodyArrived(std::size_t bytes) {
        const auto& options = core_->options;
        windowBytes_ += bytes;
        const auto windowMs = static_cast<std::size_t>(std::max<std::int64_t>(options.bodyRateWindow.count(), 1));
        const std::size_t quota = options.bodyMinimumRate * windowMs / 1000;
        if (windowBytes_ >= quota) startBodyWindow();
        // A chunked body's length shows only as it comes: its holding grows a step at a time.
        const std::size_t received = parser_->get().body().size();
        if (!parser_->content_length() && received > bodyHold_.charged()) {
            const std::size_t step = std::max(kBodyHoldStep, received - bodyHold_.charged());
            if (const Bound bound = bodyHold_.add(step); bound != Bound::None) {
                refuseBody(bound, received + step);
                return false;
            }
        }
        return true;
    }

    void logSlowBody() {
        const auto& options = core_->options;
        logError("request body", "fewer than " + std::to_string(options.bodyMinimumRate) + " bytes a second over " +
                                     std::to_string(options.bodyRateWindow.count()) + " ms from " + remote_ +
                                     ": connection cut");
    }

    // A body past a bound of the bytes in flight: refused unread, the connection closed.
    void refuseBody(Bound bound, std::size_t bytes) {
        bodyHold_.release();
        const auto& budget = *core_->bodies;
        std::string why =
            "a body of " + std::to_string(bytes) + " bytes would take the bytes of bodies being received ";
        if (bound == Bound::Total)
            why += "past " + std::to_string(budget.total());
        else
            why += "from " + remote_ + " past " + std::to_string(budget.perAddress()) + ", one address's share";
        writeBusy(why);
    }

    // 503 with Retry-After and why; the request is not read further and the connection closes.
    void writeBusy(const std::string& why) {
        logError("busy", why);
        setAnswering(true);
        unreadInput_ = true;
        Response r = Response::text("Busy: " + why + ". Try again later.\n", 503);
        r.headers.emplace_back("Retry-After", "5");
        write(std::move(r), 11, false, false);
    }

    void fail(beast::error_code ec) {
        if (ec == bhttp::error::body_limit) return writeError(413);
        if (ec == bhttp::error::header_limit) return writeError(431);
        // The client went away, timed out, or the socket failed: nobody to answer.
        if (ec == bhttp::error::end_of_stream ||
            ec.category() != beast::error_code(bhttp::error::bad_target).category())
            return closeSocket();
        writeError(400);  // malformed request
    }

    // The request was not read to its end, so the connection cannot be reused.
    void writeError(unsigned status) {
        setAnswering(true);
        unreadInput_ = true;
        write(Response::empty(status), 11, false, false);
    }

    // Refuses a request from its header block. Without a body it was read whole and the
    // connection goes on; otherwise the body stays unread and the connection closes.
    void refuse(unsigned status) {
        if (!parser_->is_done()) return writeError(status);
        setAnswering(true);
        const auto& msg = parser_->get();
        const unsigned version = msg.version();
        const bool keepAlive = msg.keep_alive();
        parser_.reset();
        write(Response::empty(status), version, keepAlive, false);
    }

    void handle() {
        setAnswering(true);
        // The body is held until its handler is done with it.
        BudgetHold body = std::move(bodyHold_);
        stream_.expires_never();  // the handler may take its time
        bhttp::request<bhttp::string_body> msg = parser_->release();
        parser_.reset();

        Request req;
        req.method = toMethod(msg.method());
        req.target = std::string(msg.target());
        req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
        for (const auto& field : msg) req.headers.emplace_back(field.name_string(), field.value());
        req.remoteHost = ends_.remoteHost;
        req.remotePort = ends_.remotePort;
        req.localHost = ends_.localHost;
        req.localPort = ends_.localPort;
        req.body = std::move(msg.body());  // reserved from Content-Length by the parser; never copied

        req.path = std::move(target_.path);
        req.query = std::move(target_.query);
        req.pathParams = std::move(params_);

        const unsigned version = msg.version();
        const bool keepAlive = msg.keep_alive();

        if (socket_) {
            body.release();
            auto session =
                std::make_shared<WsSession>(core_, std::move(stream_), std::move(req), *socket_, std::move(slot_));
            session->start(std::move(msg));
            return;  // the connection now belongs to the websocket session
        }

        const bool head = req.method == Method::HEAD;
        if (!route_) return write(noRouteResponse(target_.segments), version, keepAlive, head);
        if (route_->work == Work::Long) return runLong(std::move(req), std::move(body), version, keepAlive, head);
        Response response = run(route_->handler, req);
        body.release();
        write(std::move(response), version, keepAlive, head);
    }

    // The handler runs on a render thread and its answer comes back to this session's strand.
    // Until then the job holds the session, and its work guard keeps the I/O threads running:
    // a stop lets the answer out first, as it does for a handler running on an I/O thread.
    void runLong(Request req, BudgetHold body, unsigned version, bool keepAlive, bool head) {
        awaitingHandler_ = true;
        core_->longWork.launch([self = shared_from_this(), work = net::make_work_guard(core_->ioc), route = route_,
                                req = std::move(req), body = std::make_shared<BudgetHold>(std::move(body)), version,
                                keepAlive, head]() mutable {
            const Core* const outer = std::exchange(currentWorkerCore, self->core_.get());
            Response response = run(route->handler, req);
            req.body = {};
            body->release();
            currentWorkerCore = outer;
            net::post(self->stream_.get_executor(),
                      [self, response = std::move(response), version, keepAlive, head]() mutable {
                          self->awaitingHandler_ = false;
                          self->write(std::move(response), version, keepAlive, head);
                          if (self->core_->stopping) self->shutdown();  // one that came meanwhile left it to us
                      });
            // Let go of the session (and through it the core) before the I/O threads may end:
            // the core must never be destroyed by one of its own long jobs.
            self.reset();
            work.reset();
        });
    }

    Response noRouteResponse(const std::vector<std::string>& segments) const {
        StringPairs unused;
        auto matches = [&](Method m) { return core_->routes[methodIndex(m)].match(segments, unused) != nullptr; };
        std::string allow;
        for (std::size_t i = 0; i < kMethodCount; ++i) {
            const auto method = static_cast<Method>(i);
            if (kMethodNames[i].empty() || !matches(method)) continue;
            if (!allow.empty()) allow += ", ";
            allow += kMethodNames[i];
            if (method == Method::GET && !matches(Method::HEAD)) allow += ", HEAD";  // HEAD falls back to GET
        }
        if (allow.empty()) return Response::empty(404);
        Response res = Response::empty(405);
        res.headers.emplace_back("Allow", std::move(allow));
        return res;
    }

    static Response run(const Handler& handler, const Request& req) {
        try {
            return handler(req);
        } catch (const HttpError& e) {
            return Response::empty(e.status);
        } catch (const std::exception& e) {
            logError(req.target, messageOf(e));
        } catch (...) {
            logError(req.target, "unknown exception");
        }
        return Response::empty(500);
    }

    static bool valid(const Response& r) {
        if (r.status < 100 || r.status > 999 || hasLineBreakOrNul(r.contentType)) return false;
        return std::none_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
            return h.first.empty() || hasLineBreakOrNul(h.first) || hasLineBreakOrNul(h.second) ||
                   h.first.find_first_of(" \t:") != std::string::npos;
        });
    }

    static bool mayHaveBody(unsigned status) { return status >= 200 && status != 204 && status != 304; }
    // What the answer holds of the unsent bytes' bounds: bytes outliving the server hold nothing.
    static std::size_t bytesToHold(const Response& r, bool headOnly) {
        return mayHaveBody(r.status) && !headOnly && r.staticBody.empty() ? r.body.size() : 0;
    }

    std::string busyAnswerReason(Bound bound, std::size_t bytes) const {
        const auto& budget = *core_->answers;
        std::string why = "an answer of " + std::to_string(bytes) + " bytes would take the bytes of answers waiting " +
                          "for their readers ";
        switch (bound) {
            case Bound::Address:
                why += "at " + remote_ + " past " + std::to_string(budget.perAddress()) + ", one address's share";
                break;
            case Bound::Connection:
                why += "past " + std::to_string(budget.perConnection()) +
                       ", one connection's share, while another large answer waits";
                break;
            default: why += "past " + std::to_string(budget.total()); break;
        }
        return why;
    }

    void write(Response r, unsigned version, bool keepAlive, bool headOnly) {
        if (!valid(r)) {
            logError("response", "invalid status or header from handler");
            r = Response::empty(500);
        }
        auto out = std::make_shared<Outgoing>(BudgetHold(core_->answers, remote_));
        if (const Bound bound = out->held.add(bytesToHold(r, headOnly)); bound != Bound::None) {
            const std::string why = busyAnswerReason(bound, r.body.size());
            logError("response", why);
            r = Response::text("Busy: " + why + ". Try again later.\n", 503);
            r.headers.emplace_back("Retry-After", "5");
            out->held.add(bytesToHold(r, headOnly));  // small: always held
        }
        auto* res = &out->message;
        res->version(version);
        res->result(r.status);
        res->set(bhttp::field::server, "Vantro");
        if (!r.contentType.empty()) res->set(bhttp::field::content_type, r.contentType);
        for (auto& [name, value] : r.headers) {
            // Framing is ours to decide.
            if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection"))
                continue;
            res->insert(name, value);
        }
        if (mayHaveBody(r.status)) {
            const bool fixed = !r.staticBody.empty();
            res->content_length(fixed ? r.staticBody.size() : r.body.size());
            if (!headOnly) {
                if (!fixed) out->body = std::move(r.body);
                const std::string_view bytes = fixed ? r.staticBody : std::string_view(out->body);
                res->body() = {bytes.data(), bytes.size()};
            }
        }
        res->keep_alive(keepAlive && !core_->stopping);
        const bool closeAfter = !res->keep_alive();
        out->serializer.emplace(*res);
        writeSome(std::move(out), closeAfter);
    }

    // Piece by piece, so the deadline measures silence rather than the time a large answer
    // takes a slow reader.
    void writeSome(std::shared_ptr<Outgoing> out, bool closeAfter) {
        stream_.expires_after(core_->options.answerStallTimeout);
        auto& serializer = *out->serializer;
        bhttp::async_write_some(stream_, serializer,
                                [self = shared_from_this(), out = std::move(out), closeAfter](
                                    beast::error_code ec, std::size_t bytes) mutable {
                                    self->slot_.moved(bytes);
                                    if (ec) return self->closeSocket();
                                    if (!out->serializer->is_done()) return self->writeSome(std::move(out), closeAfter);
                                    out.reset();  // sent: its bytes no longer count
                                    if (self->unreadInput_) return self->lingeringClose();
                                    if (closeAfter || self->core_->stopping) return self->closeSocket();
                                    self->readHeader();
                                });
    }

    // Half-close, then read what the client still sends (e.g. a refused body) so the kernel does
    // not answer it with a reset that could destroy our response before the client reads it.
    void lingeringClose() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLingerTimeout);
        drain();
    }

    void drain() {
        stream_.async_read_some(buffer_.prepare(16u << 10),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->closeSocket();
                                    self->drain();
                                });
    }

    void closeSocket() {
        unmarkIdle();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        stopTimer_.cancel();
        setAnswering(false);
        bodyHold_.release();
    }

    void unmarkIdle() {
        if (idleKey_ == 0) return;
        core_->unmarkIdle(idleKey_);
        idleKey_ = 0;
    }

    ConnectionSlot slot_;        // moves to the WebSocket session on an upgrade
    std::uint64_t idleKey_ = 0;  // listed idle under this key while waiting for a request header
    std::string remote_;
    BudgetHold bodyHold_;                              // the body being received, against the bodies' bounds
    std::chrono::steady_clock::time_point windowEnd_;  // by when the body's window must be met
    std::size_t windowBytes_ = 0;
    Ends ends_;
    beast::tcp_stream stream_;
    net::steady_timer stopTimer_{stream_.get_executor()};
    bool answering_ = false;        // from a complete request until its answer is written
    bool awaitingHandler_ = false;  // a long handler runs for this session
    bool unreadInput_ = false;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    // What the header block decided, for the request being read. Routes are fixed while
    // serving, so the pointers stay valid.
    ParsedTarget target_;
    StringPairs params_;
    const Route* route_ = nullptr;
    const std::shared_ptr<const WebSocketHandlers>* socket_ = nullptr;
};

// ---- listener -----------------------------------------------------------------------------------

// Programs the process starts (the system browser, the embedded browser's
// helper processes) must not hold the port or a connection open after us.
void keepFromChildProcesses(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

class Listener : public std::enable_shared_from_this<Listener> {
public:
    explicit Listener(std::shared_ptr<Core> core)
        : core_(std::move(core)), acceptor_(net::make_strand(core_->ioc)), retry_(acceptor_.get_executor()) {}

    // Throws std::system_error (e.g. address in use).
    void listen(const tcp::endpoint& endpoint) {
        acceptor_.open(endpoint.protocol());
        keepFromChildProcesses(acceptor_.native_handle());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    uint16_t port() const { return acceptor_.local_endpoint().port(); }

    void accept() {
        if (!acceptor_.is_open()) return;
        if (core_->connections.load() >= core_->connectionLimit) return waitForRoom();
        acceptor_.async_accept(net::make_strand(core_->ioc),
                               beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
    }

    // From any thread, after a pause: accepting goes on on the acceptor's strand.
    void resume() {
        net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
    }

    void close() {
        net::post(acceptor_.get_executor(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            beast::error_code ignored;
            self->acceptor_.close(ignored);
            self->retry_.cancel();
        });
    }

private:
    void onAccept(beast::error_code ec, tcp::socket socket) {
        if (!acceptor_.is_open() || ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors and the like: back off instead of spinning.
            logError("accept", ec.message());
            retry_.expires_after(100ms);
            retry_.async_wait([self = shared_from_this()](beast::error_code wait) {
                if (!wait && self->acceptor_.is_open()) self->accept();
            });
            return;
        }
        keepFromChildProcesses(socket.native_handle());
        // Small answers and websocket frames should not wait for delayed ACKs.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        ConnectionSlot slot(core_, endsOf(socket).remoteHost);
        if (!core_->crowded()) crowdNoted_ = false;
        const bool overShare = !core_->withinAddressShare(slot.state());
        std::make_shared<HttpSession>(core_, std::move(socket), std::move(slot))->start(overShare);
        accept();
    }

    // At the bound, once a connection is waiting to be accepted, the oldest connection waiting
    // for a request makes room; with none waiting, accepting pauses until a connection ends or
    // goes idle, rather than failing on every attempt.
    void waitForRoom() {
        acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (!ec && self->acceptor_.is_open()) self->makeRoom();
        });
    }

    void makeRoom() {
        if (!core_->waitForRoom()) return accept();
        if (!crowdNoted_) {
            crowdNoted_ = true;
            logError("accept", std::to_string(core_->connectionLimit) +
                                   " connections, the most the descriptor limit allows: the longest idle ones "
                                   "make room, or new ones wait for one to end");
        }
    }

    std::shared_ptr<Core> core_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    bool crowdNoted_ = false;  // the bound was reached and said so; cleared once below 3/4 of it
};

// Raises the soft descriptor limit to the hard one, and answers how many connections may be
// open at once: the soft limit less the reserve for the process's own files.
std::size_t connectionBound(const ServerOptions& options) {
    std::size_t bound = std::numeric_limits<std::size_t>::max();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        if (limit.rlim_cur != RLIM_INFINITY) {
            const auto soft = static_cast<std::size_t>(limit.rlim_cur);
            bound = soft > 2 * options.descriptorReserve ? soft - options.descriptorReserve : soft / 2;
        }
    }
    if (options.maxConnections > 0) bound = std::min(bound, options.maxConnections);
    return std::max<std::size_t>(bound, 1);
}

tcp::endpoint resolveEndpoint(net::io_context& ioc, const std::string& host, uint16_t port) {
    beast::error_code ec;
    const auto address = net::ip::make_address(host, ec);
    if (!ec) return {address, port};
    tcp::resolver resolver(ioc);
    const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);
    return *results.begin();
}

void runWorker(Core& core) {
    currentWorkerCore = &core;
    // A stray exception out of a completion handler must not take the pool down.
    for (;;) {
        try {
            core.ioc.run();
            return;
        } catch (const std::exception& e) {
            logError("worker", messageOf(e));
        } catch (...) {
            logError("worker", "unknown exception");
        }
    }
}

}  // namespace

// ---- Request / Response -------------------------------------------------------------------------

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return std::string_view(value);
    return std::nullopt;
}

std::optional<std::string_view> Request::queryParam(std::string_view name) const {
    for (const auto& [key, value] : query)
        if (key == name) return std::string_view(value);
    return std::nullopt;
}

std::string_view Request::pathParam(std::string_view name) const {
    for (const auto& [key, value] : pathParams)
        if (key == name) return value;
    return {};
}

Response Response::text(std::string body, unsigned status) {
    Response r;
    r.status = status;
    r.contentType = "text/plain; charset=UTF-8";
    r.body = std::move(body);
    return r;
}

Response Response::bytes(std::string body, std::string contentType) {
    Response r;
    r.contentType = std::move(contentType);
    r.body = std::move(body);
    return r;
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::embedded(std::string_view bytes, std::string contentType) {
    Response r;
    r.contentType = std::move(contentType);
    r.staticBody = bytes;
    return r;
}

Response Response::redirect(std::string location, unsigned status) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

HttpError::HttpError(unsigned status) : std::runtime_error("HTTP status " + std::to_string(status)), status(status) {}

// ---- Server -----------------------------------------------------------------------------------------

struct Server::Impl {
    std::string host;
    uint16_t requestedPort;
    Module module;
    std::shared_ptr<Core> core;
    std::vector<Registration> registrations;
    std::shared_ptr<Listener> listener;
    std::vector<std::thread> threads;
    std::atomic<uint16_t> port{0};

    std::mutex stateMutex;
    std::condition_variable stopCv;
    bool started = false;
    bool stopRequested = false;
    std::mutex joinMutex;

    bool onWorkerThread() const { return currentWorkerCore == core.get(); }

    // Returns whether this call was the one that asked.
    bool requestStop() {
        std::shared_ptr<Listener> acceptor;
        {
            std::lock_guard lock(stateMutex);
            if (stopRequested) return false;
            stopRequested = true;
            acceptor = listener;
        }
        stopCv.notify_all();
        // Sessions first: the pending accept keeps the workers running until every shutdown
        // request is queued.
        core->stopSessions();
        if (acceptor) acceptor->close();
        return true;
    }

    void joinWorkers() {
        std::lock_guard lock(joinMutex);
        for (auto& t : threads)
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
};

Server::Server(std::string host, uint16_t port, Module module, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->host = std::move(host);
    impl_->requestedPort = port;
    impl_->module = std::move(module);
    impl_->core = std::make_shared<Core>(options);
}

Server::~Server() {
    stop();
    // Only reached with live threads when destroyed from a handler: let that thread finish alone.
    for (auto& t : impl_->threads)
        if (t.joinable()) t.detach();
}

void Server::route(Method method, std::string pattern, Handler handler, BodySize bodySize, Work work) {
    impl_->core->routes[methodIndex(method)].add(pattern, Route{std::move(handler), bodySize, work});
    impl_->registrations.push_back({method, std::move(pattern)});
}

const std::vector<Registration>& Server::registrations() const { return impl_->registrations; }

void Server::webSocket(std::string pattern, WebSocketHandlers handlers) {
    impl_->core->sockets.add(pattern, std::make_shared<const WebSocketHandlers>(std::move(handlers)));
}

void Server::start(bool wait) {
    {
        std::lock_guard lock(impl_->stateMutex);
        if (impl_->started) throw std::logic_error("Server::start called twice");
        impl_->started = true;
        if (impl_->stopRequested) return;
    }
    if (impl_->module) impl_->module(*this);

    auto& core = impl_->core;
    // The descriptor limit is raised here, where the executable starts serving, before the
    // first connection: the stores, logs, audio and plugins opened from now on count against
    // it as well.
    core->connectionLimit = connectionBound(core->options);
    // Half of what the descriptors allow, whatever cap is set on the connections besides.
    ServerOptions uncapped = core->options;
    uncapped.maxConnections = 0;
    core->addressLimit = core->options.connectionsPerAddress > 0
                             ? core->options.connectionsPerAddress
                             : std::max<std::size_t>(connectionBound(uncapped) / 2, 1);
    auto listener = std::make_shared<Listener>(core);
    core->resumeAccepting = [weak = std::weak_ptr<Listener>(listener)] {
        if (auto self = weak.lock()) self->resume();
    };
    try {
        listener->listen(resolveEndpoint(core->ioc, impl_->host, impl_->requestedPort));
    } catch (const boost::system::system_error& e) {
        throw std::system_error(std::error_code(e.code()),
                                "cannot listen on " + impl_->host + ":" + std::to_string(impl_->requestedPort));
    }
    impl_->port = listener->port();
    listener->accept();
    {
        std::lock_guard lock(impl_->stateMutex);
        impl_->listener = listener;
        if (impl_->stopRequested) listener->close();  // stop() raced with start()
    }

    unsigned count = core->options.threads;
    if (count == 0) count = std::max(2u, std::thread::hardware_concurrency());
    {
        std::lock_guard lock(impl_->joinMutex);  // a concurrent stop() joins only after this
        impl_->threads.reserve(count);
        for (unsigned i = 0; i < count; ++i) impl_->threads.emplace_back([core] { runWorker(*core); });
    }

    if (wait) {
        std::unique_lock lock(impl_->stateMutex);
        impl_->stopCv.wait(lock, [&] { return impl_->stopRequested; });
        lock.unlock();
        impl_->joinWorkers();
    }
}

void Server::stop() {
    impl_->requestStop();
    // From a handler the worker cannot join itself; start(true) or the destructor joins.
    if (!impl_->onWorkerThread()) impl_->joinWorkers();
}

uint16_t Server::port() const { return impl_->port; }

}  // namespace platform::http
