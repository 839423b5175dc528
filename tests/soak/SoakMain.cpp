// vantro-soak: long and loaded runs of the real server, outside the test
// suite (scripts/soak.sh, scripts/latency.sh). Each run happens in namespaces
// of its own, so the fixed port and the JACK server are its alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "soak/SoakEnvironment.hpp"
#include "soak/SoakPrograms.hpp"

namespace {

// Answers 2, the code runSoak also gives when its setup or server does not start, so that a caller
// can tell it from 1, a soak that ran and failed a check.
int usage() {
    std::fprintf(
        stderr,
        "usage: vantro-soak soak --run-dir DIR [--minutes M] [--rate N] [--seed S] [--warmup-seconds W]\n"
        "                        [--max-rss-slope KIB_PER_MIN] [--max-fd-slope PER_MIN] [--max-thread-slope PER_MIN]\n"
        "                        [--jack-name NAME] [--routes REGEX]\n"
        "       vantro-soak latency --run-dir DIR [--notes N]\n"
        "       vantro-soak throughput --run-dir DIR --hello PATH [--connections N] [--seconds S] [--rounds R]\n");
    return 2;
}

}  // namespace

// Runs twice per call: the outer process only starts the inner one and passes its exit code on;
// the inner one, inside the namespaces, reads the options and does the work.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    // The arguments go to the inner process unchanged, so a wrong option or mode is found there
    // and its 2 comes back through this return.
    if (const auto status = soak::rerunInOwnNamespaces(argc, argv)) return *status;
    // Line buffering lets progress show at once when stdout is a pipe or file; it has to be set
    // before anything is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::string_view mode = argv[1];
    std::string runDir, hello;
    // All three keep their defaults unless a key sets them. An option of another mode is accepted
    // and has no effect.
    soak::SoakOptions soakOptions;
    soak::LatencyOptions latencyOptions;
    soak::ThroughputOptions throughputOptions;
    // Keys and values come in pairs after the mode: with "soak --run-dir d --rate 100", i is 2,
    // then 4.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--run-dir")
            runDir = value;
        else if (key == "--minutes")
            soakOptions.minutes = std::atof(value);
        else if (key == "--rate")
            soakOptions.rate = std::atoi(value);
        else if (key == "--seed")
            soakOptions.seed = std::strtoull(value, nullptr, 10);
        else if (key == "--warmup-seconds")
            soakOptions.warmupSeconds = std::atof(value);
        else if (key == "--max-rss-slope")
            soakOptions.maxRssSlopeKiB = std::atof(value);
        else if (key == "--max-fd-slope")
            soakOptions.maxFdSlope = std::atof(value);
        else if (key == "--max-thread-slope")
            soakOptions.maxThreadSlope = std::atof(value);
        else if (key == "--jack-name")
            soakOptions.jackName = value;
        else if (key == "--routes")
            soakOptions.routes = value;
        else if (key == "--notes")
            latencyOptions.notes = std::atoi(value);
        else if (key == "--hello")
            throughputOptions.helloServer = value;
        else if (key == "--connections")
            throughputOptions.connections = std::atoi(value);
        else if (key == "--seconds")
            throughputOptions.seconds = std::atof(value);
        else if (key == "--rounds")
            throughputOptions.rounds = std::atoi(value);
        else
            return usage();
    }
    // Every mode writes below this directory and it has no default.
    if (runDir.empty()) return usage();
    if (mode == "soak") {
        soakOptions.runDir = runDir;
        return soak::runSoak(soakOptions);
    }
    if (mode == "latency") {
        latencyOptions.runDir = runDir;
        return soak::runLatency(latencyOptions);
    }
    if (mode == "throughput") {
        throughputOptions.runDir = runDir;
        // Only this mode needs the second executable, so its absence is checked here and not in
        // the loop.
        return throughputOptions.helloServer.empty() ? usage() : soak::runThroughput(throughputOptions);
    }
    return usage();
}
