// Hostile plugins against the real executable: code that runs away, tampers,
// crowds the host or ends it, and a peer that never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostileInputSupport.hpp"
#include "api/AddressShare.hpp"
#include "support/ChildProcess.hpp"
#include "support/ScriptCost.hpp"

namespace {

using namespace hostileinput;

// Plugins that never end, recurse without end, allocate without end or
// redefine what the engine gives them: each submission is answered, and the
// next plugin is probed as if none of them had run.
TEST_F(HostileInput, PluginsThatRunAwayAreStoppedAndLeaveTheEngineAsItWas) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    const std::string runtimeError = R"({"isSuccessful":false,"error":"RUNTIME_ERROR"})";
    const std::string compilationError = R"({"isSuccessful":false,"error":"COMPILATION_ERROR"})";
    struct Plugin {
        std::string what;
        std::string code;            // inside a JSON string
        std::string effect;          // the answer to its submission as an effect
        std::string transformation;  // and as a transformation
    };
    const std::vector<Plugin> plugins = {
        {"a loop", "for(;;){}", runtimeError, runtimeError},
        {"a loop in its name", "function getEffectName(){for(;;){}} function getTransformationName(){for(;;){}}",
         runtimeError, runtimeError},
        {"endless recursion", "function r(n){return r(n+1)+1} r(0);", runtimeError, runtimeError},
        {"endless recursion in its name",
         "function getEffectName(){function r(){return r()+1} return r()} "
         "function getTransformationName(){function r(){return r()+1} return r()}",
         runtimeError, runtimeError},
        {"a string doubled without end", "var s='x'; for(;;) s+=s;", runtimeError, runtimeError},
        {"buffers allocated without end", "var a=[]; for(;;) a.push(new Float64Array(1e6));", runtimeError,
         runtimeError},
        {"the API declared again", "const PI=2; let clamp=1;", compilationError, compilationError},
        {"the API and the built-ins replaced",
         "random=null; clamp=0; lerp=undefined; fft=null; __ef=null; __efBuf=null; __outArr=null; __outBuf=null; "
         "__in0=null; String=null; Array.from=null; Object.prototype.toString=function(){for(;;){}};",
         kOk, kOk},
    };
    std::vector<Row> rows;
    for (const Plugin& plugin : plugins) {
        rows.push_back({"an effect: " + plugin.what,
                        "/submitPlugin",
                        R"({"code":")" + plugin.code + R"("})",
                        200,
                        plugin.effect,
                        {"user_effects"}});
        rows.push_back({"a transformation: " + plugin.what,
                        "/submitTransformationPlugin",
                        R"({"code":")" + plugin.code + R"("})",
                        200,
                        plugin.transformation,
                        {"user_transformations"}});
    }
    rows.push_back({"a well-formed effect after them",
                    "/submitPlugin",
                    R"({"code":"function getEffectName(){return 'Well formed'} )"
                    R"(function listEffectParameterNames(){return ['depth']} )"
                    R"(function listEffectDefaultValues(){return [0.5]} function listEffectMinValues(){return [0]} )"
                    R"(function listEffectMaxValues(){return [1]} function applyParametersToFrame(f,p){return f}"})",
                    200,
                    kOk,
                    {"user_effects"}});
    run(rows);
    stop();
    const std::string effects = testsupport::readFile(storeRoot() / "user_effects");
    EXPECT_NE(effects.find(R"("displayName":"Well formed","componentNames":["depth"],"defaultValues":[0.5],)"
                           R"("minValues":[0.0],"maxValues":[1.0])"),
              std::string::npos)
        << effects.substr(0, 2000);
    restartAndExpectEveryStoreLoads();
}

// One address keeps many looping plugin submissions in flight, each of which
// the plugin host stops at its time limit: past the address's share they are
// answered 503 with Retry-After and the share named, before they queue for
// anything, and a well-formed plugin from another address is answered while
// they go on, after no more than a share's worth of theirs.
TEST_F(HostileInput, LoopingSubmissionsFromOneAddressHoldUpNoOtherAddress) {
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    constexpr int kLoopers = 12;
    constexpr std::uint32_t kOtherAddress = INADDR_LOOPBACK + 1;  // 127.0.0.2
    const std::string runtimeError = R"({"isSuccessful":false,"error":"RUNTIME_ERROR"})";
    const std::string share =
        std::to_string(api::PLUGIN_SUBMISSIONS_PER_ADDRESS) +
        " plugin submissions from 127.0.0.1 are in flight, one address's share of the plugin host";
    const auto post = [](const std::string& body, std::uint32_t from) {
        return streamedPost(
            "/submitPlugin", body.size(), [&](std::string& piece, std::size_t) { piece = body; }, from);
    };
    std::atomic<bool> done{false};
    std::atomic<int> stopped{0};  // answered, each after its time limit
    std::atomic<int> refused{0};
    std::mutex mutex;
    std::vector<std::string> unexpected;  // under mutex
    std::vector<std::jthread> loopers;
    for (int index = 0; index < kLoopers; ++index) {
        loopers.emplace_back([&, index] {
            for (int round = 0; !done; ++round) {
                const std::string body =
                    R"({"code":"for(;;){} // )" + std::to_string(index) + "." + std::to_string(round) + R"("})";
                HttpReply reply;
                try {
                    reply = post(body, INADDR_LOOPBACK);
                } catch (const std::exception& e) {
                    reply.body = e.what();
                }
                if (reply.status == 200 && reply.body == runtimeError) {
                    ++stopped;
                } else if (reply.status == 503 && reply.header("Retry-After") == "5" &&
                           reply.body == "Busy: " + share + ". Try again later.\n") {
                    ++refused;
                    std::this_thread::sleep_for(50ms);
                } else {
                    const std::lock_guard lock(mutex);
                    unexpected.push_back(std::to_string(reply.status) + " " + reply.body.substr(0, 300));
                }
            }
        });
    }
    // The address's share is taken once one of them is refused.
    for (int wait = 0; wait < 300 && refused == 0; ++wait) std::this_thread::sleep_for(100ms);
    EXPECT_GT(refused.load(), 0) << "none of " << kLoopers << " looping submissions from one address was refused";

    const int stoppedBefore = stopped;
    const auto sent = std::chrono::steady_clock::now();
    const HttpReply wellFormed = post(R"({"code":"function getEffectName() { return 'Other address'; } )"
                                      R"(function applyParametersToFrame(f) { return f; }"})",
                                      kOtherAddress);
    const auto waited = std::chrono::steady_clock::now() - sent;
    const int stoppedMeanwhile = stopped - stoppedBefore;
    done = true;
    loopers.clear();
    std::printf(
        "[plugin host share] a well-formed plugin from another address waited %lld ms beside %d looping "
        "ones; %d of theirs were answered meanwhile, %d refused in all\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()), kLoopers,
        stoppedMeanwhile, refused.load());

    EXPECT_EQ(wellFormed.status, 200);
    EXPECT_EQ(wellFormed.body, kOk);
    // It waits for at most the submissions that address had in flight (and
    // one answered as it was sent may be counted too).
    EXPECT_LE(stoppedMeanwhile, static_cast<int>(api::PLUGIN_SUBMISSIONS_PER_ADDRESS) + 1);
    EXPECT_LT(waited, 60s) << "a backstop only: the host's turns, not the clock, are checked above";
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " other answers, the first: " << unexpected.front();
    EXPECT_FALSE(effectKeyOf("Other address").empty());
    expectServing("looping submissions from one address");
    stop();
}

// Plugins that tamper with what other plugins use: the built-ins, the array
// iterator the probes list through, the API globals and globals another
// plugin reads, also from a submission that is refused. After each, a new
// well-formed plugin is stored and renders as it should, and so does the one
// stored before them.
TEST_F(HostileInput, APluginsTamperingReachesNoOtherPlugin) {
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    const std::string runtimeError = R"({"isSuccessful":false,"error":"RUNTIME_ERROR"})";
    // |x| through every tampered name: a tampered one gives silence, -1, the
    // saw itself or a failure (the fallback).
    const auto wellFormed = [](const std::string& name, const std::string& extra) {
        return "var level = typeof level === 'number' ? level : 1;" + extra + "function getEffectName() { return '" +
               name +
               "'; }"
               "function listEffectParameterNames() { return ['depth']; }"
               "function applyParametersToFrame(f, p) {"
               "  const [scale] = p; const out = new Float32Array(4096);"
               "  for (let i = 0; i < 4096; i++) out[i] = Math.max(lerp(0, Math.abs(f[i]), scale) * level, -1);"
               "  return out;"
               "}";
    };
    auto rectified = sawThrough("");
    ASSERT_FALSE(rectified.empty());
    for (auto& frame : rectified)
        for (float& x : frame) x = std::abs(x);

    ASSERT_EQ(submitEffect(wellFormed("Stored", "")).body, kOk);
    const std::string storedKey = effectKeyOf("Stored");
    ASSERT_FALSE(storedKey.empty());
    ASSERT_EQ(sawThrough(storedKey), rectified);

    struct Tamper {
        std::string what;
        std::string code;
        std::string answer;
    };
    const std::vector<Tamper> tampers = {
        {"Math.abs silenced", "Math.abs = () => 0; function applyParametersToFrame(f) { return f; }", kOk},
        // Its own probe lists through the broken iterator: refused itself.
        {"the array iterator broken",
         "Array.prototype[Symbol.iterator] = function () { throw new Error('tampered'); };", runtimeError},
        {"an API global and a global another plugin reads",
         "lerp = function () { return 0; }; var level = 0; function applyParametersToFrame(f) { return f; }", kOk},
        {"a refused submission", "Math.max = () => -1; throw new Error('refused');", runtimeError},
    };
    int row = 0;
    for (const Tamper& tamper : tampers) {
        SCOPED_TRACE(tamper.what);
        const std::string tamperName = "Tamper" + std::to_string(++row);
        EXPECT_EQ(submitEffect("function getEffectName() { return '" + tamperName + "'; }" + tamper.code).body,
                  tamper.answer);
        // A stored one runs its frames too.
        if (tamper.answer == kOk) sawThrough(effectKeyOf(tamperName));

        const std::string name = "Fresh" + std::to_string(row);
        EXPECT_EQ(submitEffect(wellFormed(name, "/* after " + tamper.what + " */")).body, kOk);
        const std::string freshKey = effectKeyOf(name);
        EXPECT_FALSE(freshKey.empty());
        EXPECT_EQ(sawThrough(freshKey), rectified);
        EXPECT_EQ(sawThrough(storedKey), rectified);
        expectServing(tamper.what);
    }
    stop();
}

// Stored plugins that each keep a big buffer, more than the heap bound holds
// together: none is refused, each renders, and a small plugin then too.
TEST_F(HostileInput, ManyBigPluginsNeverCrowdOutAWellFormedOne) {
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    // Each buffer is what a quarter of a plugin's time limit fills here, at
    // most 40 MiB; together they hold 960 MiB.
    const std::uint64_t mib = testsupport::fillableMiB(platform::JsEngine::PLUGIN_TIME_LIMIT / 4, 40);
    const int plugins = static_cast<int>((960 + mib - 1) / mib);
    start();
    // Each gives the saw negated while it holds its buffer: the fallback
    // would keep the saw, a lost buffer give silence.
    auto negated = sawThrough("");
    ASSERT_FALSE(negated.empty());
    for (auto& frame : negated)
        for (float& x : frame) x = -x;
    std::vector<std::string> keys;
    for (int index = 1; index <= plugins; ++index) {
        SCOPED_TRACE(index);
        const std::string name = "Big" + std::to_string(index);
        const std::string kept = "kept" + std::to_string(index);
        EXPECT_EQ(submitEffect("var " + kept + " = new Float32Array(" + std::to_string(mib << 18) +
                               ").fill(1);"
                               "function getEffectName() { return '" +
                               name +
                               "'; }"
                               "function applyParametersToFrame(f) { return f.map(x => " +
                               kept + "[7] > 0 ? -x : 0); }")
                      .body,
                  kOk)
            << lastLines(printed(runs), 40);
        keys.push_back(effectKeyOf(name));
        EXPECT_EQ(sawThrough(keys.back()), negated);
        // The helper runs at the server's priority, not the render threads'
        // lower one, so that a busy machine does not starve it.
        if (index == 1) {
            EXPECT_EQ(niceOf(pluginHostOf(server->pid())), niceOf(server->pid()));
        }
    }
    EXPECT_EQ(submitEffect("function getEffectName() { return 'Small'; }"
                           "function applyParametersToFrame(f) { return f.map(x => -x); }")
                  .body,
              kOk);
    EXPECT_EQ(sawThrough(effectKeyOf("Small")), negated);
    EXPECT_EQ(sawThrough(keys.front()), negated);
    const std::string text = printed(runs);
    EXPECT_EQ(text.find("heap limit exceeded"), std::string::npos) << text.substr(0, 2000);
    stop();
}

// The plugins' helper process is killed or stopped between calls: the server
// never goes with it, and the next render or submission does not notice. A
// helper found ended or stopped before a call, or ending or stopping under
// it, is replaced and the call goes to the new one.
TEST_F(HostileInput, APluginHostThatEndsOrHangsNeverTakesTheServerWithIt) {
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    const auto plain = sawThrough("");
    ASSERT_FALSE(plain.empty());
    auto negated = plain;
    for (auto& frame : negated)
        for (float& x : frame) x = -x;
    const std::string negate =
        "function getEffectName() { return 'Negate'; }"
        "function applyParametersToFrame(f) { return f.map(x => -x); }";
    ASSERT_EQ(submitEffect(negate).body, kOk);
    const std::string key = effectKeyOf("Negate");
    ASSERT_EQ(sawThrough(key), negated);

    // The server's helper; never 0, which kill() would take for our group.
    const auto helper = [&] {
        const pid_t found = pluginHostOf(server->pid());
        if (found == 0) throw std::runtime_error("no plugin host");
        return found;
    };
    // Killed between calls: the next render does not notice.
    pid_t host = helper();
    ::kill(host, SIGKILL);
    while (!testsupport::processEnded(host)) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sawThrough(key, 0.5f), negated);
    expectServing("a plugin host killed between calls");

    // Killed a moment before the render, still on its way out.
    host = helper();
    ::kill(host, SIGKILL);
    EXPECT_EQ(sawThrough(key, 0.75f), negated);
    EXPECT_NE(helper(), host);
    expectServing("a plugin host killed just before a render");

    // Stopped between calls: the render has the plugin, from a new helper.
    const auto stopped = [](pid_t pid) {
        ::kill(pid, SIGSTOP);
        while (!testsupport::processStopped(pid)) std::this_thread::sleep_for(10ms);
    };
    host = helper();
    stopped(host);
    EXPECT_EQ(sawThrough(key, 0.25f), negated);
    EXPECT_NE(helper(), host);
    // And so is a submission, killed or stopped before it.
    const std::string other =
        "function getEffectName() { return 'Other'; }"
        "function applyParametersToFrame(f) { return f; }";
    stopped(helper());
    EXPECT_EQ(submitEffect(other).body, kOk);
    host = helper();
    ::kill(host, SIGKILL);
    while (!testsupport::processEnded(host)) std::this_thread::sleep_for(10ms);
    const std::string third =
        "function getEffectName() { return 'Third'; }"
        "function applyParametersToFrame(f) { return f; }";
    EXPECT_EQ(submitEffect(third).body, kOk);
    expectServing("a plugin host stopped between calls");
    const std::string text = printed(runs);
    EXPECT_EQ(text.find("FALLBACK"), std::string::npos) << text.substr(0, 2000);
    EXPECT_EQ(text.find("it starts again with the next call"), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("[PluginHost] the plugin host was found stopped"), std::string::npos) << text.substr(0, 2000);
    stop();
}

// A peer that takes the connection and never says a word, as the peer to
// subscribe to and as the stored master: the server starts and serves all
// along, and the subscription gives up with its line.
TEST_F(HostileInput, APeerThatNeverAnswersHoldsNothingUp) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    testsupport::SilentServer silent;
    const std::string address = "http://127.0.0.1:" + std::to_string(silent.port());
    testsupport::writeFile(storeRoot() / "control_mapping",
                           R"({"mappings":[],"peers":[],"masterAddress":")" + address + R"("})");
    start();
    run({{"a silent peer",
          "/setControlMapping",
          R"({"config":{"peers":[{"address":")" + address + R"(","name":"Silent"}]}})",
          200,
          kOk,
          {"control_mapping"}}});
    const std::string failed = "[PEER] subscribeToPeerHost FAILED for " + address + ": ";
    std::string out;
    for (int i = 0; i < 300 && out.find(failed) == std::string::npos; ++i) {
        expectServing("the subscription began");
        std::this_thread::sleep_for(100ms);
        out = testsupport::readFile(output(runs));
    }
    const auto at = out.find(failed);
    ASSERT_NE(at, std::string::npos) << out.substr(0, 3000);
    EXPECT_NE(out.substr(at, out.find('\n', at) - at).find("timed out"), std::string::npos) << out.substr(at, 300);
    EXPECT_GE(silent.accepted(), 1);
    restartAndExpectEveryStoreLoads();
}

}  // namespace
