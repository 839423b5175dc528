#pragma once

// The HTTP server's own parts, shared by its files (HttpServer.cpp, HttpSession.cpp,
// WebSocketUpgrade.cpp, ConnectionBound.cpp, SharedBudget.cpp) and by nothing else:
// Beast and Asio stay out of HttpServer.hpp.

#include "platform/Tasks.hpp"
#include "platform/http/HttpServer.hpp"
#include "platform/http/RequestGuard.hpp"
#include "platform/http/Routing.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace detail {

constexpr std::size_t kSmallAnswer = 64u << 10;  // sent whatever else waits for its reader
// At a stop, what a connection writes (an answer, a frame, the close handshake) has this long
// before its socket is shut, so no client can hold the stop.
constexpr std::chrono::milliseconds kStopGrace{2000};

bool iequals(std::string_view a, std::string_view b);
void logError(std::string_view where, std::string_view what);

constexpr std::size_t kMethodCount = 7;
inline std::size_t methodIndex(Method m) { return static_cast<std::size_t>(m); }

// Both ends of the connection as the socket has them; empty and 0 when unknown.
struct Ends {
    std::string remoteHost;
    std::uint16_t remotePort = 0;
    std::string localHost;
    std::uint16_t localPort = 0;
};

Ends endsOf(const tcp::socket& socket);

// ---- shared state --------------------------------------------------------------------------

// Which bound a holding met; named in the refusal. OneLarge: the holding is over one
// connection's share, which only one large holding at a time may pass, and another is held.
enum class Bound { None, Total, Address, OneLarge };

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
    Bound take(const std::string& address, std::size_t bytes, Hold& hold);
    void give(const std::string& address, Hold& hold);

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
    Bound refuse(const std::string& address, const Usage& usage, Bound bound);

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
    Admit admit;  // may be empty: every request is admitted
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
        switch (size) {
            case BodySize::Standard: break;
            case BodySize::Medium: return options.mediumBodyLimit;
            case BodySize::Large: return options.largeBodyLimit;
        }
        return options.bodyLimit;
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

    std::shared_ptr<ConnectionState> connectionStarted(std::string address);
    void connectionEnded(const ConnectionState& state);

    void attach(ConnectionState& state, std::weak_ptr<SessionBase> session) {
        std::lock_guard lock(roomMutex);
        state.session = std::move(session);
    }

    // From the listener, for a connection just accepted: when its address now holds more than
    // its share, asks that address's connection that has moved the fewest bytes to make room.
    // False when none may (all are being answered): the new one must go.
    bool withinAddressShare(const ConnectionState& state);

    std::uint64_t markIdle(std::weak_ptr<SessionBase> session);
    void unmarkIdle(std::uint64_t key) {
        std::lock_guard lock(roomMutex);
        idle.erase(key);
    }

    // From the listener, with a connection waiting to be accepted: false when there is room
    // now; otherwise asks the oldest idle session, if any, to close, and accepting waits.
    bool waitForRoom();
    // From a session asked to close that had meanwhile got a request: the next oldest instead.
    void evictNext();

private:
    // Under roomMutex: of the connections `eligible` picks that are not being answered, the one
    // that has moved the fewest bytes, the oldest of equals.
    template <class Eligible>
    std::shared_ptr<SessionBase> leastProgress(Eligible eligible);
    std::pair<std::shared_ptr<SessionBase>, std::uint64_t> takeOldestIdle();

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

// Which server's pool the current thread belongs to, so stop() from a handler does not join itself.
extern thread_local const Core* currentWorkerCore;

// Unregisters on destruction; the Core (and its io_context) outlives every socket.
class Registered : public SessionBase {
public:
    explicit Registered(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~Registered() override { core_->remove(this); }

protected:
    std::shared_ptr<Core> core_;
};

// Raises the soft descriptor limit to the hard one, and answers how many connections may be
// open at once: the soft limit less the reserve for the process's own files.
std::size_t connectionBound(const ServerOptions& options);

// Starts serving an accepted connection. `overShare`: its address holds more connections than
// its share and none of the others could make room, so it is answered 503 and closed.
void startHttpSession(std::shared_ptr<Core> core, tcp::socket&& socket, ConnectionSlot slot, bool overShare);

// Takes over a connection whose request asked for a WebSocket upgrade: `upgrade` is that request.
void startWebSocketSession(std::shared_ptr<Core> core, beast::tcp_stream&& stream, Request request,
                           std::shared_ptr<const WebSocketHandlers> handlers, ConnectionSlot slot,
                           bhttp::request<bhttp::string_body>&& upgrade);

}  // namespace detail
}  // namespace platform::http
