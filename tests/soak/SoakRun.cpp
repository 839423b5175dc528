// The soak: the server on the audio tap under random valid and invalid
// requests of every route with notes playing all the time and clients on its
// three WebSocket channels (one of them slow), sampled every 10 s. At the end
// it checks the trends, the audio callbacks, the error lines and that every
// store loads again after a restart.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "api/SharedModels/ServerTree.hpp"
#include "codec/Json.hpp"
#include "model/PerformanceReport.hpp"
#include "platform/HeapTrim.hpp"
#include "soak/ChannelWatcher.hpp"
#include "soak/HttpConnection.hpp"
#include "soak/MachineProbe.hpp"
#include "soak/SoakEnvironment.hpp"
#include "soak/SoakPrograms.hpp"
#include "soak/SoakTraffic.hpp"
#include "support/StorageTestEnv.hpp"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
    std::mutex mutex;
    // route -> "valid 200" / "invalid 400" ... -> count
    std::map<std::string, std::map<std::string, long>> answers;
    std::atomic<long> requests{0};
    std::atomic<long> unanswered{0};

    void add(const std::string& route, bool valid, int status) {
        ++requests;
        const std::lock_guard lock(mutex);
        ++answers[route][std::string(valid ? "valid " : "invalid ") + std::to_string(status)];
    }
};

// Holds the random requests back for a quiet sample: once a minute no request
// is in flight and no render runs, so what is resident then is what the
// server keeps or has not given back, not what its work of the moment holds.
class QuietGate {
public:
    // Around each request of a sender.
    void enter() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return !closed_; });
        ++busy_;
    }
    void leave() {
        const std::lock_guard lock(mutex_);
        --busy_;
        idle_.notify_all();
    }
    // Closes the gate and waits until the requests in flight are answered;
    // false when some are still out after the backstop.
    bool close(std::chrono::seconds backstop) {
        std::unique_lock lock(mutex_);
        closed_ = true;
        return idle_.wait_for(lock, backstop, [&] { return busy_ == 0; });
    }
    void open() {
        const std::lock_guard lock(mutex_);
        closed_ = false;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_, idle_;
    bool closed_ = false;
    int busy_ = 0;
};

std::optional<api::ServerTree> fetchTree(HttpConnection& connection) {
    try {
        const auto reply = connection.request("GET", "/serverTree");
        if (reply.status != 200) return std::nullopt;
        auto response = codec::json::decode<api::ServerTreeResponse>(reply.body);
        return response.serverTree;
    } catch (const std::exception&) {
        connection.close();
        return std::nullopt;
    }
}

// The parts of the tree that come from stores, each encoded. Only the mixes
// a slot holds are loaded at start, so only those are compared.
std::map<std::string, std::string> storedParts(const api::ServerTree& tree) {
    api::tree::Mixes slotted;
    for (const auto& slot : *tree.mixVoices)
        if (slot.mixId)
            if (const auto* mix = tree.mixes->find(*slot.mixId)) slotted.insertOrAssign(*slot.mixId, *mix);
    // A voice's instrument that is not in the collection lives in memory only:
    // its name is not stored, and no voice comes back recording or playing.
    api::tree::VoiceSnapshots voices = *tree.voiceSnapshots;
    for (auto& voice : voices) {
        if (voice.instrumentCacheId.starts_with("transient_")) voice.instrumentName.reset();
        if (voice.voiceState == engine::VoiceState::RECORDING ||
            voice.voiceState == engine::VoiceState::PLAYING_SEQUENCE)
            voice.voiceState = engine::VoiceState::MUTED;
        voice.activeSequenceId.reset();
    }
    return {{"mixVoices", codec::json::encode(*tree.mixVoices)},
            {"slottedMixes", codec::json::encode(slotted)},
            {"collection", codec::json::encode(*tree.collection)},
            {"sequences", codec::json::encode(*tree.sequences)},
            {"lastTen", codec::json::encode(*tree.lastTen)},
            {"primitivesCatalogue", codec::json::encode(*tree.primitivesCatalogue)},
            {"effectsCatalogue", codec::json::encode(*tree.effectsCatalogue)},
            {"transformationsCatalogue", codec::json::encode(*tree.transformationsCatalogue)},
            {"voiceSnapshots", codec::json::encode(voices)},
            {"treeBuilderMacros", codec::json::encode(*tree.treeBuilderMacros)},
            {"controlMapping", codec::json::encode(*tree.controlMapping)},
            {"generatorConfiguration", codec::json::encode(*tree.generatorConfiguration)}};
}

// Each line of a file, read as a stream: the server's output of an hour runs
// to hundreds of megabytes.
template <class Fn>
void forEachLine(const fs::path& path, Fn fn) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) fn(line);
}

// The server's own error lines: tagged lines and the HTTP server's lines on
// standard error (the rest there is ALSA's and JACK's talk), and failure
// words on standard output.
bool isErrorLine(const std::string& line, bool onStderr) {
    static const std::regex failure("ERROR|[Ff]ailed|[Uu]nreadable|[Cc]annot|not saving|over the 21.33 ms budget:");
    if (onStderr)
        return (!line.empty() && line.front() == '[') || line.rfind("http: ", 0) == 0 ||
               line.rfind("midiNoteOff:", 0) == 0;
    return std::regex_search(line, failure);
}

// Error lines the invalid requests are expected to cause; see kExpectedErrors.
bool isExpected(const std::string& line) {
    static const std::vector<std::regex> patterns(std::begin(kExpectedErrorPatterns), std::end(kExpectedErrorPatterns));
    for (const auto& pattern : patterns)
        if (std::regex_search(line, pattern)) return true;
    return false;
}

// Numbers in a line replaced by "#", so that lines of one kind group together.
std::string shapeOf(const std::string& line) {
    static const std::regex numbers("[0-9a-f]{8}-[0-9a-f-]{27}|[0-9]+(\\.[0-9]+)?");
    return std::regex_replace(line, numbers, "#");
}

struct CallbackSummary {
    bool found = false;
    long count = 0;
    double longestMs = 0;
    long overBudget = 0;
    long underflows = 0;
};

CallbackSummary callbackSummary(const fs::path& stdoutPath) {
    static const std::regex line(
        R"(audio callbacks: ([0-9]+), the longest ([0-9.]+) ms, ([0-9]+) over the 21.33 ms budget, ([0-9]+) output underflows)");
    CallbackSummary summary;
    forEachLine(stdoutPath, [&](const std::string& text) {
        std::smatch m;
        if (text.find("audio callbacks: ") != std::string::npos && std::regex_search(text, m, line))
            summary = {true, std::stol(m[1]), std::stod(m[2]), std::stol(m[3]), std::stol(m[4])};
    });
    return summary;
}

// Over-budget callbacks so far, from the server's last line about them.
long overBudgetSoFar(const fs::path& stderrPath) {
    static const std::regex line(R"(over the 21.33 ms budget: ([0-9]+) so far)");
    long count = 0;
    forEachLine(stderrPath, [&](const std::string& text) {
        std::smatch m;
        if (std::regex_search(text, m, line)) count = std::stol(m[1]);
    });
    return count;
}

// The machine's load average over the last minute: callbacks are timed by the
// clock, so a crowded machine lengthens them.
double machineLoad() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

void writePlot(const fs::path& runDir) {
    const fs::path script = runDir / "plot.gp";
    std::ofstream gp(script);
    gp << "set datafile separator ','\n"
          "set terminal pngcairo size 1200,1000\n"
          "set output '"
       << (runDir / "soak.png").string()
       << "'\n"
          "set multiplot layout 4,1 title 'vantro-server under the soak'\n"
          "set xlabel 'minutes'\n"
          "set key left top\n"
          "set ylabel 'MiB'\n"
          "plot '"
       << (runDir / "soak.csv").string()
       << "' every ::1 using ($1/60):($2/1024) with linespoints title 'resident memory', "
          "'' every ::1 using ($1/60):($21 ? $2/1024 : 1/0) with points pt 7 title 'quiet samples (fitted)', "
          "'' every ::1 using ($1/60):($17/1024) with lines title 'of it private (heap)', "
          "'' every ::1 using ($1/60):($15/1024) with linespoints title 'stores on disk'\n"
          "set ylabel 'count'\n"
          "plot '' every ::1 using ($1/60):3 with linespoints title 'open descriptors', "
          "'' every ::1 using ($1/60):4 with linespoints title 'threads'\n"
          "set ylabel 'ms'\n"
          "plot '' every ::1 using ($1/60):5 with linespoints title 'callback mean', "
          "'' every ::1 using ($1/60):6 with linespoints title 'callback, highest 20-block mean', 21.333 title "
          "'budget', "
          "'' every ::1 using ($1/60):13 with lines title 'machine load average', "
          "'' every ::1 using ($1/60):14 with lines title 'probe thread, latest wake-up'\n"
          "set ylabel 'requests/s'\n"
          "plot '' every ::1 using ($1/60):9 with linespoints title 'requests per second'\n"
          "unset multiplot\n";
    gp.close();
    if (!testsupport::findProgram("gnuplot")) {
        std::printf("soak: gnuplot is not installed (scripts/setup.sh lists it); no plot\n");
        return;
    }
    testsupport::ChildProcess plot({"gnuplot", script.string()},
                                   testsupport::ChildOptions{{}, runDir / "plot.out", runDir / "plot.err"});
    plot.waitForExit(std::chrono::seconds(60));
}

}  // namespace

int runSoak(const SoakOptions& options) {
    const fs::path runDir = options.runDir;
    const std::optional<fs::path> prepared = prepareRun(runDir, "soak");
    if (!prepared) return 2;
    const fs::path storage = *prepared;
    const fs::path storageRoot = storage / "VantroEngine";
    std::FILE* summaryFile = std::fopen((runDir / "summary.txt").c_str(), "w");
    const auto say = [&](const std::string& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        if (summaryFile) std::fprintf(summaryFile, "%s\n", text.c_str()), std::fflush(summaryFile);
    };

    auto server = std::make_unique<ServerOnTap>(runDir, options.jackName, storage, "/dev/null");
    if (!server->jackReady() || !server->serving()) {
        say("soak: FAILED to start " + std::string(server->jackReady() ? "the server" : "jackd"));
        return 2;
    }
    const pid_t pid = server->pid();
    say("soak: server pid " + std::to_string(pid) + ", " + std::to_string(options.minutes) + " min at " +
        std::to_string(options.rate) + " requests/s, run directory " + runDir.string());

    // The channels: a plain and a slow tree reader, the notes, the reports.
    std::atomic<long> treeFrames{0}, slowFrames{0}, midiFrames{0}, performanceFrames{0};
    std::mutex loadMutex;
    std::vector<float> loads;  // averageUsage of the reports since the last sample
    ChannelWatcher tree(kPort, "/ws", [&](std::string_view) { ++treeFrames; });
    ChannelWatcher slow(kPort, "/ws", [&](std::string_view) {
        ++slowFrames;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    });
    ChannelWatcher midi(kPort, "/ws/midi", [&](std::string_view) { ++midiFrames; });
    ChannelWatcher performance(kPort, "/ws/performance", [&](std::string_view text) {
        ++performanceFrames;
        try {
            const auto report = codec::json::decode<model::PerformanceReport>(text);
            const std::lock_guard lock(loadMutex);
            loads.push_back(report.averageUsage);
        } catch (const std::exception&) {}
    });

    std::atomic<bool> running{true};
    std::mutex knownMutex;
    KnownState known;
    Tally tally;

    // What the server holds, every 2 s.
    std::thread stateThread([&] {
        HttpConnection connection("127.0.0.1", kPort);
        while (running) {
            if (const auto t = fetchTree(connection)) {
                KnownState next = KnownState::of(*t);
                const std::lock_guard lock(knownMutex);
                known = std::move(next);
            }
            for (int i = 0; i < 20 && running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // Notes all the time: a new one every 20..120 ms, at most four held.
    std::thread notesThread([&] {
        HttpConnection connection("127.0.0.1", kPort);
        Rng rng(options.seed + 1);
        std::deque<int> held;
        const auto send = [&](const char* path, int note) {
            try {
                const auto reply = connection.request("POST", path, R"({"note":)" + std::to_string(note) + "}",
                                                      {{"Content-Type", "application/json"}});
                tally.add(std::string("POST ") + path + " (player)", true, reply.status);
            } catch (const std::exception&) {
                ++tally.unanswered;
            }
        };
        while (running) {
            const int note = std::uniform_int_distribution<int>(40, 88)(rng);
            send("/midiNoteOn", note);
            held.push_back(note);
            if (held.size() > 4) send("/midiNoteOff", held.front()), held.pop_front();
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng)));
        }
        for (int note : held) send("/midiNoteOff", note);
    });

    // The random requests, paced to the rate over several connections; one
    // request in eight on a connection of its own.
    constexpr int kSenders = 8;
    QuietGate gate;
    std::vector<std::thread> senders;
    const auto start = Clock::now();
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            SoakTraffic traffic(options.seed * 31 + static_cast<std::uint64_t>(s));
            HttpConnection connection("127.0.0.1", kPort);
            const auto period = std::chrono::duration<double>(kSenders / static_cast<double>(options.rate));
            auto due = Clock::now();
            for (long n = 0; running; ++n) {
                KnownState now;
                {
                    const std::lock_guard lock(knownMutex);
                    now = known;
                }
                const std::size_t route = traffic.randomRoute(options.routes);
                const SoakRequest request = traffic.make(route, now);
                gate.enter();
                try {
                    testsupport::HttpReply reply;
                    if (n % 8 == 7) {
                        HttpConnection once("127.0.0.1", kPort);
                        reply = once.request(request.method, request.target, request.body, request.headers);
                    } else {
                        reply = connection.request(request.method, request.target, request.body, request.headers);
                    }
                    tally.add(traffic.routeName(route), request.valid, reply.status);
                } catch (const std::exception&) {
                    ++tally.unanswered;
                    connection.close();
                }
                gate.leave();
                due += std::chrono::duration_cast<Clock::duration>(period);
                const auto now2 = Clock::now();
                if (due > now2)
                    std::this_thread::sleep_until(due);
                else if (now2 - due > std::chrono::seconds(1))
                    due = now2;  // fell behind: do not burst
            }
        });
    }

    // Samples every 10 s.
    constexpr int kSamplesPerMinute = 6;
    std::ofstream csv(runDir / "soak.csv");
    csv << "seconds,rss_kib,fds,threads,callback_mean_ms,callback_peak_mean_ms,over_budget,requests,requests_per_s,"
           "midi_frames,tree_frames,slow_sessions,machine_load,probe_late_ms,stores_kib,store_files,rss_anon_kib,"
           "rss_file_kib,rss_shmem_kib,plugin_host_rss_kib,quiet\n";
    MachineProbe probe;
    struct Row {
        double t;
        ProcessSample p;
        StoresSample stores;
        long pluginHostKiB;
        bool quiet;
    };
    std::vector<Row> rows;
    const auto total = std::chrono::duration<double>(options.minutes * 60.0);
    long lastRequests = 0;
    double lastT = 0;
    bool serverDied = false;
    for (int sample = 1;; ++sample) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(10) * sample);
        while (Clock::now() < due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!server->running()) break;
        }
        if (!server->running()) {
            serverDied = true;
            say("soak: FAILED: the server ended during the run (" + server->howItEnded() + ")");
            break;
        }
        // Each minute's last sample is quiet: the requests are held back until
        // none is in flight, then one heap trim period of the server's passes
        // so that what renders freed is given back.
        bool quiet = false;
        if (sample % kSamplesPerMinute == 0) {
            quiet = gate.close(std::chrono::seconds(60));
            if (quiet) std::this_thread::sleep_for(platform::HEAP_TRIM_PERIOD + std::chrono::seconds(2));
        }
        const double t = secondsSince(start);
        const ProcessSample p = sampleProcess(pid);
        const StoresSample stores = sampleStores(storageRoot);
        const long pluginHostKiB = childrenResidentKiB(pid);
        std::vector<float> window;
        {
            const std::lock_guard lock(loadMutex);
            window.swap(loads);
        }
        double mean = 0, peak = 0;
        for (float l : window) mean += l, peak = std::max<double>(peak, l);
        if (!window.empty()) mean /= static_cast<double>(window.size());
        const long requests = tally.requests.load();
        const double rate = static_cast<double>(requests - lastRequests) / (t - lastT);
        lastRequests = requests, lastT = t;
        csv << std::fixed;
        csv.precision(3);
        csv << t << ',' << p.residentKiB << ',' << p.descriptors << ',' << p.threads << ',' << mean * 21.3333 << ','
            << peak * 21.3333 << ',' << overBudgetSoFar(server->stderrPath()) << ',' << requests << ',' << rate << ','
            << midiFrames.load() << ',' << treeFrames.load() << ',' << slow.sessions() << ',' << machineLoad() << ','
            << probe.takeIntervalWorstMs() << ',' << stores.kib << ',' << stores.files << ',' << p.anonymousKiB << ','
            << p.fileKiB << ',' << p.sharedKiB << ',' << pluginHostKiB << ',' << (quiet ? 1 : 0) << '\n';
        csv.flush();
        gate.open();
        rows.push_back({t, p, stores, pluginHostKiB, quiet});
        if (t >= total.count()) break;
    }

    running = false;
    for (auto& s : senders) s.join();
    notesThread.join();
    stateThread.join();
    const double seconds = secondsSince(start);
    bool ok = !serverDied;

    // Traffic: what each route answered.
    {
        std::ofstream answers(runDir / "answers.txt");
        for (const auto& [route, counts] : tally.answers) {
            answers << route << ':';
            for (const auto& [what, n] : counts) answers << "  " << what << " x" << n;
            answers << '\n';
        }
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "soak: %ld requests in %.0f s (%.1f/s), %ld unanswered; %zu routes; frames: midi %ld, tree %ld, slow "
                  "tree %ld (%d sessions), performance %ld",
                  tally.requests.load(), seconds, static_cast<double>(tally.requests.load()) / seconds,
                  tally.unanswered.load(), SoakTraffic(0).routeCount(), midiFrames.load(), treeFrames.load(),
                  slowFrames.load(), slow.sessions(), performanceFrames.load());
    say(line);
    if (tally.requests.load() / seconds < options.rate * 0.8) {
        say("soak: FAILED: the request rate stayed below 80 % of " + std::to_string(options.rate) + "/s");
        ok = false;
    }

    // Trends after the warm-up. Memory is fitted on the quiet samples (one a
    // minute, taken with no request in flight): what renders and requests
    // hold at any other sample swings it by hundreds of megabytes and would
    // decide the verdict. A run with fewer than eight quiet samples after its
    // warm-up fits memory on the lower envelope instead. Descriptors and
    // threads are fitted on the lower envelope (see lowerEnvelope), the least
    // sample of each minute, or of each eighth of the samples when fewer than
    // eight minutes follow the warm-up: a stream the requests opened (a mic
    // take, a recording: seven descriptors and three threads) stays open
    // through a quiet sample, and each minute's least shows what stays. The
    // bounds keep their meaning, growth per minute of what stays; the fits
    // over every sample are shown beside them.
    std::vector<double> x, rss, anonymous, pluginHost, fds, threads, storesKiB;
    std::vector<bool> quietRows;
    for (const auto& r : rows) {
        if (r.t < options.warmupSeconds) continue;
        x.push_back(r.t / 60.0);
        quietRows.push_back(r.quiet);
        rss.push_back(static_cast<double>(r.p.residentKiB));
        anonymous.push_back(static_cast<double>(r.p.anonymousKiB));
        pluginHost.push_back(static_cast<double>(r.pluginHostKiB));
        storesKiB.push_back(static_cast<double>(r.stores.kib));
        fds.push_back(static_cast<double>(r.p.descriptors));
        threads.push_back(static_cast<double>(r.p.threads));
    }
    const std::size_t window = std::clamp<std::size_t>(x.size() / 8, 1, std::size_t{kSamplesPerMinute});
    const auto envelopeSlope = [&](const std::vector<double>& y) {
        const Series least = lowerEnvelope(x, y, window);
        return slope(least.x, least.y);
    };
    const auto quietOf = [&](const std::vector<double>& y) {
        Series quiet;
        for (std::size_t i = 0; i < y.size(); ++i)
            if (quietRows[i]) quiet.x.push_back(x[i]), quiet.y.push_back(y[i]);
        return quiet;
    };
    constexpr std::size_t kLeastQuietSamples = 8;
    const bool onQuiet = quietOf(rss).x.size() >= kLeastQuietSamples;
    const auto memoryPoints = [&](const std::vector<double>& y) {
        return onQuiet ? quietOf(y) : lowerEnvelope(x, y, window);
    };
    const auto memorySlope = [&](const std::vector<double>& y) {
        const Series points = memoryPoints(y);
        return slope(points.x, points.y);
    };
    const std::size_t memoryFitted = memoryPoints(rss).x.size();
    const std::size_t countsFitted = lowerEnvelope(x, fds, window).x.size();
    const double rssSlope = memorySlope(rss), fdSlope = envelopeSlope(fds), threadSlope = envelopeSlope(threads);
    const std::string memoryFit =
        onQuiet ? "the quiet samples" : "the least of each " + std::to_string(window) + " samples";
    std::snprintf(
        line, sizeof line,
        "soak: slopes after %.0f s of warm-up (%zu samples): resident memory %+.1f KiB/min (bound %.0f) on %s "
        "(%zu points), descriptors %+.3f/min (bound %.2f) and threads %+.3f/min (bound %.2f) on the least "
        "of each %zu samples (%zu points)",
        options.warmupSeconds, x.size(), rssSlope, options.maxRssSlopeKiB, memoryFit.c_str(), memoryFitted, fdSlope,
        options.maxFdSlope, threadSlope, options.maxThreadSlope, window, countsFitted);
    say(line);
    std::snprintf(line, sizeof line,
                  "soak: beside them: private memory (heap) %+.1f KiB/min and the plugin host's resident memory %+.1f "
                  "KiB/min on the memory fit; resident memory %+.1f KiB/min on the least of each %zu samples; over "
                  "every sample resident memory %+.1f KiB/min, descriptors %+.3f/min, threads %+.3f/min",
                  memorySlope(anonymous), memorySlope(pluginHost), envelopeSlope(rss), window, slope(x, rss),
                  slope(x, fds), slope(x, threads));
    say(line);
    if (!rows.empty()) {
        const auto& first = rows.front().p;
        const auto& last = rows.back().p;
        std::snprintf(line, sizeof line,
                      "soak: first/last sample: resident %ld/%ld KiB (private %ld/%ld, files %ld/%ld, shared %ld/%ld), "
                      "descriptors %ld/%ld, threads %ld/%ld",
                      first.residentKiB, last.residentKiB, first.anonymousKiB, last.anonymousKiB, first.fileKiB,
                      last.fileKiB, first.sharedKiB, last.sharedKiB, first.descriptors, last.descriptors, first.threads,
                      last.threads);
        say(line);
        // Beside resident memory: what the engine keeps grows on disk too, and
        // what it keeps in memory follows it; the rest should stay flat.
        const auto& firstStores = rows.front().stores;
        const auto& lastStores = rows.back().stores;
        std::snprintf(
            line, sizeof line,
            "soak: stores on disk: %ld/%ld KiB in %ld/%ld files (first/last sample), %+.1f KiB/min after the warm-up "
            "(the memory fit)",
            firstStores.kib, lastStores.kib, firstStores.files, lastStores.files, memorySlope(storesKiB));
        say(line);
        std::string largest = "soak: largest store files:";
        for (const auto& [name, bytes] : largestStoreFiles(storageRoot, 5))
            largest += " " + name + " " + std::to_string(bytes / 1024) + " KiB,";
        if (largest.back() == ',') largest.pop_back();
        say(largest);
    }
    if (memoryFitted < 2 || countsFitted < 2) {
        say("soak: FAILED: too few samples after the warm-up for a trend");
        ok = false;
    } else if (rssSlope > options.maxRssSlopeKiB || fdSlope > options.maxFdSlope ||
               threadSlope > options.maxThreadSlope) {
        say("soak: FAILED: a trend is above its bound");
        ok = false;
    }

    // The tree before the stop, then the orderly stop: saves written, the callback line.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::optional<api::ServerTree> before;
    {
        HttpConnection connection("127.0.0.1", kPort);
        before = fetchTree(connection);
    }
    server->terminate();
    const CallbackSummary callbacks = callbackSummary(server->stdoutPath());
    // Callbacks over the budget are put down to the machine only when threads
    // of the same priority doing nothing were held off at least as often, and
    // no callback ran longer than the machine's worst hold-off plus a block.
    const bool machineHeldThemUp = callbacks.found && callbacks.overBudget > 0 && probe.realTime() &&
                                   callbacks.overBudget <= probe.overBudget() &&
                                   callbacks.longestMs <= probe.worstMs() + 21.333;
    if (!callbacks.found) {
        say("soak: FAILED: the server left no line about its audio callbacks");
        ok = false;
    } else {
        std::snprintf(line, sizeof line,
                      "soak: audio callbacks %ld, the longest %.3f ms (budget 21.333), %ld over the budget, %ld output "
                      "underflows",
                      callbacks.count, callbacks.longestMs, callbacks.overBudget, callbacks.underflows);
        say(line);
        std::snprintf(line, sizeof line,
                      "soak: the machine itself: %d probe threads (%s) woke up to %.3f ms late, "
                      "%ld times more than 21.333 ms late",
                      MachineProbe::kThreads,
                      probe.realTime() ? "real-time priority, as the audio thread" : "normal priority", probe.worstMs(),
                      probe.overBudget());
        say(line);
        if (machineHeldThemUp) {
            say("soak: the callbacks over the budget are put down to the machine (it held idle threads of the same "
                "priority off as often and as long)");
        } else if (callbacks.overBudget > 0 || callbacks.longestMs > 21.333) {
            say("soak: FAILED: a callback took longer than its block");
            ok = false;
        }
    }

    // Error lines of the run, grouped by their shape.
    std::map<std::string, long> expected, unexpected;
    for (const bool onStderr : {false, true}) {
        forEachLine(onStderr ? server->stderrPath() : server->stdoutPath(), [&](const std::string& text) {
            if (!isErrorLine(text, onStderr)) return;
            const bool machines = machineHeldThemUp && text.find("audio callbacks over the") != std::string::npos;
            ++(machines || isExpected(text) ? expected : unexpected)[shapeOf(text)];
        });
    }
    for (const auto& [shape, n] : expected) say("soak: expected error line x" + std::to_string(n) + ": " + shape);
    for (const auto& [shape, n] : unexpected) say("soak: UNEXPECTED error line x" + std::to_string(n) + ": " + shape);
    if (!unexpected.empty()) {
        say("soak: FAILED: error lines other than those the invalid requests cause");
        ok = false;
    }
    server.reset();

    // Every store loads after a restart, with what it held before the stop.
    {
        ServerOnTap again(runDir, options.jackName + "-restart", storage, "/dev/null", "restart");
        std::optional<api::ServerTree> after;
        if (again.serving()) {
            HttpConnection connection("127.0.0.1", kPort);
            after = fetchTree(connection);
        }
        again.terminate();
        std::vector<std::string> problems;
        if (!before) problems.push_back("no tree before the stop");
        if (!after) problems.push_back("the restarted server answered no tree");
        if (before && after) {
            const auto a = storedParts(*before), b = storedParts(*after);
            for (const auto& [name, text] : a) {
                if (b.at(name) == text) continue;
                problems.push_back(name + " differs after the restart (see store-" + name + ".before/.after)");
                std::ofstream(runDir / ("store-" + name + ".before")) << text;
                std::ofstream(runDir / ("store-" + name + ".after")) << b.at(name);
            }
        }
        for (const bool onStderr : {false, true})
            forEachLine(onStderr ? again.stderrPath() : again.stdoutPath(), [&](const std::string& text) {
                if (isErrorLine(text, onStderr)) problems.push_back("restart: " + text);
            });
        if (problems.empty()) {
            const auto k = KnownState::of(*after);
            say("soak: stores after the restart: every store loaded and holds what it held (collection " +
                std::to_string(k.collection.size()) + ", sequences " + std::to_string(k.sequences.size()) + ", mixes " +
                std::to_string(k.mixes.size()) + ", macros " + std::to_string(k.macros) + ")");
        } else {
            for (const auto& p : problems) say("soak: store check: " + p);
            say("soak: FAILED: the stores did not load as they were");
            ok = false;
        }
    }

    writePlot(runDir);
    say(ok ? "soak: PASSED" : "soak: FAILED");
    if (summaryFile) std::fclose(summaryFile);
    return ok ? 0 : 1;
}

}  // namespace soak
