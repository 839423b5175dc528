#pragma once
// What the soak and load programs share: running inside namespaces of their
// own (the server's fixed port 8080 and a JACK server that nobody else sees),
// the server on the audio tap, a look at its /proc entry, and a few figures.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/BuildPaths.hpp"
#include "support/ChildProcess.hpp"
#include "support/NetworkNamespace.hpp"

namespace soak {

namespace fs = std::filesystem;

inline constexpr unsigned short kPort = testsupport::kServerPort;

// Outside the namespaces: runs this program again inside fresh user, network
// and mount namespaces and answers its exit code. Inside: nullopt.
inline std::optional<int> rerunInOwnNamespaces(int argc, char** argv) {
    if (testsupport::inPrivateNamespace()) return std::nullopt;
    // Root keeps its own user namespace, so that the audio thread may run at
    // real-time priority as on a deployed machine; everyone else maps to root
    // of a fresh one.
    std::vector<std::string> command = testsupport::unshareCommand();
    const std::vector<std::string> privileged = {"unshare", "--net", "--mount", "--propagation", "private"};
    std::vector<std::string> probe = privileged;
    probe.emplace_back("true");
    if (::geteuid() == 0 && testsupport::runToEnd(probe)) command = privileged;
    std::fprintf(stderr, "soak: namespaces %s\n",
                 command == privileged ? "network and mount (real-time audio possible)"
                                       : "user, network and mount (no real-time audio)");
    command.push_back(fs::read_symlink("/proc/self/exe").string());
    for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
    testsupport::ChildProcess child(
        command, testsupport::ChildOptions{{{testsupport::kInNamespaceVariable, "1"}}, std::nullopt, std::nullopt});
    if (!child.started()) {
        std::fprintf(stderr, "soak: unshare could not be started (util-linux)\n");
        return 1;
    }
    for (;;) {
        if (const auto status = child.waitForExit(std::chrono::hours(24)))
            return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }
}

// Inside the namespaces: loopback up and a /dev of our own (an empty
// /dev/input, a private /dev/shm for JACK). Answers what failed, or "".
inline std::string prepareNamespace(const fs::path& scratch) {
    if (!testsupport::bringUpLoopback()) return "the loopback interface did not come up";
    return testsupport::useOwnDevices(scratch);
}

// What every mode does first: the run's directory, the namespace's loopback and
// devices, and an empty storage root under the run's directory. Answers the
// storage root, or nothing after saying why on standard error.
inline std::optional<fs::path> prepareRun(const fs::path& runDir, const char* mode) {
    fs::create_directories(runDir);
    if (const std::string failed = prepareNamespace(runDir / "ns"); !failed.empty()) {
        std::fprintf(stderr, "%s: %s\n", mode, failed.c_str());
        return std::nullopt;
    }
    fs::path storage = runDir / "storage";
    fs::create_directories(storage);
    return storage;
}

// The dummy-clocked JACK server and the real executable playing into the
// ALSA file tap (AUDIO_TAP_OUT: a file, or /dev/null).
class ServerOnTap {
public:
    ServerOnTap(const fs::path& runDir, const std::string& jackName, const fs::path& storageBase,
                const fs::path& tapOut, const std::string& logName = "server")
        : jack_(jackName, runDir / "jackd.log") {
        if (!jack_.ready()) return;
        testsupport::EnvOverrides env = jack_.env();
        // The helper's path is relative to the build directory; this program runs from anywhere.
        env.emplace_back("ALSA_CONFIG_PATH", (testsupport::sourceDir() / "tests/support/alsa-tap.conf").string());
        env.emplace_back("AUDIO_TAP_OUT", tapOut.string());
        stdoutPath_ = runDir / (logName + ".out");
        stderrPath_ = runDir / (logName + ".err");
        server_ = std::make_unique<testsupport::RunningServer>(storageBase.string(), stdoutPath_, env, stderrPath_);
        serving_ = server_->waitUntilServing();
    }

    bool jackReady() const { return jack_.ready(); }
    bool serving() const { return serving_; }
    pid_t pid() const { return server_ ? server_->pid() : -1; }
    const fs::path& stdoutPath() const { return stdoutPath_; }
    const fs::path& stderrPath() const { return stderrPath_; }
    // SIGTERM: pending saves are written, then the callback summary line.
    int terminate() { return server_ ? server_->terminate() : -1; }
    bool running() { return server_ && server_->running(); }
    // How it ended, once it has: "exit code N" or "signal N".
    std::string howItEnded() {
        const auto status = server_ ? server_->waitForExit(std::chrono::milliseconds(0)) : std::nullopt;
        if (!status) return "still running";
        if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
        return "exit code " + std::to_string(WEXITSTATUS(*status));
    }

private:
    testsupport::DummyJackServer jack_;
    fs::path stdoutPath_, stderrPath_;
    std::unique_ptr<testsupport::RunningServer> server_;
    bool serving_ = false;
};

struct ProcessSample {
    long residentKiB = -1;
    // Its parts: the heap and other private memory, mapped files (the
    // executable's and libraries' pages), shared memory (JACK's and the
    // plugin host's). Only the first grows with what the engine keeps.
    long anonymousKiB = -1;
    long fileKiB = -1;
    long sharedKiB = -1;
    long descriptors = -1;
    long threads = -1;
};

// Resident memory and thread count from /proc/<pid>/status, open descriptors
// from /proc/<pid>/fd.
inline ProcessSample sampleProcess(pid_t pid) {
    ProcessSample sample;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) sample.residentKiB = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) sample.anonymousKiB = std::atol(line.c_str() + 8);
        if (line.rfind("RssFile:", 0) == 0) sample.fileKiB = std::atol(line.c_str() + 8);
        if (line.rfind("RssShmem:", 0) == 0) sample.sharedKiB = std::atol(line.c_str() + 9);
        if (line.rfind("Threads:", 0) == 0) sample.threads = std::atol(line.c_str() + 8);
    }
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        long count = 0;
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
        sample.descriptors = count;
    }
    return sample;
}

// Resident memory of the process's children, in KiB: the plugin host, whose
// JavaScript engine holds the plugins' heap apart from the server's.
inline long childrenResidentKiB(pid_t pid) {
    long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (long child = 0; children >> child;) {
            std::ifstream status("/proc/" + std::to_string(child) + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmRSS:", 0) == 0) total += std::atol(line.c_str() + 6);
        }
    }
    return total;
}

// What the engine keeps on disk: the regular files at the top of its storage
// root (the stores, cached instruments, mixes, the log), not the client bundles
// in the folders below it.
struct StoresSample {
    long kib = 0;
    long files = 0;
};

inline StoresSample sampleStores(const fs::path& root) {
    StoresSample sample;
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        std::error_code fileError;
        if (!entry.is_regular_file(fileError)) continue;
        const std::uintmax_t size = entry.file_size(fileError);
        if (fileError) continue;  // gone between the listing and the look
        bytes += size;
        ++sample.files;
    }
    sample.kib = static_cast<long>(bytes / 1024);
    return sample;
}

// The largest of those files, biggest first: name and size in bytes.
inline std::vector<std::pair<std::string, std::uintmax_t>> largestStoreFiles(const fs::path& root, std::size_t count) {
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        std::error_code fileError;
        if (!entry.is_regular_file(fileError)) continue;
        const std::uintmax_t size = entry.file_size(fileError);
        if (!fileError) files.emplace_back(entry.path().filename().string(), size);
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (files.size() > count) files.resize(count);
    return files;
}

// Least-squares slope of y over x.
inline double slope(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t n = std::min(x.size(), y.size());
    if (n < 2) return 0;
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
    mx /= static_cast<double>(n), my /= static_cast<double>(n);
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < n; ++i) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
    return sxx > 0 ? sxy / sxx : 0;
}

// The lower envelope of a series: of each run of `window` samples in a row,
// the least one, as its own (x, y); a last, shorter run counts when it holds
// at least half a window. A sample of the server's memory, descriptors or
// threads catches whatever work is in flight at that moment (a render's
// frames run to hundreds of megabytes, a request holds a connection, a render
// its helpers), which swings the samples far more than anything kept or not
// given back moves them in an hour; between such work each window has a
// quieter moment, and what stays grows in those as much as anywhere.
struct Series {
    std::vector<double> x, y;
};
inline Series lowerEnvelope(const std::vector<double>& x, const std::vector<double>& y, std::size_t window) {
    Series least;
    const std::size_t n = std::min(x.size(), y.size());
    window = std::max<std::size_t>(window, 1);
    for (std::size_t from = 0; from < n; from += window) {
        const std::size_t to = std::min(n, from + window);
        if (2 * (to - from) < window) break;
        std::size_t best = from;
        for (std::size_t i = from + 1; i < to; ++i)
            if (y[i] < y[best]) best = i;
        least.x.push_back(x[best]);
        least.y.push_back(y[best]);
    }
    return least;
}

// The value below which the given share of the samples lies (nearest rank).
inline double percentile(std::vector<double> values, double share) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace soak
