#pragma once
// Plugins run in a helper process of ours, the plugin host: the same
// executable started with PLUGIN_HOST_ARGUMENT, holding the JavaScript engine.
// Frames, parameters and answers pass through memory the two share; each call
// is one message each way on a socket pair. The helper stops plugins at their
// limits of CPU time itself; the supervisor (this class) kills it only when a
// call outlasts a wall-clock backstop far past those limits (a helper that gets
// no CPU at all). A helper found ended or stopped before a call is replaced for
// it; one that ends or is stopped under a call is replaced and the call tried
// once more, and fails as a plugin failure when that ends too. One the
// caller's stop ended is not replaced: the call fails at once. A new helper
// evaluates the plugins again as they come. So no plugin can end or corrupt
// the serving process. Calls wait for their turns at the helper, which are
// shared across clients (PluginClientScope) by the helper's time each has
// had: one client's calls, however many or slow, hold another's call up by
// about one call.
#include "platform/JsEngine.hpp"
#include "platform/PluginMetaProbe.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The first argument that makes the executable a plugin host; checked at the
// very top of main (and of the tests' main).
inline constexpr std::string_view PLUGIN_HOST_ARGUMENT = "--vantro-plugin-host";

// Serves the supervisor that started this process until it goes away; the
// exit status. argv as the supervisor made it; the engine's scopes start from
// `pluginApiScript`.
int runPluginHost(int argc, char** argv, std::span<const std::byte> pluginApiScript);

class PluginHost {
public:
    // The wall-clock backstop of a call: this many times the call's limits of
    // CPU time, and the margin (which covers a new helper's start).
    static constexpr int BACKSTOP_FACTOR = 10;
    static constexpr std::chrono::milliseconds DEADLINE_MARGIN{2000};

    // The helper is the executable at that path (this process's own by
    // default), started at the first call.
    explicit PluginHost(std::string executable = "/proc/self/exe", JsEngine::WatchSlices slices = {},
                        int backstopFactor = BACKSTOP_FACTOR);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // As JsEngine's calls: 4,096 floats, or empty on any failure, the helper's
    // end included. Once `stop` is asked, a call answers empty at once: one in
    // flight kills the helper and starts no other (the next call starts
    // another), and one waiting for its turn leaves at once and never runs.
    std::vector<float> eval(std::string_view code, std::span<const float> parameters, std::span<const float> frame,
                            std::stop_token stop = {});
    std::vector<float> evalTransformationFrameByFrame(std::string_view code, std::span<const float> parameters,
                                                      std::span<const std::span<const float>> inputFrames,
                                                      std::stop_token stop = {});
    std::vector<float> evalTransformationFrameByFrame(std::string_view code, std::span<const float> parameters,
                                                      std::span<const std::vector<float>> inputFrames,
                                                      std::stop_token stop = {});
    // PluginMetaProbe in the helper; a helper that ends fails it as Runtime.
    ProbedPlugin probe(std::string_view code, JsEngine::PluginKind kind);
    // JsEngine::evalRaw in the helper; "JS Error: " and a reason when it ends.
    std::string evalRaw(std::string_view script, std::chrono::milliseconds timeLimit = JsEngine::FRAME_TIME_LIMIT);

    // The helper's process id, 0 while none runs; and how many were started.
    pid_t helperPid() const;
    std::uint64_t helperStarts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
