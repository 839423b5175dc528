// The yardstick of the HTTP throughput run (scripts/latency.sh): a plain Beast
// server that answers every request with "hello" over keep-alive, on as many
// threads as vantro-server serves with.
//   vantro-hello-server [port] [threads]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Answers each HTTP request on a loopback port with the same five-byte text. The accept loop makes
// one session per connection, and a session alternates read and write, each started by the other's
// completion. With one operation pending at a time, its members need no lock although any thread
// may run the handler. The pending handler's shared pointer keeps the session alive; when a chain
// ends, the session and its socket go.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}
    void start() { read(); }

private:
    void read() {
        request_ = {};
        http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) self->answer();
        });
    }

    void answer() {
        response_ = {};
        response_.version(request_.version());
        response_.result(http::status::ok);
        response_.set(http::field::content_type, "text/plain");
        // Needs the version set first: whether keep-alive needs a Connection header depends on it.
        response_.keep_alive(request_.keep_alive());
        response_.body() = "hello";
        response_.prepare_payload();
        // The write refers to response_ until it completes, hence a member, not a local.
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec && self->response_.keep_alive()) self->read();
        });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            socket.set_option(tcp::no_delay(true));
            std::make_shared<Session>(std::move(socket))->start();
        }
        // Waits for the next connection even after an error, which also keeps run() from
        // returning.
        accept(acceptor);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 8081);
    // hardware_concurrency() may give 0; the default is then 2 threads.
    const unsigned threads =
        argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::max(2u, std::thread::hardware_concurrency());
    asio::io_context ioc(static_cast<int>(threads));
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), port});
    accept(acceptor);
    std::printf("hello server on port %u, %u threads\n", port, threads);
    std::fflush(stdout);
    std::vector<std::thread> pool;
    // Starts at 1 because the main thread also serves: 4 threads means 3 here.
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
}
