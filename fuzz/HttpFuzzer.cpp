// Raw bytes to the real HTTP server on a loopback port: Beast's parser with
// the server's header and body limits, the Origin/Host checks, percent-
// decoding and routing. The routes are the request routes of the route table
// (bodies decoded by their codec) and the page, upload and channel patterns.
// Every request gets an answer or the connection is closed; no route answers
// 500 (an exception the server did not expect).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzSupport.hpp"
#include "api/Routing.hpp"
#include "platform/http/HttpServer.hpp"

namespace {

using namespace platform::http;

// The body of an answer names what the router gave the handler.
Response echo(const Request& request) {
    std::string text = request.path;
    for (const auto& [name, value] : request.pathParams) text += "\n" + name + "=" + value;
    for (const auto& [name, value] : request.query) text += "\n?" + name + "=" + value;
    return Response::text(text);
}

void registerRoutes(Server& server) {
    for (const api::RequestCodec& codec : api::requestCodecs()) {
        auto roundTrip = codec.roundTrip;
        const bool readsBody = codec.readsBody;
        server.route(
            codec.method, codec.path,
            [roundTrip, readsBody](const Request& request) {
                if (!readsBody) return echo(request);
                try {
                    return Response::text(roundTrip(request.body));
                } catch (const codec::json::DecodeError&) {
                    throw HttpError(400);
                }
            },
            codec.bodySize);
    }
    // The shapes of the page and upload routes.
    for (const char* pattern :
         {"/", "/editPlugin", "/grid/{n}", "/grid/{n}/", "/grid/{n}/{filename...}", "/{staticPath...}"})
        server.route(Method::GET, pattern, echo);
    server.route(Method::POST, "/uploadClient", echo, BodySize::Large);
    server.route(Method::POST, "/updateFirmware", echo, BodySize::Large);
    for (const char* channel : {"/ws", "/ws/midi", "/ws/performance"})
        server.webSocket(channel, {.onOpen = [](const auto& session) { session->close(); },
                                   .onText = {},
                                   .onClose = [](const auto&) {},
                                   .onError = {}});
}

Server& server() {
    static Server* running = [] {
        ServerOptions options;
        // Small limits, so that the fuzzer reaches them.
        options.bodyLimit = 4096;
        options.largeBodyLimit = 16384;
        options.webSocketMessageLimit = 1024;
        options.threads = 2;
        auto* made = new Server("127.0.0.1", 0, registerRoutes, options);
        made->start(false);
        return made;
    }();
    return *running;
}

// A blocking loopback connection to the server, or -1 with errno set.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fuzz::fail("no socket");
    // Reset on close: no TIME_WAIT pile-up over millions of connections.
    const linger noLinger{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    const timeval wait{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint16_t port = server().port();
    // A connect can fail for reasons of the machine, not the server: a SYN
    // that meets the server's TIME_WAIT of an earlier connection on the same
    // port is refused, and a loaded machine can let the accept wait. Only a
    // server that never takes a connection is a finding.
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        if (attempt == 5) fuzz::fail("no connection: " + std::string(std::strerror(errno)));
        if (attempt > 0) ::usleep(100'000);
        fd = connectTo(port);
    }
    // The server may answer and close before it has read everything.
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (answer.find("HTTP/1.1 500") != std::string::npos) fuzz::fail("a request was answered 500:\n" + answer);
    return 0;
}
