// Opening the client: GET "/" on loopback against the server with the real
// routes, from opening the connection to holding the whole answer, as a
// browser's first visit does (BM_GetPage); then also the script and style
// sheet the page names, on the same connection, which is all a browser needs
// before the client runs (BM_GetPageWithAssets). Goal: the page in under
// 50 ms (counters p50_ms and p99_ms, over a fixed number of requests).
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchLibrary.hpp"
#include "Module.hpp"
#include "platform/http/HttpServer.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr int REQUESTS = 200;

class PageClient {
public:
    explicit PageClient(std::uint16_t port) : port_(port), socket_(io_) { connect(); }

    void reconnect() {
        boost::system::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        buffer_.clear();
        connect();
    }
    // The answer's size in bytes; anything but a 200 is an error.
    std::size_t get(const std::string& target) {
        http::request<http::empty_body> request{http::verb::get, target, 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        request.set(http::field::accept_encoding, "identity");
        request.keep_alive(true);
        http::write(socket_, request);
        http::response<http::string_body> response;
        http::read(socket_, buffer_, response);
        if (response.result_int() != 200)
            throw std::runtime_error(target + " answered " + std::to_string(response.result_int()));
        return response.body().size();
    }

private:
    void connect() {
        socket_.connect({asio::ip::address_v4::loopback(), port_});
        socket_.set_option(asio::ip::tcp::no_delay(true));
    }

    std::uint16_t port_;
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

void measurePage(benchmark::State& state, const std::vector<std::string>& targets) {
    benchlib::BenchStorage storage;
    Engine engine{storage.root().string(), "127.0.0.1", 0};
    engine.start();
    platform::http::Server& server = engine.server();
    std::vector<double> times;
    std::size_t bytes = 0;
    {
        PageClient client(server.port());
        for (const auto& target : targets) client.get(target);  // a first load, outside the measurement
        for (auto _ : state) {
            const auto start = Clock::now();
            client.reconnect();
            bytes = 0;
            for (const auto& target : targets) bytes += client.get(target);
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    engine.stop();
    state.counters["p50_ms"] = benchlib::quantile(times, 0.5);
    state.counters["p99_ms"] = benchlib::quantile(times, 0.99);
    state.counters["max_ms"] = benchlib::quantile(times, 1.0);
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_GetPage(benchmark::State& state) { measurePage(state, {"/"}); }
BENCHMARK(BM_GetPage)->Iterations(REQUESTS)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetPageWithAssets(benchmark::State& state) { measurePage(state, {"/", "/app.css", "/app.js"}); }
BENCHMARK(BM_GetPageWithAssets)->Iterations(REQUESTS)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
