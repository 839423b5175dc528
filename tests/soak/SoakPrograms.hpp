#pragma once
// The programs of vantro-soak: the soak itself, note latency with and without
// a loaded machine, and HTTP throughput beside a plain Beast server.
#include <cstdint>
#include <string>

namespace soak {

struct SoakOptions {
    std::string runDir;
    double minutes = 60;
    int rate = 250;  // requests per second, notes not counted
    std::uint64_t seed = 1;
    double warmupSeconds = 600;   // trends are taken after this
    double maxRssSlopeKiB = 512;  // resident memory, KiB per minute
    double maxFdSlope = 0.5;      // open descriptors per minute
    double maxThreadSlope = 0.2;  // threads per minute
    // The JACK servers' names: two soaks at once need two (each holds a lock on its name).
    std::string jackName = "vantro-soak";
    // Only the routes whose name ("POST /path") this pattern finds; empty: all.
    std::string routes;
};

// Error lines that the invalid requests and the slow reader cause by design
// (regular expressions).
inline constexpr const char* kExpectedErrorPatterns[] = {
    // a voice index out of range: answered 500
    "^http: /[A-Za-z]+: no voice 99$",
    // a trim of a sampler whose sustain start lies at its end (one made from
    // the microphone's marks can be): refused, answered 500
    "^http: /trimInstrument: The trim ends at or before the sampler's sustain start$",
    // the slow "/ws" reader falls behind and is dropped (it connects again)
    "^\\[VANTRO\\] ws notify send failed: SendQueueOverflow: client fell behind: .*; session closed$",
    "^\\[VANTRO\\] ws notify pruned 1 dead session\\(s\\)$",
};

int runSoak(const SoakOptions& options);

struct LatencyOptions {
    std::string runDir;
    int notes = 1000;
};
int runLatency(const LatencyOptions& options);

struct ThroughputOptions {
    std::string runDir;
    std::string helloServer;  // the Beast "hello" executable
    int connections = 8;
    double seconds = 10;
    int rounds = 3;
};
int runThroughput(const ThroughputOptions& options);

}  // namespace soak
