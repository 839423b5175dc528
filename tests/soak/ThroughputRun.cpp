// HTTP throughput: POST /midiNoteOn over keep-alive from several connections
// at once, against the server on the audio tap and, in turns within the same
// run, against a plain Beast server that answers "hello".
#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "soak/HttpConnection.hpp"
#include "soak/SoakEnvironment.hpp"
#include "soak/SoakPrograms.hpp"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

// Requests per second that `connections` keep-alive connections get answered
// within `seconds`; failed requests are counted apart.
double requestsPerSecond(unsigned short port, int connections, double seconds, long& failures) {
    // Each client adds its own counts here once, after its loop, so these totals are complete only
    // when every thread has been joined.
    std::atomic<long> answered{0}, failed{0};
    // Clients that are up early spin on go, so none of them sends a request before the clock is
    // about to start.
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            HttpConnection connection("127.0.0.1", port);
            const Headers headers{{"Content-Type", "application/json"}};
            // Plain locals keep the request loop free of writes to memory shared between the
            // clients.
            long done = 0, bad = 0;
            while (!go) std::this_thread::yield();
            for (int n = 0; !stop; ++n) {
                try {
                    // Notes stay within 36 to 95, and the factor 7 starts each connection at a
                    // different one: connection 2 at n = 50 sends 36 + (14 + 50) % 60 = 40.
                    const auto reply = connection.request(
                        "POST", "/midiNoteOn", R"({"note":)" + std::to_string(36 + (c * 7 + n) % 60) + "}", headers);
                    reply.status == 200 ? ++done : ++bad;
                } catch (const std::exception&) {
                    // An exception costs one failed count and the loop goes on with the same
                    // connection object.
                    ++bad;
                }
            }
            answered += done;
            failed += bad;
        });
    }
    go = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : clients) t.join();
    // Read after the joins, because a request under way when stop is set is still finished and
    // counted; dividing by the nominal seconds would overstate the rate.
    const double elapsed = secondsSince(start);
    failures = failed.load();
    return static_cast<double>(answered.load()) / elapsed;
}

}  // namespace

int runThroughput(const ThroughputOptions& options) {
    const fs::path runDir = options.runDir;
    const std::optional<fs::path> prepared = prepareRun(runDir, "throughput");
    if (!prepared) return 2;
    const fs::path storage = *prepared;
    ServerOnTap server(runDir, "vantro-throughput", storage, "/dev/null");
    if (!server.jackReady() || !server.serving()) {
        std::fprintf(stderr, "throughput: the server did not start\n");
        return 2;
    }
    constexpr unsigned short kHelloPort = 8081;
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of two.
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    testsupport::ChildProcess hello({options.helloServer, std::to_string(kHelloPort), std::to_string(threads)},
                                    testsupport::ChildOptions{{}, runDir / "hello.out", runDir / "hello.err"});
    // Gives up early if the child exits, else after 600 polls 50 ms apart; on return the
    // destructors end both servers.
    if (!hello.waitUntilServing(kHelloPort)) {
        std::fprintf(stderr, "throughput: the hello server did not start\n");
        return 2;
    }

    FILE* summary = std::fopen((runDir / "summary.txt").c_str(), "w");
    const auto say = [&](const std::string& text) {
        std::printf("%s\n", text.c_str());
        // Flushed line by line, so finished rounds stay on disk if a later one dies; without the
        // file, the text still goes to standard output.
        if (summary) std::fprintf(summary, "%s\n", text.c_str()), std::fflush(summary);
    };
    std::vector<double> ours, theirs;
    for (int round = 1; round <= options.rounds; ++round) {
        long oursFailed = 0, theirsFailed = 0;
        // The two servers are loaded one after the other in each round, so a slow drift in the
        // machine's speed touches both medians.
        ours.push_back(requestsPerSecond(kPort, options.connections, options.seconds, oursFailed));
        theirs.push_back(requestsPerSecond(kHelloPort, options.connections, options.seconds, theirsFailed));
        char line[200];
        std::snprintf(
            line, sizeof line,
            "throughput round %d: vantro-server %.0f requests/s (%ld failed), Beast hello %.0f requests/s (%ld failed)",
            round, ours.back(), oursFailed, theirs.back(), theirsFailed);
        say(line);
    }
    const double a = percentile(ours, 0.5), b = percentile(theirs, 0.5);
    char line[200];
    // With medians of 6000 and 10000 the ratio prints as 0.60; the goal is only printed, and the
    // return value does not depend on it.
    std::snprintf(
        line, sizeof line,
        "throughput, median of %d rounds of %.0f s over %d connections: vantro-server %.0f/s, Beast hello %.0f/s, "
        "ratio %.2f (goal at least 0.5)",
        options.rounds, options.seconds, options.connections, a, b, a / b);
    say(line);
    hello.stop(SIGTERM);
    server.terminate();
    if (summary) std::fclose(summary);
    return 0;
}

}  // namespace soak
