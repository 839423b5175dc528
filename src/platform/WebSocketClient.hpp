#pragma once
// A client for the WebSocket feeds of peer instances (plain ws only). Beast
// stays in the .cpp file.
//
// Use: a follower task calls runSession() with the peer's address and a text
// handler. The call blocks the task while the session lasts, hands every text
// frame to the handler in order, and returns once the session has ended, so
// the follower decides whether and when to reconnect:
//
//     std::stop_source stop;                          // stop.request_stop() ends it
//     for (;;) {
//         try {
//             const auto end = client.runSession(url, {.onText = handle}, stop.get_token());
//             if (end.reason == WebSocketClient::EndReason::Cancelled) break;
//         } catch (const WebSocketClientError& e) { print(e.what()); }
//         wait before trying again
//     }
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace platform {

// The session could not be opened: bad address, no connection, or no handshake
// within the time-outs.
struct WebSocketClientError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "ws://host[:port][/path][?query]"; port 80 when absent. Anything else, or a
// port outside 1..65535, gives no address.
struct WebSocketAddress {
    std::string host;  // name or IP literal, without the IPv6 brackets
    std::uint16_t port = 80;
    std::string target;  // path and query, "/" at least
};
std::optional<WebSocketAddress> parseWebSocketUrl(std::string_view url);

class WebSocketClient {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout{3'000};    // name look-up and TCP connect
        std::chrono::milliseconds handshakeTimeout{3'000};  // the upgrade exchange
        // From a stop to the socket shut: the closing exchange gets this long
        // whatever the peer does (answers nothing, or keeps a frame coming).
        std::chrono::milliseconds closeTimeout{2'000};
        // Silence allowed on an open session; pings go out at half of it, so a
        // quiet peer that still answers is kept and a vanished one is dropped.
        std::chrono::milliseconds idleTimeout{60'000};
        std::size_t messageLimit = 64u << 10;  // a larger message ends the session
    };

    enum class EndReason {
        PeerClosed,      // the peer sent a close frame
        ConnectionLost,  // the connection broke, went silent or carried a message over the limit
        Cancelled,       // the stop token was triggered
    };
    struct SessionEnd {
        EndReason reason;
        std::string detail;  // readable cause, for printing
    };

    struct Handlers {
        std::function<void()> onOpen{};                  // once the handshake is done; may be empty
        std::function<void(std::string_view)> onText{};  // each text frame; binary frames are dropped
    };

    WebSocketClient();
    explicit WebSocketClient(Options options);

    // Opens a session and reads it until it ends. The handlers run on the
    // calling thread; an exception from one closes the connection and
    // propagates. A stop requested before or during the session ends it with
    // Cancelled, never with an error. Throws WebSocketClientError when the
    // session cannot be opened. Safe to call from several threads at once.
    SessionEnd runSession(std::string_view url, const Handlers& handlers, std::stop_token stop = {}) const;

private:
    Options options_;
};

}  // namespace platform
