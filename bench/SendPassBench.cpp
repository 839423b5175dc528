// A push of the live state tree (the catalogues, macros and library of
// ServerTreeBench) after a voice change, as the writer's thread pays for it:
// the changed element encoded once, the tree's text put together once, and
// the one frame handed to every "/ws" session. Goal: 16 sessions within 1.2x
// of one, since a session only takes a reference to the shared frame.
//
// BM_SendPassToSessions hands the frame to sessions that keep it, which is
// the hub's own share. BM_SendPassToClients uses the real server's sessions
// with clients on loopback that read every frame; the writing to the sockets
// happens on the server's threads, after the measured call. There each
// session costs one post to its strand, which wakes a server thread: the
// manual time is the writer's wall time, which on a busy machine includes
// being preempted by the threads it woke; writer_cpu_us is its own CPU time.
#include "api/SocketManager.hpp"

#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchTree.hpp"
#include "platform/WebSocketClient.hpp"
#include "platform/http/HttpServer.hpp"

namespace {

using Frame = platform::http::WebSocketSession::Frame;

// Takes each frame the way a session's caller side does: counts it and keeps a reference.
class KeepingSession final : public platform::http::WebSocketSession {
public:
    void sendText(Frame frame) override {
        unsentFrames_.fetch_add(1, std::memory_order_relaxed);
        unsentBytes_.fetch_add(frame->size(), std::memory_order_relaxed);
        last_ = std::move(frame);
    }
    void close() override {}
    const platform::http::Request& upgradeRequest() const override { return request_; }
    bool isOpen() const override { return true; }

private:
    std::atomic<std::size_t> unsentFrames_{0};
    std::atomic<std::size_t> unsentBytes_{0};
    Frame last_;
    platform::http::Request request_;
};

// The library tree in the hub; each push follows a change of one voice's pan.
class PushedTree {
public:
    explicit PushedTree(api::SocketManager& hub) : hub_(hub) {
        const api::ServerTree tree = benchtree::libraryTree();
        hub.collection.set(tree.collection);
        hub.lastTen.set(tree.lastTen);
        hub.primitivesCatalogue.set(tree.primitivesCatalogue);
        hub.effectsCatalogue.set(tree.effectsCatalogue);
        hub.transformationsCatalogue.set(tree.transformationsCatalogue);
        hub.treeBuilderMacros.set(tree.treeBuilderMacros);
        voices_ = *tree.voiceSnapshots;
        hub.notify();  // every element encoded once, as after start-up
    }
    void push() {
        voices_[3].panBias = voices_[3].panBias > 0.0f ? -0.25f : 0.25f;
        hub_.voiceSnapshots.set(voices_);
        hub_.notify();
    }

private:
    api::SocketManager& hub_;
    api::tree::VoiceSnapshots voices_;
};

void BM_SendPassToSessions(benchmark::State& state) {
    api::SocketManager hub;
    auto& listeners = hub.listeners;
    std::vector<std::shared_ptr<platform::http::WebSocketSession>> sessions;
    for (int k = 0; k < state.range(0); ++k) {
        sessions.push_back(std::make_shared<KeepingSession>());
        listeners.add(sessions.back());
    }
    PushedTree tree(hub);
    for (auto _ : state) tree.push();
    for (const auto& session : sessions) listeners.remove(session);
}
BENCHMARK(BM_SendPassToSessions)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

class CountingClient {
public:
    explicit CountingClient(unsigned short port) {
        thread_ = std::jthread([this, url = "ws://127.0.0.1:" + std::to_string(port) + "/ws"](std::stop_token stop) {
            try {
                platform::WebSocketClient({.messageLimit = 16u << 20})
                    .runSession(url, {.onOpen = {}, .onText = [this](std::string_view) { ++frames_; }}, stop);
            } catch (const std::exception&) {}
        });
    }
    std::size_t frames() const { return frames_.load(); }

private:
    std::atomic<std::size_t> frames_{0};
    std::jthread thread_;
};

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool waitFor(const std::vector<std::unique_ptr<CountingClient>>& clients, std::size_t frames) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const auto& client : clients)
        while (client->frames() < frames)
            if (std::chrono::steady_clock::now() > end)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
    return true;
}

void BM_SendPassToClients(benchmark::State& state) {
    // No session is dropped here: the clients catch up between rounds.
    api::SocketManager hub;  // first: the server's channels use it
    platform::http::Server server(
        "127.0.0.1", 0, [&](platform::http::Server& s) { api::registerSocketChannels(s, hub); },
        {.webSocketUnsentFrames = std::size_t{1} << 20, .webSocketUnsentBytes = std::size_t{1} << 40});
    server.start(false);
    PushedTree tree(hub);
    std::vector<std::unique_ptr<CountingClient>> clients;
    for (int k = 0; k < state.range(0); ++k) clients.push_back(std::make_unique<CountingClient>(server.port()));
    if (!waitFor(clients, 1)) return state.SkipWithError("clients did not connect");

    // Each push is timed alone, once the clients have read the one before, so
    // the socket writing of earlier pushes does not run into the measure.
    std::size_t pushed = 1;
    double threadSeconds = 0;
    for (auto _ : state) {
        if (!waitFor(clients, pushed)) return state.SkipWithError("clients fell behind");
        const double cpuStart = threadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        tree.push();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        threadSeconds += threadCpuSeconds() - cpuStart;
        ++pushed;
    }
    // The writer thread's own work, whatever else the machine is doing meanwhile.
    state.counters["writer_cpu_us"] = benchmark::Counter(threadSeconds * 1e6 / static_cast<double>(state.iterations()));
    clients.clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hub.listeners.size() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
BENCHMARK(BM_SendPassToClients)->Arg(1)->Arg(16)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
