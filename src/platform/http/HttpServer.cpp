#include "platform/http/HttpServer.hpp"

#include "platform/TypeName.hpp"
#include "platform/http/HttpServerParts.hpp"

#include <fcntl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <thread>

namespace platform::http {

namespace detail {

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

namespace {

std::string addressText(net::ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

}  // namespace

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

thread_local const Core* currentWorkerCore = nullptr;

}  // namespace detail

using namespace detail;

namespace {

using namespace std::chrono_literals;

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
        startHttpSession(core_, std::move(socket), std::move(slot), overShare);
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

Response Response::busy(const std::string& why) {
    Response r = text("Busy: " + why + ". Try again later.\n", 503);
    r.headers.emplace_back("Retry-After", "5");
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

void Server::route(Method method, std::string pattern, Handler handler, BodySize bodySize, Work work, Admit admit) {
    impl_->core->routes[methodIndex(method)].add(pattern, Route{std::move(handler), bodySize, work, std::move(admit)});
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
