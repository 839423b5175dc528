// What the user feels of putting an instrument on a voice: from sending the
// POST to reading its answer, by which time the instrument is published on
// the mixer voice (so a note started next plays it from its first block).
// The real server runs on a loopback port over a storage root of its own,
// with a collection of 100 seven-node members, and a "/ws" client reads every
// tree the changes push. Requests go over one kept-alive connection, as a
// browser sends them.
//
// Goals, median and 99th percentile of the answer time (counters p50_ms and
// p99_ms, over a fixed number of requests): at most 5 and 10 ms for placing a
// member whose cached instrument is in memory and for a 1 s sampler sent
// whole. A diagram is rendered on the request's thread first; what it adds
// beyond its render (the answer time less an in-process render of the same
// diagram, counter beyond_render_p50_ms) should stay within 5 ms.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchLibrary.hpp"
#include "Module.hpp"
#include "api/SharedModels/CollectionMessages.hpp"
#include "api/SharedModels/SetAsInstrumentMessages.hpp"
#include "engine/Mixer.hpp"
#include "engine/StandardInstrumentConstruction/InstrumentMaker.hpp"
#include "model/ConcreteInstrumentSpec.hpp"
#include "model/Conversions.hpp"
#include "platform/WebSocketClient.hpp"
#include "platform/http/HttpServer.hpp"
#include "reporters/Stores.hpp"
#include "reporters/UserBlockStores.hpp"
#include "reporters/VoiceOverseer.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr int MEMBER_COUNT = 100;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One kept-alive HTTP/1.1 connection to the server.
class Connection {
public:
    explicit Connection(std::uint16_t port) : socket_(io_) {
        socket_.connect({asio::ip::address_v4::loopback(), port});
        socket_.set_option(asio::ip::tcp::no_delay(true));
        host_ = "127.0.0.1:" + std::to_string(port);
    }
    // The answer's body; a status other than 200 is an error.
    std::string post(const std::string& target, const std::string& body) {
        http::request<http::string_body> request{http::verb::post, target, 11};
        request.set(http::field::host, host_);
        request.set(http::field::content_type, "application/json");
        request.keep_alive(true);
        request.body() = body;
        request.prepare_payload();
        http::write(socket_, request);
        http::response<http::string_body> response;
        http::read(socket_, buffer_, response);
        if (response.result_int() != 200)
            throw std::runtime_error(target + " answered " + std::to_string(response.result_int()));
        return std::move(response.body());
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::string host_;
};

// A "/ws" client reading every tree on a thread of its own.
class TreeReader {
public:
    explicit TreeReader(std::uint16_t port) {
        thread_ = std::jthread([this, url = "ws://127.0.0.1:" + std::to_string(port) + "/ws"](std::stop_token stop) {
            try {
                platform::WebSocketClient({.messageLimit = 256u << 20})
                    .runSession(url, {.onText = [this](std::string_view) { frames_.fetch_add(1); }}, stop);
            } catch (const std::exception&) {}
        });
    }
    long frames() const { return frames_.load(); }
    // Waits until `count` trees have come, at most a few seconds.
    bool waitFor(long count) const {
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (frames() < count) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    std::atomic<long> frames_{0};
    std::jthread thread_;  // last: stopped and joined first
};

// The server over a fresh storage root holding the collection, with a "/ws"
// client that has its first tree.
class Rig {
public:
    Rig() {
        storage_.write("collection", benchlib::collectionText(MEMBER_COUNT));
        engine_.emplace(storage_.root().string(), "127.0.0.1", 0);
        engine_->start();
        reader_ = std::make_unique<TreeReader>(engine_->port());
        if (!reader_->waitFor(1)) throw std::runtime_error("no tree on /ws");
        connection_ = std::make_unique<Connection>(engine_->port());
    }
    ~Rig() {
        connection_.reset();
        reader_.reset();
        engine_->stop();  // what is pending goes into this root, before it goes
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    Connection& connection() { return *connection_; }
    TreeReader& reader() { return *reader_; }
    engine::Mixer& mixer() { return engine_->mixer(); }
    reporters::Stores& stores() { return engine_->stores(); }

private:
    benchlib::BenchStorage storage_;
    std::optional<Engine> engine_;
    std::unique_ptr<TreeReader> reader_;
    std::unique_ptr<Connection> connection_;
};

// Runs one request per iteration on voice (iteration mod 8) and reports the
// answer times. `request(voice)` sends it and returns its answer time.
template <class Request>
std::vector<double> measure(benchmark::State& state, Rig& rig, Request request) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(state.max_iterations));
    const long framesBefore = rig.reader().frames();
    long unpublished = 0;
    std::int32_t voice = 0;
    for (auto _ : state) {
        const auto before = rig.mixer().voice(voice).instrument();
        times.push_back(request(voice));
        if (rig.mixer().voice(voice).instrument() == before) ++unpublished;
        voice = (voice + 1) % reporters::VoiceOverseer::VOICE_COUNT;
    }
    state.counters["p50_ms"] = benchlib::quantile(times, 0.5);
    state.counters["p99_ms"] = benchlib::quantile(times, 0.99);
    state.counters["max_ms"] = benchlib::quantile(times, 1.0);
    // Each change pushes the tree at least once; every one reached the client.
    const long expected = framesBefore + static_cast<long>(times.size());
    rig.reader().waitFor(expected);
    state.counters["trees_per_request"] =
        static_cast<double>(rig.reader().frames() - framesBefore) / static_cast<double>(times.size());
    if (unpublished > 0) state.SkipWithError("an answer came before its instrument was on the voice");
    return times;
}

const std::string SUCCESS = R"({"isSuccessful":true,"error":null})";

template <class Message>
double timedPost(Connection& connection, const std::string& target, const Message& message) {
    const std::string body = codec::json::encode(message);
    const auto start = Clock::now();
    const std::string answer = connection.post(target, body);
    const double elapsed = milliseconds(Clock::now() - start);
    if (answer != SUCCESS) throw std::runtime_error(target + ": " + answer);
    return elapsed;
}

void BM_PlaceCachedCollectionMember(benchmark::State& state) {
    Rig rig;
    // The first placing reads the cache file (rendering it when missing); the
    // measured ones find the instrument in memory.
    const std::string member = "member-" + std::to_string(MEMBER_COUNT / 2);
    timedPost(rig.connection(), "/placeCollectionItem", api::PlaceCollectionItemRequest{member, 0});
    measure(state, rig, [&](std::int32_t voice) {
        return timedPost(rig.connection(), "/placeCollectionItem", api::PlaceCollectionItemRequest{member, voice});
    });
}
BENCHMARK(BM_PlaceCachedCollectionMember)->Iterations(1000)->Unit(benchmark::kMillisecond);

// One second of a decaying 220 Hz tone at 48 kHz.
model::SamplerInstrumentSpec oneSecondSampler() {
    model::SamplerInstrumentSpec spec;
    spec.table.resize(48'000);
    for (std::size_t n = 0; n < spec.table.size(); ++n) {
        const double t = static_cast<double>(n) / 48'000.0;
        spec.table[n] = static_cast<float>(0.8 * std::exp(-3.0 * t) * std::sin(2.0 * std::numbers::pi * 220.0 * t));
    }
    spec.fundamentalHz = 220.0f;
    spec.sustainStart = 4'800;
    spec.sustainEnd = 43'200;
    return spec;
}

void BM_SetSamplerSentWhole(benchmark::State& state) {
    Rig rig;
    api::SetAsInstrumentRequest request{std::nullopt, model::InstrumentType::SAMPLER,
                                        model::ConcreteInstrumentSpec(oneSecondSampler()), 0};
    state.counters["body_bytes"] = static_cast<double>(codec::json::encode(request).size());
    measure(state, rig, [&](std::int32_t voice) {
        request.voiceIndex = voice;
        return timedPost(rig.connection(), "/setAsInstrument", request);
    });
}
BENCHMARK(BM_SetSamplerSentWhole)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_SetDiagram(benchmark::State& state) {
    Rig rig;
    const auto diagram = codec::json::decode<model::DiagramDescription>(R"({"id":"x","name":"Bench","node":)" +
                                                                        benchlib::diagramNodeText() + "}");
    api::SetAsInstrumentRequest request{std::nullopt, model::InstrumentType::STANDARD,
                                        model::ConcreteInstrumentSpec(model::StandardInstrumentSpec{diagram}), 0};
    std::vector<double> renders;
    const auto times = measure(state, rig, [&](std::int32_t voice) {
        request.voiceIndex = voice;
        const double answered = timedPost(rig.connection(), "/setAsInstrument", request);
        // The same render the request did, on this thread.
        const auto start = Clock::now();
        const auto blocks = rig.stores().userBlocks.snapshot();
        benchmark::DoNotOptimize(engine::StandardInstrumentConstruction::createInstrumentFromDiagram(
            model::toNode(diagram.node, *blocks), *blocks));
        renders.push_back(milliseconds(Clock::now() - start));
        return answered;
    });
    std::vector<double> beyond(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) beyond[i] = times[i] - renders[i];
    state.counters["render_p50_ms"] = benchlib::quantile(renders, 0.5);
    state.counters["beyond_render_p50_ms"] = benchlib::quantile(beyond, 0.5);
    state.counters["beyond_render_p99_ms"] = benchlib::quantile(beyond, 0.99);
}
BENCHMARK(BM_SetDiagram)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
