// Note latency: from POST /midiNoteOn to its "/ws/midi" frame and to the
// first block of the audio tap that carries the note, over many notes, first
// with the machine as it is and then with one busy process per core added.
//
// The notes take turns among six pitches far enough apart that one block's
// spectrum tells them apart; every voice plays a sine, and a pitch comes back
// only after its last note has long been released. The tap file is watched
// as it grows: a block's time is when it appeared in the file.
#include <optional>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include "soak/ChannelWatcher.hpp"
#include "soak/HttpConnection.hpp"
#include "soak/SoakEnvironment.hpp"
#include "soak/SoakPrograms.hpp"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

struct Pitch {
    int note;
    double hz;
};
// 220, 330, 440, 554, 740 and 880 Hz: at least 110 Hz (2.3 bins of a 1,024-frame block) apart.
constexpr Pitch kPitches[] = {{57, 220.0}, {64, 329.63}, {69, 440.0}, {73, 554.37}, {78, 739.99}, {81, 880.0}};
constexpr std::size_t kPitchCount = std::size(kPitches);
constexpr std::size_t kBlockFrames = 1024;
// A full block of one voice mix of the sine reads about 80; its start within a block less.
constexpr double kThreshold = 4.0;

// Magnitude of a Hann-windowed block at one frequency.
double magnitudeAt(const float* left, double hz) {
    std::complex<double> sum;
    for (std::size_t n = 0; n < kBlockFrames; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / (kBlockFrames - 1));
        sum += w * left[n] * std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0);
    }
    return std::abs(sum);
}

// Reads the tap file as it grows; keeps, for each new block, when it appeared
// and its level at each pitch.
class TapWatcher {
public:
    struct Block {
        Clock::time_point seen;
        std::array<double, kPitchCount> level;
    };

    explicit TapWatcher(fs::path file) : file_(std::move(file)) {
        thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
    }

    // The first block seen at or after `from` whose level at the pitch passes
    // the threshold.
    std::optional<Clock::time_point> onset(std::size_t pitch, Clock::time_point from) {
        const std::lock_guard lock(mutex_);
        std::optional<Clock::time_point> first;
        for (auto it = blocks_.rbegin(); it != blocks_.rend() && it->seen >= from; ++it)
            if (it->level[pitch] > kThreshold) first = it->seen;
        return first;
    }
    std::size_t blocks() {
        const std::lock_guard lock(mutex_);
        return seenBlocks_;
    }

private:
    void watch(std::stop_token stop) {
        std::ifstream in;
        std::vector<char> pending;
        std::vector<float> left(kBlockFrames);
        while (!stop.stop_requested()) {
            if (!in.is_open()) {
                in.open(file_, std::ios::binary);
                if (!in.is_open()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
            }
            char chunk[1 << 16];
            in.read(chunk, sizeof chunk);
            const std::streamsize got = in.gcount();
            if (got <= 0) {
                in.clear();
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                continue;
            }
            const auto seen = Clock::now();
            pending.insert(pending.end(), chunk, chunk + got);
            const std::size_t blockBytes = kBlockFrames * 8;
            std::size_t used = 0;
            for (; pending.size() - used >= blockBytes; used += blockBytes) {
                for (std::size_t i = 0; i < kBlockFrames; ++i) std::memcpy(&left[i], pending.data() + used + i * 8, 4);
                Block block{seen, {}};
                for (std::size_t p = 0; p < kPitchCount; ++p) block.level[p] = magnitudeAt(left.data(), kPitches[p].hz);
                const std::lock_guard lock(mutex_);
                blocks_.push_back(block);
                if (blocks_.size() > 2000) blocks_.pop_front();
                ++seenBlocks_;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
        }
    }

    fs::path file_;
    std::mutex mutex_;
    std::deque<Block> blocks_;
    std::size_t seenBlocks_ = 0;
    std::jthread thread_;
};

// Note frames of "/ws/midi" as they arrive.
class MidiFrames {
public:
    void add(std::string_view text) {
        const auto seen = Clock::now();
        const std::lock_guard lock(mutex_);
        frames_.push_back({std::string(text), seen});
        if (frames_.size() > 4000) frames_.pop_front();
    }
    // When the frame arrived, if it has since `from`.
    std::optional<Clock::time_point> arrival(const std::string& frame, Clock::time_point from) {
        const std::lock_guard lock(mutex_);
        for (const auto& [text, seen] : frames_)
            if (seen >= from && text == frame) return seen;
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::deque<std::pair<std::string, Clock::time_point>> frames_;
};

struct PhaseResult {
    std::vector<double> midiMs, audioMs;
    int midiMissed = 0, audioMissed = 0;
};

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

PhaseResult measure(int notes, HttpConnection& http, TapWatcher& tap, MidiFrames& midi, std::ofstream& csv,
                    const char* phase) {
    PhaseResult result;
    const auto post = [&](const char* path, int note) {
        return http.request("POST", path, R"({"note":)" + std::to_string(note) + "}",
                            {{"Content-Type", "application/json"}});
    };
    for (int i = 0; i < notes; ++i) {
        const std::size_t pitch = static_cast<std::size_t>(i) % kPitchCount;
        const int note = kPitches[pitch].note;
        const std::string frame = R"({"on":true,"note":)" + std::to_string(note) + "}";
        const auto sent = Clock::now();
        post("/midiNoteOn", note);
        std::optional<Clock::time_point> heard, sounded;
        for (const auto limit = sent + std::chrono::seconds(2); Clock::now() < limit && !(heard && sounded);) {
            if (!heard) heard = midi.arrival(frame, sent);
            if (!sounded) sounded = tap.onset(pitch, sent);
            if (!(heard && sounded)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const double midiMs = heard ? msBetween(sent, *heard) : NAN;
        const double audioMs = sounded ? msBetween(sent, *sounded) : NAN;
        if (heard)
            result.midiMs.push_back(midiMs);
        else
            ++result.midiMissed;
        if (sounded)
            result.audioMs.push_back(audioMs);
        else
            ++result.audioMissed;
        csv << phase << ',' << i << ',' << note << ',' << midiMs << ',' << audioMs << '\n';
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        post("/midiNoteOff", note);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return result;
}

// One process per core that only spins, stopped by its pid.
class BusyLoad {
public:
    explicit BusyLoad(unsigned processes) {
        for (unsigned i = 0; i < processes; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyLoad() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

std::string describe(const char* what, const std::vector<double>& ms, int missed) {
    char line[200];
    std::snprintf(line, sizeof line, "%s: median %.2f ms, p99 %.2f ms, max %.2f ms over %zu notes (%d not seen)", what,
                  percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0), ms.size(), missed);
    return line;
}

}  // namespace

int runLatency(const LatencyOptions& options) {
    const fs::path runDir = options.runDir;
    const std::optional<fs::path> prepared = prepareRun(runDir, "latency");
    if (!prepared) return 2;
    const fs::path storage = *prepared;
    const fs::path tapFile = runDir / "tap.raw";
    ServerOnTap server(runDir, "vantro-latency", storage, tapFile);
    if (!server.jackReady() || !server.serving()) {
        std::fprintf(stderr, "latency: the server did not start\n");
        return 2;
    }
    HttpConnection http("127.0.0.1", kPort);
    for (int voice = 0; voice < 8; ++voice)
        http.request("POST", "/setAsInstrument",
                     R"({"id":null,"instrumentType":"STANDARD","concreteInstrumentSpec":{"type":"Standard","diagram":)"
                     R"({"id":"x","name":"Latency","node":{"primitive":{"key":"Sine"}}}},"voiceIndex":)" +
                         std::to_string(voice) + "}",
                     {{"Content-Type", "application/json"}});
    MidiFrames midi;
    ChannelWatcher midiChannel(kPort, "/ws/midi", [&](std::string_view text) { midi.add(text); });
    TapWatcher tap(tapFile);
    if (!midiChannel.waitOpen()) {
        std::fprintf(stderr, "latency: /ws/midi did not open\n");
        return 2;
    }
    // The server joins a session to its channel just after the handshake.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::ofstream csv(runDir / "latency.csv");
    csv << "phase,index,note,midi_ms,audio_ms\n";
    FILE* summary = std::fopen((runDir / "summary.txt").c_str(), "w");
    const auto say = [&](const std::string& text) {
        std::printf("%s\n", text.c_str());
        if (summary) std::fprintf(summary, "%s\n", text.c_str()), std::fflush(summary);
    };

    const PhaseResult unloaded = measure(options.notes, http, tap, midi, csv, "unloaded");
    say("latency, no load added: " + describe("/ws/midi frame", unloaded.midiMs, unloaded.midiMissed));
    say("latency, no load added: " + describe("first audio block", unloaded.audioMs, unloaded.audioMissed));
    PhaseResult loaded;
    {
        BusyLoad load(std::max(1u, std::thread::hardware_concurrency()));
        say("latency: " + std::to_string(load.size()) + " busy processes");
        loaded = measure(options.notes, http, tap, midi, csv, "loaded");
    }
    say("latency, one busy process per core added: " + describe("/ws/midi frame", loaded.midiMs, loaded.midiMissed));
    say("latency, one busy process per core added: " +
        describe("first audio block", loaded.audioMs, loaded.audioMissed));
    server.terminate();
    if (summary) std::fclose(summary);
    std::error_code ec;
    fs::remove(tapFile, ec);
    return 0;
}

}  // namespace soak
