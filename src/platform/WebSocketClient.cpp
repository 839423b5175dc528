#include "platform/WebSocketClient.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

namespace platform {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

bool hostNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; }
bool ipv6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }
// Anything that would break the request line or smuggle a header.
bool targetChar(char c) { return c > ' ' && c != '\x7f' && c != '#'; }

std::string hostHeader(const WebSocketAddress& address) {
    std::string host = address.host.find(':') == std::string::npos ? address.host : "[" + address.host + "]";
    if (address.port != 80) host += ":" + std::to_string(address.port);
    return host;
}

using SessionEnd = WebSocketClient::SessionEnd;
using EndReason = WebSocketClient::EndReason;

// One session on an io_context of its own, run by the calling thread. Every
// member is touched on that thread only; requestStop() posts there.
class Session {
public:
    Session(net::io_context& ioc, const WebSocketClient::Options& options, WebSocketAddress address,
            const WebSocketClient::Handlers& handlers)
        : ioc_(ioc),
          options_(options),
          address_(std::move(address)),
          handlers_(handlers),
          resolver_(ioc),
          ws_(ioc),
          deadline_(ioc),
          closeDeadline_(ioc) {}

    void requestStop() {
        net::post(ioc_, [this] { stop(); });
    }

    net::awaitable<void> run() {
        beast::error_code ec;
        auto token = net::redirect_error(net::use_awaitable, ec);

        // Name look-up and connect share one deadline.
        deadline_.expires_after(options_.connectTimeout);
        deadline_.async_wait([this](beast::error_code waitError) {
            if (waitError || phase_ != Phase::Connecting) return;
            timedOut_ = true;
            abortConnecting();
        });
        const auto endpoints = co_await resolver_.async_resolve(address_.host, std::to_string(address_.port),
                                                                tcp::resolver::numeric_service, token);
        if (ec || interrupted()) co_return openFailed("name look-up", ec);
        co_await beast::get_lowest_layer(ws_).async_connect(endpoints, token);
        if (ec || interrupted()) co_return openFailed("connect", ec);
        phase_ = Phase::Handshaking;
        deadline_.cancel();

        // From here the stream keeps its own timers: the handshake time-out
        // and the idle time-out with pings.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = options_.handshakeTimeout;
        timeouts.idle_timeout = options_.idleTimeout;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "Vantro"); }));
        ws_.read_message_max(options_.messageLimit);
        websocket::response_type answer;
        co_await ws_.async_handshake(answer, hostHeader(address_), address_.target, token);
        if (ec == websocket::error::upgrade_declined)
            co_return openFailed("handshake", "the peer answered " + std::to_string(answer.result_int()));
        if (ec || interrupted()) co_return openFailed("handshake", ec);
        phase_ = Phase::Open;

        if (handlers_.onOpen) handlers_.onOpen();
        beast::flat_buffer buffer;
        for (;;) {
            // After a stop, reading goes on (frames dropped) until the close exchange ends.
            co_await ws_.async_read(buffer, token);
            if (ec) break;
            if (!cancelled_ && ws_.got_text() && handlers_.onText)
                handlers_.onText(std::string_view(static_cast<const char*>(buffer.cdata().data()), buffer.size()));
            buffer.consume(buffer.size());
        }
        phase_ = Phase::Ended;
        closeDeadline_.cancel();
        if (cancelled_) {
            end_ = {EndReason::Cancelled, "cancelled"};
        } else if (ec == websocket::error::closed) {
            const websocket::close_reason& reason = ws_.reason();
            std::string detail = "closed by the peer (" + std::to_string(reason.code) + ")";
            if (!reason.reason.empty()) detail += ": " + std::string(reason.reason.c_str());
            end_ = {EndReason::PeerClosed, std::move(detail)};
        } else {
            end_ = {EndReason::ConnectionLost, ec.message()};
        }
    }

    // The outcome once run() has finished: the end, or the reason it never opened.
    SessionEnd outcome() const {
        if (!openError_.empty()) throw WebSocketClientError(openError_);
        return end_;
    }

private:
    enum class Phase { Connecting, Handshaking, Open, Ended };

    void stop() {
        if (cancelled_ || phase_ == Phase::Ended) return;
        cancelled_ = true;
        if (phase_ == Phase::Open) {
            // A polite close; the pending read ends once the peer answers it.
            // The stream's own closing timer is no bound: every byte that comes
            // renews it, so a peer that keeps a frame coming a byte at a time
            // would hold the session for good. The socket is shut at the
            // deadline instead, whatever the exchange has reached.
            ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
            closeDeadline_.expires_after(options_.closeTimeout);
            closeDeadline_.async_wait([this](beast::error_code waitError) {
                if (waitError || phase_ == Phase::Ended) return;
                beast::error_code ignored;
                beast::get_lowest_layer(ws_).socket().close(ignored);
            });
        } else {
            abortConnecting();
        }
    }

    // A stop or time-out that lands after a step of the opening has completed,
    // its completion already queued, cancels nothing: each step's result is
    // checked for it as well, or the session would open after all.
    bool interrupted() const { return cancelled_ || timedOut_; }

    void abortConnecting() {
        resolver_.cancel();
        beast::get_lowest_layer(ws_).close();
    }

    void openFailed(const char* stage, const beast::error_code& ec) {
        openFailed(stage, timedOut_ ? std::string("timed out") : ec.message());
    }

    void openFailed(const char* stage, std::string detail) {
        phase_ = Phase::Ended;
        deadline_.cancel();
        if (cancelled_) {
            end_ = {EndReason::Cancelled, "cancelled"};
            return;
        }
        openError_ = "WebSocket to " + hostHeader(address_) + address_.target + ": " + stage + " failed: " + detail;
    }

    net::io_context& ioc_;
    const WebSocketClient::Options& options_;
    const WebSocketAddress address_;
    const WebSocketClient::Handlers& handlers_;
    tcp::resolver resolver_;
    websocket::stream<beast::tcp_stream> ws_;
    net::steady_timer deadline_;       // opening
    net::steady_timer closeDeadline_;  // closing after a stop
    Phase phase_ = Phase::Connecting;
    bool cancelled_ = false;
    bool timedOut_ = false;
    SessionEnd end_{EndReason::ConnectionLost, {}};
    std::string openError_;
};

}  // namespace

std::optional<WebSocketAddress> parseWebSocketUrl(std::string_view url) {
    constexpr std::string_view scheme = "ws://";
    if (url.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    const std::size_t targetStart = std::min(rest.find('/'), rest.find('?'));
    std::string_view authority = rest.substr(0, targetStart);
    const std::string_view target =
        targetStart == std::string_view::npos ? std::string_view{} : rest.substr(targetStart);

    WebSocketAddress address;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view host = authority.substr(1, close - 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), ipv6Char)) return std::nullopt;
        address.host = host;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        const std::size_t colon = authority.find(':');
        const std::string_view host = authority.substr(0, colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), hostNameChar)) return std::nullopt;
        address.host = host;
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        }
    }
    if (!portText.empty()) {
        if (portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const int port = std::stoi(std::string(portText));
        if (port < 1 || port > 65535) return std::nullopt;
        address.port = static_cast<std::uint16_t>(port);
    }
    if (!std::all_of(target.begin(), target.end(), targetChar)) return std::nullopt;
    address.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    return address;
}

WebSocketClient::WebSocketClient() : WebSocketClient(Options{}) {}

WebSocketClient::WebSocketClient(Options options) : options_(options) {}

WebSocketClient::SessionEnd WebSocketClient::runSession(std::string_view url, const Handlers& handlers,
                                                        std::stop_token stop) const {
    std::optional<WebSocketAddress> address = parseWebSocketUrl(url);
    if (!address) throw WebSocketClientError("not a ws:// address: " + std::string(url));
    if (stop.stop_requested()) return {EndReason::Cancelled, "cancelled"};

    net::io_context ioc(1);
    Session session(ioc, options_, std::move(*address), handlers);
    std::exception_ptr failure;
    // Stopping the context once the session is over drops the stream's own
    // timers instead of waiting for them.
    net::co_spawn(ioc, session.run(), [&](std::exception_ptr e) {
        failure = e;
        ioc.stop();
    });
    std::stop_callback onStop(stop, [&session] { session.requestStop(); });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
    return session.outcome();
}

}  // namespace platform
