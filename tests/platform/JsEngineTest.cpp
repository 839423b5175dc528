/*
 * Runs JavaScript plugins through JsEngine and pins what the host gets back: output frames, answer
 * texts, printed messages and probed metadata. Input frames are written into buffers shared with
 * the script, the plugin is evaluated in a scope of its own, a wrapper calls its entry function,
 * and the result is read from a shared output buffer. Later groups check that loops, memory,
 * queued jobs and changed built-ins of one plugin do not spoil the calls after it. The last tests
 * parse and compare metadata without an engine.
 */
#include "platform/JsEngine.hpp"

#include "platform/PluginHost.hpp"
#include "platform/PluginMetaProbe.hpp"
#include "support/PluginApiScript.hpp"
#include "support/ScriptCost.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Frame = std::vector<float>;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Sample i holds i * scale. With whole scales as small as those used here the products are exact
// in a float, so results can be compared with == instead of a tolerance.
Frame ramp(float scale = 1.0f) {
    Frame frame(JsEngine::FRAME_SIZE);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(i) * scale;
    return frame;
}

// The effect case that uses this list relies on its shape: it expects p.length to be 10 and p[4]
// to be NaN. The last two values are the lowest finite float and the smallest positive one, which
// a careless conversion to text and back would turn into infinity or zero.
const std::vector<float> EDGE_PARAMETERS = {5.0f, 0.25f, 1e-4f, 1.5e7f, NaN, -Inf, Inf, 0.1f, -3.4028235e38f, 1.4e-45f};

// NaN differs from itself under ==, so two NaNs are matched explicitly. Zeros of either sign count
// as equal.
bool sameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Changes the shared input frame in place and returns that same array, so it also covers a result
// that is not a new object. Many tests call it last to show that the engine still renders.
const std::string GAIN_PLUGIN =
    "function applyParametersToFrame(frame, p) {"
    "  for (let i = 0; i < frame.length; i++) frame[i] *= p[0];"
    "  return frame;"
    "}";

using Clock = std::chrono::steady_clock;

// How long a call that a limit stopped may take on the wall clock. The limits
// count the engine thread's CPU time, which a busy machine spreads over far
// more wall time: the bound is the wall-clock backstop the plugin host keeps
// for a helper that gets no CPU at all.
Clock::duration stopBound(std::chrono::milliseconds limit) {
    // The limit is multiplied before the margin is added, so a long limit gets proportionally more
    // wall time while a short one still has the fixed margin.
    return PluginHost::BACKSTOP_FACTOR * limit + PluginHost::DEADLINE_MARGIN;
}

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    // The first two fields of statm are total and resident size in pages, hence the multiplication
    // by the page size. If the file cannot be read the result is 0.
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

class JsEngineTest : public ::testing::Test {
protected:
    // Runs the effect wrapper on the code as the effect call does, answering
    // the wrapper's text.
    std::string effectAnswer(const std::string& code, std::vector<float> parameters = {},
                             const Frame& frame = Frame(JsEngine::FRAME_SIZE)) {
        // Writing the frame, evaluating and running the wrapper form one exclusive block, because
        // the buffer is shared: a call from another thread in between could overwrite the input or
        // change the plugin in force.
        return engine.exclusive([&](JsEngine& e) {
            JsEngine::writeToBuffer(e.effectBufferAddress(), e.effectBufferSize(), frame);
            if (!e.evalPlugin(code)) return std::string("plugin failed");
            return e.runEffectWrapper(parameters);
        });
    }

    // GoogleTest builds a new fixture object for every test, so each test starts with a fresh
    // engine and sees no globals or kept scopes of another.
    JsEngine engine{testsupport::pluginApiScript()};
};

// ---- effect call -----------------------------------------------------------------------

struct EffectCase {
    const char* label;
    std::string code;
    std::vector<float> parameters;
    std::string answer;                               // of the wrapper script
    std::function<float(std::size_t, float)> expect;  // output sample from index and input; none = empty
};

TEST_F(JsEngineTest, EffectCallAnswersAndResults) {
    // The wrapper's text "null" stands for success; anything else names the reason for failure.
    // The result must have exactly 4096 elements, as the rows with 4095 and 4097 show, but may be
    // a plain array as well as a typed one.
    const std::vector<EffectCase> cases = {
        {"plain array of 4096 numbers",
         "function applyParametersToFrame(f,p){var r=[];for(var i=0;i<4096;i++)r.push(f[i]*p[0]+p[1]);return r;}",
         {2.0f, 0.5f},
         "null",
         [](std::size_t, float in) { return in * 2.0f + 0.5f; }},
        {"4095 elements",
         "function applyParametersToFrame(f,p){return new Array(4095).fill(1);}",
         {},
         "bad result",
         nullptr},
        {"4097 elements",
         "function applyParametersToFrame(f,p){return new Float32Array(4097);}",
         {},
         "bad result",
         nullptr},
        {"nothing returned", "function applyParametersToFrame(f,p){}", {}, "bad result", nullptr},
        {"false returned", "function applyParametersToFrame(f,p){return 0;}", {}, "bad result", nullptr},
        {"frame changed in place", GAIN_PLUGIN, {0.5f}, "null", [](std::size_t, float in) { return in * 0.5f; }},
        {"converted elements",
         "function applyParametersToFrame(f,p){var r=new Array(4096).fill('1');"
         "r[1]=null;r[2]=undefined;r[3]='x';r[4]=true;r[5]=false;r[6]=' 2.5 ';return r;}",
         {},
         "null",
         [](std::size_t i, float) {
             // Elements are converted as JavaScript converts to a number: '1' gives 1, null 0,
             // undefined and 'x' NaN, true 1, false 0, and ' 2.5 ' gives 2.5 because surrounding
             // blanks are ignored. From index 7 on the filler '1' remains.
             const std::array<float, 7> head = {1.0f, 0.0f, NaN, NaN, 1.0f, 0.0f, 2.5f};
             return i < head.size() ? head[i] : 1.0f;
         }},
        {"parameters as numbers, NaN and infinities included",
         "function applyParametersToFrame(f,p){var r=new Float32Array(4096);"
         "for(var i=0;i<p.length;i++)r[i]=p[i];r[100]=p.length;r[101]=Number.isNaN(p[4])?1:0;return r;}",
         EDGE_PARAMETERS, "null",
         [](std::size_t i, float) {
             // The plugin copies its ten parameters to the start, then writes their count at 100
             // and the NaN check at 101; the rest of the new array stays zero.
             if (i < EDGE_PARAMETERS.size()) return EDGE_PARAMETERS[i];
             if (i == 100) return 10.0f;
             if (i == 101) return 1.0f;
             return 0.0f;
         }},
        {"thrown error with a message",
         "function applyParametersToFrame(f,p){throw new TypeError('boom');}",
         {},
         "JS Exception: boom",
         nullptr},
        {"thrown error without a message",
         "function applyParametersToFrame(f,p){throw new RangeError('');}",
         {},
         "JS Exception: RangeError",
         nullptr},
        {"thrown text", "function applyParametersToFrame(f,p){throw 'plain';}", {}, "JS Exception: plain", nullptr},
        {"copy that throws",
         "function applyParametersToFrame(f,p){var r=new Array(4096).fill(0);"
         "r[9]={valueOf:function(){throw new Error('no number');}};return r;}",
         {},
         "JS Exception: no number",
         nullptr},
        {"console is absent",
         "function applyParametersToFrame(f,p){console.log('x');return f;}",
         {},
         "JS Exception: ",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Frame input = ramp(0.001f);
        const std::string answer = effectAnswer(c.code, c.parameters, input);
        // The text after the prefix is the script engine's own wording, so only the prefix is
        // compared.
        if (c.answer == "JS Exception: ") {
            EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
        } else {
            EXPECT_EQ(answer, c.answer);
        }

        // The same case goes through the public call as well, which tells only success or failure:
        // an empty frame whatever the reason, where the wrapper's text above names it.
        const Frame out = engine.eval(c.code, c.parameters, input);
        if (!c.expect) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), JsEngine::FRAME_SIZE);
        for (std::size_t i = 0; i < out.size(); ++i) {
            // ASSERT rather than EXPECT: the first wrong sample ends the test instead of printing
            // up to 4096 failures.
            ASSERT_TRUE(sameFloat(out[i], c.expect(i, input[i]))) << "sample " << i << ": " << out[i];
        }
    }
}

TEST_F(JsEngineTest, ConsoleAndWebAssemblyAreAbsentAndFailWithReferenceError) {
    // typeof on an undeclared name answers "undefined" without throwing, so the next check really
    // uses the name to see the ReferenceError.
    EXPECT_EQ(engine.evalRaw("typeof console + ',' + typeof WebAssembly"), "undefined,undefined");
    EXPECT_EQ(engine.evalRaw("(function(){try{console.log('x');return 'ran';}catch(e){return e.name;}})()"),
              "ReferenceError");
}

TEST_F(JsEngineTest, PluginApiGlobalsArePresent) {
    EXPECT_EQ(engine.evalRaw("PI === Math.PI"), "true");
    // clamp(5, 0, 2) is cut to 2, clamp(-1, 0, 2) is raised to 0, and lerp(2, 4, 0.25) is 2 + 0.25
    // * (4 - 2) = 2.5.
    EXPECT_EQ(engine.evalRaw("[clamp(5, 0, 2), clamp(-1, 0, 2), lerp(2, 4, 0.25)].join()"), "2,0,2.5");
    // Sample i of n is 2 * i / n - 1: it starts at -1, crosses 0 in the middle (2048 of 4096) and
    // never reaches 1. With n = 4 that gives -1, -0.5, 0, 0.5.
    EXPECT_EQ(engine.evalRaw("var s = getSawtoothWave(); [s.length, s[0], s[2048]].join()"), "4096,-1,0");
    EXPECT_EQ(engine.evalRaw("getSawtoothWave(4).join()"), "-1,-0.5,0,0.5");
    EXPECT_EQ(engine.evalRaw("var r = random(3, 5); r >= 3 && r < 5 && random(2) < 2 && random() < 1"), "true");
    // An argument passed as undefined is not the same as one left out: it makes the result NaN,
    // while random() above stays below 1.
    EXPECT_EQ(engine.evalRaw("[random(undefined), random(1, undefined)].map(Number.isNaN).join()"), "true,true");
    // A unit impulse has a flat spectrum; the inverse transform gives it back.
    EXPECT_EQ(engine.evalRaw("var x = new Float32Array(8); x[0] = 1;"
                             "Array.from(getMagnitudeSpectrum(x)).join()"),
              "1,1,1,1");
    // The real parts are sums that can be checked by hand: 1+2+3+4 = 10, then 1-3 = -2, 1-2+3-4 =
    // -2 and again -2. The inverse is rounded since it may be off by tiny amounts.
    EXPECT_EQ(engine.evalRaw("var y = [1, 2, 3, 4]; var t = fft(y); var b = fft(t.real, t.imag, true);"
                             "Array.from(b.real).map(Math.round).join() + '|' + Array.from(t.real).join()"),
              "1,2,3,4|10,-2,-2,-2");
    // The shortest transform has one point and returns its input unchanged.
    EXPECT_EQ(engine.evalRaw("var one = fft([7]); one.real[0] + ',' + one.imag[0]"), "7,0");
}

TEST_F(JsEngineTest, EffectPluginWithoutFunctionNeverUsesAnotherPluginsFunction) {
    const std::string bare = "var bare = 1;";
    EXPECT_EQ(effectAnswer(bare), "no applyParametersToFrame");
    EXPECT_TRUE(engine.eval(bare, {}, ramp()).empty());

    // The gain plugin now has a working entry function. The checks that follow would get a frame
    // or "null" if the lookup fell back to it, so they must come after this call.
    ASSERT_EQ(engine.eval(GAIN_PLUGIN, Frame{3.0f}, ramp()).size(), JsEngine::FRAME_SIZE);
    EXPECT_TRUE(engine.eval(bare, Frame{2.0f}, ramp()).empty());
    EXPECT_EQ(effectAnswer(bare), "no applyParametersToFrame");
}

TEST_F(JsEngineTest, ParametersArriveAsTheirShortestNumerals) {
    // `seen` is assigned without a declaration, which makes it a global that evalRaw can read
    // after the call.
    const std::string recorder = "function applyParametersToFrame(f, p) { seen = p.join(); return f; }";
    ASSERT_EQ(
        engine.eval(recorder, std::vector<float>{5.0f, 0.25f, 1e-4f, 1.5e7f, 0.1f, NaN, -Inf, -0.0f}, ramp()).size(),
        JsEngine::FRAME_SIZE);
    // Widening 0.1f to a double would show as 0.10000000149011612; going through the shortest
    // numeral gives the script exactly 0.1. Minus zero appears as 0 because join writes it that
    // way.
    EXPECT_EQ(engine.evalRaw("seen"), "5,0.25,0.0001,15000000,0.1,NaN,-Infinity,0");
    EXPECT_EQ(JsEngine::parameterValue(0.1f), 0.1);
    EXPECT_EQ(JsEngine::parameterValue(1e-4f), 1e-4);
}

// ---- transformation call ---------------------------------------------------------------

const std::string SUM_TRANSFORMATION =
    "var sumEvaluations = (typeof sumEvaluations === 'number' ? sumEvaluations : 0) + 1;"
    "function applyTransformation(frames, p) {"
    "  var out = new Float32Array(4096);"
    "  for (var j = 0; j < frames.length; j++) {"
    "    if (frames[j] !== globalThis['__in' + j]) throw new Error('not the shared buffer ' + j);"
    "    for (var i = 0; i < 4096; i++) out[i] += frames[j][i] * p[0];"
    "  }"
    "  out[4095] = frames.length;"
    "  return out;"
    "}";

// The plugin itself checks that frames[j] is the very object named __in<j> and throws otherwise,
// so a copy of the input would already fail here.
TEST_F(JsEngineTest, TransformationCallUsesOneSharedBufferPerInput) {
    struct Case {
        std::size_t inputs;
        bool succeeds;
    };
    // Eight is the number of input buffers, so nine inputs fail. No input at all is valid: the
    // plugin still runs and answers a frame of zeros.
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{8, true}, Case{9, false}}) {
        SCOPED_TRACE(c.inputs);
        std::vector<Frame> inputs;
        for (std::size_t j = 0; j < c.inputs; ++j) inputs.push_back(Frame(JsEngine::FRAME_SIZE, float(j + 1)));
        const Frame out = engine.evalTransformationFrameByFrame(SUM_TRANSFORMATION, std::vector<float>{2.0f}, inputs);
        if (!c.succeeds) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), JsEngine::FRAME_SIZE);
        const float sum = static_cast<float>(c.inputs * (c.inputs + 1));  // 2 × (1 + … + n)
        EXPECT_EQ(out[0], sum);
        // 4094 is the last sample that holds a sum, as the plugin overwrites 4095 with the number
        // of frames. With two inputs of 1s and 2s and p[0] = 2 the sum is 2 * (1 + 2) = 6.
        EXPECT_EQ(out[4094], sum);
        EXPECT_EQ(out[4095], static_cast<float>(c.inputs));
    }
}

TEST_F(JsEngineTest, NineInputsEvaluateNothing) {
    const std::vector<Frame> nine(9, Frame(JsEngine::FRAME_SIZE, 1.0f));
    EXPECT_TRUE(engine.evalTransformationFrameByFrame(SUM_TRANSFORMATION, std::vector<float>{}, nine).empty());
    // The plugin's first statement would have defined sumEvaluations, so "undefined" shows that
    // the call was turned down before any code ran, not after.
    EXPECT_EQ(engine.evalRaw("typeof sumEvaluations"), "undefined");
    EXPECT_FALSE(engine.lastPluginCode().has_value());
}

TEST_F(JsEngineTest, TransformationAnswers) {
    EXPECT_EQ(engine.exclusive([](JsEngine& e) {
        e.evalPlugin("var nothing = 0;");
        return e.runTransformationWrapper(std::vector<float>{}, 1);
    }),
              "no applyTransformation");
    // `frames` has one element per input, here two, so returning it fails the length check for
    // 4096 samples.
    EXPECT_EQ(engine.exclusive([](JsEngine& e) {
        e.evalPlugin("function applyTransformation(frames, p) { return frames; }");
        return e.runTransformationWrapper(std::vector<float>{}, 2);
    }),
              "bad result");
}

TEST_F(JsEngineTest, OversizedInputIsNotWrittenAndThePluginSeesTheOldContent) {
    const std::string identity = "function applyTransformation(frames, p) { return frames[0]; }";
    // This call leaves the ramp in input buffer 0, and buffers keep their content between calls.
    // The next call's frame is one sample too long, is skipped as a whole, and the plugin
    // therefore reads the ramp again.
    ASSERT_EQ(engine.evalTransformationFrameByFrame(identity, std::vector<float>{}, std::vector<Frame>{ramp()}).size(),
              JsEngine::FRAME_SIZE);
    const Frame tooLong(JsEngine::FRAME_SIZE + 1, -1.0f);
    const Frame out =
        engine.evalTransformationFrameByFrame(identity, std::vector<float>{}, std::vector<Frame>{tooLong});
    EXPECT_EQ(out, ramp());
}

// ---- building blocks -------------------------------------------------------------------

TEST_F(JsEngineTest, EvalRawAnswersTheCompletionValueAsText) {
    struct Case {
        const char* script;
        const char* answer;
    };
    const Case cases[] = {
        {"undefined", "undefined"},
        {"null", "null"},
        {"'text'", "text"},
        {"1 / 4", "0.25"},
        {"'a\\u0000b'", "a"},
        {"'\\u00e9\\ud83d\\ude00'", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"({toString: function() { throw 1; }})", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(engine.evalRaw(c.script), c.answer) << c.script;
}

TEST_F(JsEngineTest, EvalRawAnswersAndPrintsAnEscapingException) {
    struct Case {
        const char* script;
        const char* answerPrefix;
    };
    const Case cases[] = {
        {"missingName.x", "JS Error: ReferenceError: "},
        {"var = ;", "JS Error: SyntaxError: "},
        {"throw 'plain'", "JS Error: plain"},
        {"throw {toString: function() { throw 1; }}", "JS Error: null"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const std::string answer = engine.evalRaw(c.script);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(answer.starts_with(c.answerPrefix)) << answer;
        // The printed line is compared in full: it must carry the same text as the answer, so that
        // a log and the caller tell the same story.
        EXPECT_EQ(printed, "[JsEngine] evalRaw EXCEPTION: " + answer + "\n");
    }
}

TEST_F(JsEngineTest, EvalPluginEvaluatesTheSameCodeOnce) {
    const std::string counter = "var evaluations = (typeof evaluations === 'number' ? evaluations : 0) + 1;";
    EXPECT_TRUE(engine.evalPlugin(counter));
    // The second call finds the code already evaluated and succeeds without running it; run again
    // in its scope, the counter would read 2.
    EXPECT_TRUE(engine.evalPlugin(counter));
    EXPECT_EQ(engine.evalRaw("evaluations"), "1");
    EXPECT_EQ(engine.lastPluginCode(), counter);
}

TEST_F(JsEngineTest, FailingPluginIsPrintedAndChangesNothingElse) {
    ASSERT_TRUE(engine.evalPlugin("function earlier() { return 'kept'; }"));

    testing::internal::CaptureStdout();
    // A syntax error is found before a single statement runs, so the new earlier() never replaces
    // the old one, and evalRaw still works in the scope of the last plugin that succeeded.
    EXPECT_FALSE(engine.evalPlugin("function earlier() { return 'replaced'; } +;"));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(printed.starts_with("[JsEngine] evalPlugin ERROR: SyntaxError")) << printed;
    EXPECT_EQ(engine.evalRaw("earlier()"), "kept");
    EXPECT_EQ(engine.lastPluginCode(), "function earlier() { return 'kept'; }");

    // Declarations are set up before the top level runs, but their scope goes
    // with the failed code.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(engine.evalPlugin("function declaredFirst() { return 7; } throw new Error('late');"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[JsEngine] evalPlugin ERROR: Error: late\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(engine.evalRaw("typeof declaredFirst"), "undefined");
    testing::internal::GetCapturedStdout();
    // lastPluginCode names the last code that was evaluated successfully, even after two failures
    // of different kinds.
    EXPECT_EQ(engine.lastPluginCode(), "function earlier() { return 'kept'; }");
}

TEST_F(JsEngineTest, PluginRedeclaringAnApiConstantFails) {
    testing::internal::CaptureStdout();
    // The API script's PI is already bound for the plugin, so a second const of that name is a
    // SyntaxError and the plugin as a whole is turned down.
    EXPECT_FALSE(engine.evalPlugin("const PI = 3;"));
    EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("[JsEngine] evalPlugin ERROR: SyntaxError"));
}

TEST_F(JsEngineTest, AlternatingPluginsWithLexicalDeclarationsKeepWorking) {
    const std::string a = "const FACTOR = 2; function applyParametersToFrame(f, p) { return f.map(x => x * FACTOR); }";
    const std::string b =
        "let OFFSET = 5; class Shift {}"
        "function applyParametersToFrame(f, p) { return f.map(x => x + OFFSET); }";
    // In one shared global scope a second evaluation of const, let or class would fail as a
    // redeclaration. Each plugin must therefore keep its own scope through three rounds of
    // switching. Sample 3 is 3 * 2 = 6 from the first and 3 + 5 = 8 from the second.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const Frame fromA = engine.eval(a, {}, ramp());
        const Frame fromB = engine.eval(b, {}, ramp());
        ASSERT_EQ(fromA.size(), JsEngine::FRAME_SIZE);
        ASSERT_EQ(fromB.size(), JsEngine::FRAME_SIZE);
        EXPECT_EQ(fromA[3], 6.0f);
        EXPECT_EQ(fromB[3], 8.0f);
    }
    EXPECT_EQ(engine.lastPluginCode(), b);
}

TEST_F(JsEngineTest, RestoredPluginBringsBackOnlyWhatItDefined) {
    const std::string a = "function getEffectName() { return 'A'; } function applyParametersToFrame(f) { return f; }";
    const std::string b = "function getEffectName() { return 'B'; }";
    ASSERT_TRUE(engine.evalPlugin(a));
    ASSERT_TRUE(engine.evalPlugin(b));
    EXPECT_EQ(engine.evalRaw("getEffectName()"), "B");
    // Switching back makes the names of `a` visible again, although `b` has since defined the same
    // function. Neither plugin's definition overwrites the other's.
    ASSERT_TRUE(engine.evalPlugin(a));
    EXPECT_EQ(engine.evalRaw("getEffectName()"), "A");
    ASSERT_TRUE(engine.evalPlugin(b));
    EXPECT_EQ(engine.evalRaw("getEffectName()"), "B");
}

TEST_F(JsEngineTest, WriteToBufferCopiesOnlyWhatFits) {
    std::vector<float> buffer(JsEngine::FRAME_SIZE, 9.0f);
    const std::int64_t size = JsEngine::FRAME_BUFFER_BYTES;

    // A frame that is one sample too long is not cut off but left out entirely. An empty frame and
    // a null destination are ignored as well, while a shorter frame changes only the first samples
    // and leaves the rest as they were.
    JsEngine::writeToBuffer(buffer.data(), size, Frame(JsEngine::FRAME_SIZE + 1, 1.0f));
    EXPECT_EQ(buffer, Frame(JsEngine::FRAME_SIZE, 9.0f));
    JsEngine::writeToBuffer(buffer.data(), size, Frame{});
    EXPECT_EQ(buffer, Frame(JsEngine::FRAME_SIZE, 9.0f));
    JsEngine::writeToBuffer(nullptr, size, Frame(4, 1.0f));

    JsEngine::writeToBuffer(buffer.data(), size, Frame{1.0f, 2.0f});
    EXPECT_EQ(buffer[0], 1.0f);
    EXPECT_EQ(buffer[1], 2.0f);
    EXPECT_EQ(buffer[2], 9.0f);
    JsEngine::writeToBuffer(buffer.data(), size, ramp());
    EXPECT_EQ(buffer, ramp());
}

TEST_F(JsEngineTest, BufferAddressesAreTheScriptsFrameBuffers) {
    // A frame is 4096 floats of 4 bytes, 16384 bytes. Input buffers have the indexes 0 to 7, so
    // asking for number 8 gives null.
    EXPECT_EQ(engine.effectBufferSize(), 16384);
    EXPECT_EQ(engine.inputBufferSize(7), 16384);
    EXPECT_EQ(engine.inputBufferAddress(8), nullptr);
    // The host writes through the raw address and the script reads through its typed arrays
    // without any call in between: both see the same memory.
    JsEngine::writeToBuffer(engine.effectBufferAddress(), engine.effectBufferSize(), Frame{0.5f});
    JsEngine::writeToBuffer(engine.inputBufferAddress(7), engine.inputBufferSize(7), Frame{0.0f, 0.75f});
    EXPECT_EQ(engine.evalRaw("__ef[0] + ',' + __in7[1] + ',' + __outArr.length"), "0.5,0.75,4096");
    EXPECT_EQ(engine.evalRaw("__outArr[3] = 1.5; __outArr.buffer === __outBuf"), "true");
    const Frame out = engine.readOutputFloats();
    ASSERT_EQ(out.size(), JsEngine::FRAME_SIZE);
    EXPECT_EQ(out[3], 1.5f);
}

TEST_F(JsEngineTest, ScriptsCannotMoveTheBuffersTheHostWrites) {
    // transfer() normally detaches a buffer, after which its views have length 0 and the host's
    // address would be stale. The checks below require that the views keep all 4096 elements and
    // the host's writes still arrive, even when the script has reassigned the names.
    ASSERT_EQ(engine.evalRaw("var keptEf = __ef; var moved = __efBuf.transfer();"
                             "var movedOut = __outBuf.transfer(); __ef = 5; __efBuf = null; __outBuf = null; 'ok'"),
              "ok");
    JsEngine::writeToBuffer(engine.effectBufferAddress(), engine.effectBufferSize(), Frame{0.0f, 4.0f});
    EXPECT_EQ(engine.evalRaw("keptEf.length + ',' + keptEf[1]"), "4096,4");
    EXPECT_EQ(engine.evalRaw("__outArr[2] = 6; __outArr.length"), "4096");
    const Frame out = engine.readOutputFloats();
    ASSERT_EQ(out.size(), JsEngine::FRAME_SIZE);
    EXPECT_EQ(out[2], 6.0f);
}

// ---- limits ----------------------------------------------------------------------------

TEST_F(JsEngineTest, EndlessLoopsEndWithinTheirLimitAndTheEngineServesTheNextCall) {
    struct Case {
        const char* label;
        std::function<bool()> stopped;
        std::chrono::milliseconds limit;
    };
    // The limits differ by phase: evaluating the top level may take PLUGIN_TIME_LIMIT, a call of
    // an entry function or a raw script FRAME_TIME_LIMIT. A stopped plugin call shows as an empty
    // frame, a stopped raw script as an error text.
    const std::vector<Case> cases = {
        {"plugin evaluation", [&] { return engine.eval("while (true) {}", {}, ramp()).empty(); },
         JsEngine::PLUGIN_TIME_LIMIT},
        {"frame call",
         [&] { return engine.eval("function applyParametersToFrame(f) { for (;;) {} }", {}, ramp()).empty(); },
         JsEngine::FRAME_TIME_LIMIT},
        // Strict tail calls never overflow the stack: only the time limit ends this.
        {"tail recursion",
         [&] {
             return engine.evalRaw("'use strict'; (function spin(n) { return spin(n + 1); })(0)")
                 .starts_with("JS Error: ");
         },
         JsEngine::FRAME_TIME_LIMIT},
    };
    std::string printed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testing::internal::CaptureStdout();
        const auto start = Clock::now();
        const bool stopped = c.stopped();
        const auto elapsed = Clock::now() - start;
        // Output is collected rather than checked per case, as only the order and presence of two
        // messages matter afterwards.
        printed += testing::internal::GetCapturedStdout();
        EXPECT_TRUE(stopped);
        EXPECT_LT(elapsed, stopBound(c.limit));
    }
    EXPECT_TRUE(printed.starts_with("[JsEngine] evalPlugin ERROR: ")) << printed;
    EXPECT_NE(printed.find("[JsEngine] evalRaw EXCEPTION: JS Error: "), std::string::npos) << printed;

    // The same engine must answer normally after three stopped calls: sample 5 times 2 is 10.
    const Frame out = engine.eval(GAIN_PLUGIN, Frame{2.0f}, ramp());
    ASSERT_EQ(out.size(), JsEngine::FRAME_SIZE);
    EXPECT_EQ(out[5], 10.0f);
}

// The engine thread shares one CPU with busy threads, so that its CPU time
// runs many times slower than the wall clock: a call is stopped for the CPU
// time it used, not for the time it waited. A call that needs a small part of
// its limit in CPU time but many times the limit on the wall clock answers;
// an endless one is stopped once it has used its limit, and not long after.
TEST_F(JsEngineTest, TimeLimitsCountTheEnginesCpuTimeOnABusyCpu) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Zero means the calling thread. Inside exclusive that is the engine's thread, which must be
    // the one pinned, not the test's.
    ASSERT_EQ(engine.exclusive([&](JsEngine&) { return sched_setaffinity(0, sizeof one, &one); }), 0);
    // Counts to an even p[0]: the ramp doubled.
    const std::string counting =
        "function applyParametersToFrame(f, p) {"
        "  let odd = 0; for (let i = 0; i < p[0]; i++) odd += i & 1;"
        "  return f.map(x => x * (4 * odd / p[0]));"
        "}";
    // About a quarter of the limit in CPU time on this machine, measured on
    // its own core before the busy threads start: about as long as the
    // watchdog's first slice, and within the limit on a CPU three times
    // slower. In steps of 1,024, which a float holds exactly.
    const std::uint64_t count =
        1024 *
        testsupport::countCosting(JsEngine::FRAME_TIME_LIMIT / 4, &testsupport::WorkCost::cpu, [&](std::uint64_t n) {
            // The search varies n and the plugin gets 1024 * n, so the same factor turns the found
            // n back into steps. The even count this ensures is also what the plugin's arithmetic
            // needs.
            return testsupport::timeOnEngine(
                engine, [&] { engine.eval(counting, Frame{static_cast<float>(1024 * n)}, ramp()); });
        });

    std::atomic<bool> done{false};
    std::vector<std::thread> busy;
    // Together with the engine 16 threads share the CPU, so the engine gets about one sixteenth of
    // it. A call needing a quarter of its limit then takes around four times the limit on the wall
    // clock.
    for (int i = 0; i < 15; ++i) {
        busy.emplace_back([&] {
            sched_setaffinity(0, sizeof one, &one);
            while (!done.load(std::memory_order_relaxed)) {}
        });
    }
    testing::internal::CaptureStdout();
    Frame counted, looped;
    const auto countedCost = testsupport::timeOnEngine(
        engine, [&] { counted = engine.eval(counting, Frame{static_cast<float>(count)}, ramp()); });
    const auto cpuSpent = testsupport::timeOnEngine(engine, [&] {
                              looped = engine.eval("function applyParametersToFrame(f) { for (;;) {} }", {}, ramp());
                          }).cpu;
    // The flag must be set before the joins, as the busy threads end on nothing else. Both come
    // before the first assertion, because leaving the test with threads still joinable would end
    // the program.
    done = true;
    for (auto& thread : busy) thread.join();
    const std::string printed = testing::internal::GetCapturedStdout();
    const auto ms = [](auto d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("[busy cpu] %llu steps: %lld ms of the engine thread's CPU time over %lld ms\n",
                static_cast<unsigned long long>(count), ms(countedCost.cpu), ms(countedCost.wall));
    // Half of the numbers below an even p[0] are odd, so 4 * odd / p[0] is exactly 2. A wrong or
    // cut-off count would show as another factor or an empty frame.
    EXPECT_EQ(counted, ramp(2.0f)) << printed;
    EXPECT_TRUE(looped.empty());
    const auto spentMs = ms(cpuSpent);
    // The lower bound shows that the loop was not stopped for time spent waiting, the upper one
    // that it was stopped soon after using up its limit.
    EXPECT_GE(cpuSpent, JsEngine::FRAME_TIME_LIMIT) << spentMs << " ms of the engine thread's CPU time";
    EXPECT_LT(cpuSpent, 4 * JsEngine::FRAME_TIME_LIMIT) << spentMs << " ms of the engine thread's CPU time";
}

TEST_F(JsEngineTest, PromiseJobsNeverRunAndEveryCallStartsFromACleanOutput) {
    struct Case {
        const char* label;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"a job",
         "var jobRuns = 0;"
         "function applyParametersToFrame(f, p) {"
         "  Promise.resolve().then(function () { jobRuns++; });"
         "  return f.map(x => x * p[0]);"
         "}"},
        {"an async function",
         "var jobRuns = 0;"
         "async function later() { await null; jobRuns++; }"
         "function applyParametersToFrame(f, p) { later(); return f.map(x => x * p[0]); }"},
        {"a job that loops",
         "var jobRuns = 0;"
         "function applyParametersToFrame(f, p) {"
         "  Promise.resolve().then(function () { jobRuns++; for (;;) {} });"
         "  return f.map(x => x * p[0]);"
         "}"},
        {"an endless chain of jobs",
         "var jobRuns = 0;"
         "function applyParametersToFrame(f, p) {"
         "  Promise.resolve().then(function again() { jobRuns++; Promise.resolve().then(again); });"
         "  return f.map(x => x * p[0]);"
         "}"},
    };
    float factor = 2.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto start = Clock::now();
        // If queued jobs were run after the call, the last two cases would use up the time limit
        // and jobRuns would no longer be 0.
        const Frame out = engine.eval(c.code, Frame{factor}, ramp());
        EXPECT_LT(Clock::now() - start, stopBound(JsEngine::FRAME_TIME_LIMIT));
        EXPECT_EQ(out, ramp(factor));
        EXPECT_EQ(engine.evalRaw("jobRuns"), "0");
        // Every case uses another factor, so a frame left over from the case before cannot pass
        // for this one's answer.
        factor += 1.0f;
    }

    // A plugin that reads the output buffer finds it cleared, not holding the
    // answer of the call before.
    ASSERT_EQ(engine.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()), ramp(2.0f));
    // Array.from copies the output buffer before the result is written to it, so the frame
    // returned is what the plugin found there.
    EXPECT_EQ(engine.eval("function applyParametersToFrame(f) { return Array.from(__outArr); }", {}, ramp()),
              Frame(JsEngine::FRAME_SIZE, 0.0f));
}

TEST_F(JsEngineTest, ACaptureThatFailsKeepsNothingForTheCode) {
    const std::string addOne = "function applyParametersToFrame(f) { return f.map(x => x + 1); }";
    // The host reads the entry functions right after evaluating a code; this
    // one's getter runs away at that first read.
    const std::string addHundred =
        "function applyParametersToFrame(f) { return f.map(x => x + 100); }"
        "Object.defineProperty(globalThis, 'listEffectMaxValues', { configurable: true, get: function () {"
        "  if (!globalThis.sprung) { globalThis.sprung = true; for (;;) {} }"
        "} });";
    const auto shifted = [](float by) {
        Frame frame = ramp();
        for (float& x : frame) x += by;
        return frame;
    };
    testing::internal::CaptureStdout();
    const Frame first = engine.eval(addOne, {}, ramp());
    const auto start = Clock::now();
    // addOne was evaluated just before. If the interrupted read left a half-made record for
    // addHundred, this call or one of the alternating ones could answer with the other plugin's
    // function or with nothing.
    const Frame trapped = engine.eval(addHundred, {}, ramp());
    const auto elapsed = Clock::now() - start;
    std::vector<Frame> alternating;
    for (int round = 0; round < 2; ++round) {
        alternating.push_back(engine.eval(addOne, {}, ramp()));
        alternating.push_back(engine.eval(addHundred, {}, ramp()));
    }
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(first, shifted(1.0f));
    EXPECT_EQ(trapped, shifted(100.0f));
    EXPECT_LT(elapsed, stopBound(JsEngine::PLUGIN_TIME_LIMIT));
    // Even calls belong to addOne and odd ones to addHundred, so the expected shifts are 1, 100,
    // 1, 100.
    for (std::size_t i = 0; i < alternating.size(); ++i) {
        EXPECT_EQ(alternating[i], shifted(i % 2 == 0 ? 1.0f : 100.0f)) << "call " << i;
    }
}

TEST_F(JsEngineTest, AHeapPastItsBoundIsStoppedAndGivenBack) {
    // Each call below keeps what a quarter of its time limit fills here (at
    // most 32 MiB), and kept whole they would hold 960 MiB of arrays. Resident
    // memory also holds what the collector has not given back yet, which on a
    // busy machine runs late: room for that, well below keeping them all.
    const std::uint64_t mib = testsupport::fillableMiB(JsEngine::FRAME_TIME_LIMIT / 4, 32);
    const std::size_t bound = JsEngine::HEAP_LIMIT_BYTES + (std::size_t{320} << 20);
    testing::internal::CaptureStdout();

    // Garbage is collected: a script dropping 32 MiB per call never trips the
    // heap bound. A generous time limit keeps a busy machine's slow fills out.
    int droppingFailed = 0;
    // 8 << 20 floats of 4 bytes are 32 MiB, and nothing refers to the array after the statement.
    // Thirty calls allocate 960 MiB in total while hardly any of it stays reachable.
    for (int call = 0; call < 30; ++call)
        droppingFailed +=
            engine.evalRaw("new Float32Array(8 << 20).fill(1); 'dropped'", std::chrono::seconds(30)) != "dropped";

    // Kept memory is not: the call that passes the bound fails and the scope
    // that keeps it is dropped (after the other plugins' scopes), so the
    // process does not keep growing. The other plugins are evaluated again
    // when next called.
    const std::string survivor = "var survivor = 'evaluated again';";
    ASSERT_TRUE(engine.evalPlugin(survivor));
    // One MiB holds 1 << 18 floats, so mib << 18 is the element count of an array of mib MiB; for
    // 32 that is 8,388,608.
    const std::string keeping =
        "var hoard = []; function applyParametersToFrame(f) {"
        "  hoard.push(new Float32Array(" +
        std::to_string(mib << 18) + ").fill(1)); return f; }";
    const std::size_t start = residentBytes();
    std::size_t peak = start;
    int keepingFailed = 0;
    // The division rounds up so that the calls together keep at least 960 MiB: with 25 MiB per
    // call, (960 + 24) / 25 gives 39 calls, or 975 MiB.
    for (std::uint64_t call = 0; call < (960 + mib - 1) / mib; ++call) {
        // A failed call returns an empty frame and counts as 1. At least one is expected, since
        // the hoard has to pass the bound at some point.
        keepingFailed += engine.eval(keeping, {}, ramp()).empty();
        peak = std::max(peak, residentBytes());
    }

    // Memory taken within one call is bounded there.
    const std::size_t before = residentBytes();
    const auto begun = Clock::now();
    // Each turn adds 1 << 20 floats, 4 MiB, to an array that stays reachable, so the collector
    // cannot help and only a limit ends the loop.
    const bool runawayFailed = engine
                                   .eval(
                                       "function applyParametersToFrame(f) {"
                                       "  var all = []; for (;;) all.push(new Float32Array(1 << 20).fill(1));"
                                       "}",
                                       {}, ramp())
                                   .empty();
    const auto runawayTime = Clock::now() - begun;
    const std::size_t after = residentBytes();
    const Frame later = engine.eval(GAIN_PLUGIN, Frame{3.0f}, ramp());
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(droppingFailed, 0);
    EXPECT_GE(keepingFailed, 1);
    EXPECT_LT(peak - start, bound) << (peak - start) / (1 << 20) << " MiB";
    EXPECT_NE(printed.find("[JsEngine] heap limit exceeded: plugin scope dropped\n"), std::string::npos);
    EXPECT_TRUE(runawayFailed);
    EXPECT_LT(runawayTime, stopBound(JsEngine::FRAME_TIME_LIMIT));
    // The sizes are unsigned, and the process may have shrunk during the call. Subtracting the
    // smaller of the two makes that case 0 instead of a huge number.
    EXPECT_LT(after - std::min(before, after), bound) << (after - std::min(before, after)) / (1 << 20) << " MiB";
    EXPECT_EQ(later, ramp(3.0f));
    // The survivor's scope may have been dropped to make room. Evaluating its code must work
    // either way and bring the variable back.
    ASSERT_TRUE(engine.evalPlugin(survivor));
    EXPECT_EQ(engine.evalRaw("survivor"), "evaluated again");
}

// A promise job a plugin queues is never run, and stays pending in the VM with
// all it reaches after the plugin's scope is dropped. Plugins that each keep
// a buffer reachable from such a job, each with other contents, come until
// their buffers pass the heap bound: with no scope kept they still hold more
// than half of it, and the engine is made anew. A plugin after each of them
// is then answered every round, those after the bound was passed too; the
// hoarders' own calls may fail.
TEST_F(JsEngineTest, WhatPendingPromiseJobsHoldIsGivenBackByAFreshEngine) {
    // Each buffer is what a quarter of a plugin's time limit fills here, at
    // most a quarter of the bound; three rounds more than fill the bound.
    const std::uint64_t mib =
        testsupport::fillableMiB(JsEngine::PLUGIN_TIME_LIMIT / 4, JsEngine::HEAP_LIMIT_BYTES / 4 >> 20);
    // The whole rounds that fit the bound, plus three to go past it: if each buffer is a full
    // quarter of the bound, that makes 4 + 3 = 7 rounds.
    const int rounds = static_cast<int>((JsEngine::HEAP_LIMIT_BYTES >> 20) / mib) + 3;
    // The round number is part of the code, so each hoarder is a different plugin and is evaluated
    // instead of being recognised. The queued function refers to `held`, which keeps the whole
    // array reachable for as long as the job is pending.
    const auto hoarder = [&](int round) {
        return "var held = new Float32Array(" + std::to_string(mib << 18) + ").fill(" + std::to_string(round) +
               ");"
               "Promise.resolve().then(() => held[7]);"
               "function applyParametersToFrame(f) { return f; }";
    };
    testing::internal::CaptureStdout();
    int wrong = 0;
    for (int round = 1; round <= rounds; ++round) {
        engine.eval(hoarder(round), {}, ramp());
        // This result is compared in every round, including the one in which the engine is made
        // anew, so the change must not cost the next plugin its answer.
        wrong += engine.eval(GAIN_PLUGIN, Frame{2.0f}, ramp()) != ramp(2.0f);
    }
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(wrong, 0) << printed.substr(0, 2000);
    EXPECT_NE(printed.find("[JsEngine] heap still held with no plugin scope kept: engine made again\n"),
              std::string::npos)
        << printed.substr(0, 2000);
}

// Each row runs before the rows after it, which must not notice.
TEST_F(JsEngineTest, HostilePluginsCannotBreakTheHostForLaterOnes) {
    // The rows change what a wrapper would naturally lean on: the names of the shared buffers, the
    // typed arrays' set, text conversion and join, the call helpers of functions, and plain writes
    // to element 0 of an array.
    const std::vector<std::string> hostile = {
        "__outArr = new Float32Array(4096); __outBuf = __outArr.buffer;",
        "__ef = new Float32Array(4096); __efBuf = null; __in0 = null; __in1 = 'x';",
        "Float32Array.prototype.set = function () {};",
        "Object.getPrototypeOf(Float32Array.prototype).set = function () { throw new Error('hijacked'); };",
        "String = function () { return 'hijacked'; }; Array.from = function () { return ['hijacked']; };"
        "Array.prototype.join = function () { return 'hijacked'; };",
        "Function.prototype.call = Function.prototype.apply = Function.prototype.bind ="
        "  function () { throw new Error('hijacked'); };",
        "Object.defineProperty(Array.prototype, '0', { set: function () { throw new Error('hijacked'); } });",
    };
    // Returning the second frame shows that the input buffers beyond the first are still filled
    // and passed on correctly.
    const std::string identity = "function applyTransformation(frames, p) { return frames[1]; }";
    float factor = 2.0f;
    for (const std::string& code : hostile) {
        SCOPED_TRACE(code);
        // Name and factor change with every row ("Good2", "Good3" and so on), so metadata or
        // frames kept from the row before cannot match by accident.
        const std::string name = "Good" + std::to_string(static_cast<int>(factor));
        // listEffectDefaultValues reads `factor`, which is assigned only when the top level runs.
        // The probe must therefore evaluate the whole code before it calls the listing functions,
        // or the first default would not be a number.
        const std::string probed = "function getEffectName() { return '" + name +
                                   "'; }"
                                   "function listEffectParameterNames() { return ['level', 'pan']; }"
                                   "function listEffectDefaultValues() { return [factor, 0.5]; }"
                                   "var factor = " +
                                   std::to_string(factor) + ";";
        testing::internal::CaptureStdout();
        engine.eval(code, {}, ramp());
        const Frame gain = engine.eval(GAIN_PLUGIN, Frame{factor}, ramp());
        const Frame second = engine.evalTransformationFrameByFrame(identity, std::vector<float>{},
                                                                   std::vector<Frame>{ramp(), ramp(factor)});
        const JsEngine::PluginMeta meta = PluginMetaProbe(engine, probed, JsEngine::PluginKind::Effect).meta;
        // The error path builds its text inside the script, so it is checked too: it must not be
        // routed through a replaced String or join.
        const std::string thrown = effectAnswer("function applyParametersToFrame() { throw 'plain'; }");
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(gain, ramp(factor));
        EXPECT_EQ(second, ramp(factor));
        EXPECT_EQ(meta, (JsEngine::PluginMeta{pluginCodeHash(probed), name, {"level", "pan"}, {factor, 0.5f}, {}, {}}))
            << meta.toString();
        EXPECT_EQ(thrown, "JS Exception: plain");
        factor += 1.0f;
    }
}

// What one plugin changes in its global scope never reaches another plugin,
// a probe or a later submission: each row tampers, then a well-formed plugin
// that uses what was tampered with renders and probes as it should.
TEST_F(JsEngineTest, NoPluginsTamperingReachesAnother) {
    struct Case {
        const char* label;
        std::string tamper;
        bool refused;  // a submission the probe refuses
    };
    const std::vector<Case> cases = {
        {"Math.abs silenced", "Math.abs = () => 0;", false},
        // Its own probe lists through the broken iterator: refused itself.
        {"the array iterator broken",
         "Array.prototype[Symbol.iterator] = function () { throw new Error('tampered'); };", true},
        {"a global another plugin reads", "lerp = function () { return 0; }; var level = 0;", false},
        {"a refused submission's tampering", "Math.max = () => -1; throw new Error('refused');", true},
    };
    // Every piece touches something a row below tampers with or may leak. A leaked level of 0
    // would silence the output, the destructuring of p needs the array iterator, and Math.abs,
    // Math.max and lerp shape each sample. Undisturbed, input -3 with scale 2 gives abs 3, lerp(0,
    // 3, 2) = 6, times level 1, and max(6, -1) = 6, which is ramp(2) at index 3.
    const std::string wellFormed =
        "var level = typeof level === 'number' ? level : 1;"
        "function getEffectName() { return 'Sound'; }"
        "function listEffectParameterNames() { return ['depth']; }"
        "function listEffectDefaultValues() { return [0.5]; }"
        "function applyParametersToFrame(f, p) {"
        "  const [scale] = p; const out = new Float32Array(4096);"
        "  for (let i = 0; i < 4096; i++) out[i] = Math.max(lerp(0, Math.abs(f[i]), scale) * level, -1);"
        "  return out;"
        "}";
    const Frame negativeRamp = ramp(-1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testing::internal::CaptureStdout();
        // The tampering code is both probed and rendered before the well-formed plugin comes, so a
        // leak from either way of running it would show.
        const ProbedPlugin tampering = PluginMetaProbe(engine, c.tamper, JsEngine::PluginKind::Effect);
        engine.eval(c.tamper, Frame{1.0f}, ramp());
        const Frame out = engine.eval(wellFormed, Frame{2.0f}, negativeRamp);
        const ProbedPlugin probed = PluginMetaProbe(engine, wellFormed, JsEngine::PluginKind::Effect);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(tampering.failure, c.refused ? JsEngine::PluginFailure::Runtime : JsEngine::PluginFailure::None);
        EXPECT_EQ(out, ramp(2.0f));
        EXPECT_EQ(probed.failure, JsEngine::PluginFailure::None);
        EXPECT_EQ(probed.meta, (JsEngine::PluginMeta{pluginCodeHash(wellFormed), "Sound", {"depth"}, {0.5f}, {}, {}}))
            << probed.meta.toString();
        // Without the drop, the next row would reuse the scope made in this one, before its own
        // tampering, and would prove nothing.
        engine.dropPlugin(wellFormed);
    }
    // Nor did any reach the engine's own scope.
    EXPECT_EQ(engine.evalRaw("[Math.abs(-2), lerp(0, 4, 0.5), Math.max(1, 2), ...[3]].join()"), "2,2,2,3");
}

// Plugins that each keep a big buffer, more of them than the heap bound holds
// together: none is refused and each renders, the earliest scopes making room
// (and being made again when their plugin comes back); a small plugin then
// still renders, and the process stays within the bound.
TEST_F(JsEngineTest, ManyBigPluginsNeverCrowdOutAWellFormedOne) {
    // Each plugin keeps what a quarter of its time limit fills here (at most
    // 40 MiB), and kept whole their scopes would hold 960 MiB of arrays.
    // Resident memory also holds what the collector has not given back yet,
    // which on a busy machine runs late: room for that, well below keeping
    // them all.
    const std::uint64_t mib = testsupport::fillableMiB(JsEngine::PLUGIN_TIME_LIMIT / 4, 40);
    const int plugins = static_cast<int>((960 + mib - 1) / mib);
    const std::size_t bound = JsEngine::HEAP_LIMIT_BYTES + (std::size_t{320} << 20);
    // Each plugin adds its own index, read from its kept buffer. A frame shifted by another amount
    // would mean that the wrong scope or a lost buffer was used.
    const auto bigPlugin = [&](int index) {
        return "var kept = new Float32Array(" + std::to_string(mib << 18) + ").fill(" + std::to_string(index) +
               ");"
               "function applyParametersToFrame(f) { return f.map(x => x + kept[7]); }";
    };
    const auto shifted = [](float by) {
        Frame frame = ramp();
        for (float& x : frame) x += by;
        return frame;
    };
    testing::internal::CaptureStdout();
    const std::size_t start = residentBytes();
    std::size_t peak = start;
    int wrong = 0;
    // By the second round the scopes of early plugins have had to make room, so this round checks
    // that they are rebuilt with the right content and not just that new ones fit.
    for (int round = 0; round < 2; ++round) {
        for (int index = 1; index <= plugins; ++index) {
            wrong += engine.eval(bigPlugin(index), {}, ramp()) != shifted(static_cast<float>(index));
            peak = std::max(peak, residentBytes());
        }
    }
    const Frame small = engine.eval(GAIN_PLUGIN, Frame{2.0f}, ramp());
    const ProbedPlugin probed =
        PluginMetaProbe(engine, "function getEffectName() { return 'Small'; }", JsEngine::PluginKind::Effect);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(small, ramp(2.0f));
    EXPECT_EQ(probed.failure, JsEngine::PluginFailure::None);
    EXPECT_EQ(probed.meta.name, "Small");
    // Dropping old scopes to make room must happen without the message that a plugin went past the
    // limit, since none of these does so by itself.
    EXPECT_EQ(printed.find("heap limit exceeded"), std::string::npos) << printed.substr(0, 2000);
    EXPECT_LT(peak - start, bound) << (peak - start) / (1 << 20) << " MiB";
}

TEST_F(JsEngineTest, RunawayRecursionIsARangeError) {
    testing::internal::CaptureStdout();
    // The addition after the inner call keeps it from being a tail call, so the stack grows until
    // it overflows, unlike the strict `spin` loop, which only the time limit ends.
    EXPECT_TRUE(engine.evalRaw("function deeper(n) { return deeper(n + 1) + 1; } deeper(0)")
                    .starts_with("JS Error: RangeError"));
    testing::internal::GetCapturedStdout();
    // deeper is still defined from the script before. The overflow is an ordinary exception that
    // the script can catch, and the engine goes on working.
    EXPECT_EQ(engine.evalRaw("(function(){ try { deeper(0); } catch (e) { return e.name; } })()"), "RangeError");
    // Outside strict mode a call in return position still takes a stack frame, so this overflows
    // as well.
    const std::string recursing = "function applyParametersToFrame(f) { return applyParametersToFrame(f); }";
    EXPECT_TRUE(effectAnswer(recursing).starts_with("JS Exception: ")) << effectAnswer(recursing);
    EXPECT_TRUE(engine.eval(recursing, {}, ramp()).empty());
    EXPECT_EQ(engine.eval(GAIN_PLUGIN, Frame{1.0f}, ramp()), ramp());
}

TEST_F(JsEngineTest, ConcurrentCallsDoNotMixTheirBuffers) {
    const std::string addOne = "function applyParametersToFrame(f, p) { return f.map(x => x + 1); }";
    std::vector<std::thread> callers;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            const bool gain = t % 2 == 0;
            for (int round = 0; round < 25; ++round) {
                // Each caller and round has its own constant, from 0 to 324, so samples from
                // another call's buffer stand out. Checking the first and last sample also catches
                // a frame overwritten halfway.
                const Frame input(JsEngine::FRAME_SIZE, static_cast<float>(t * 100 + round));
                const Frame out = engine.eval(gain ? GAIN_PLUGIN : addOne, Frame{3.0f}, input);
                const float expected = gain ? input[0] * 3.0f : input[0] + 1.0f;
                if (out.size() != JsEngine::FRAME_SIZE || out.front() != expected || out.back() != expected) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---- metadata answers ------------------------------------------------------------------

TEST(JsEngineParseMetaResponse, ReadsFieldsAndDropsWhatDoesNotParse) {
    using Meta = JsEngine::PluginMeta;
    struct Case {
        const char* label;
        std::string response;
        Meta expected;
    };
    // \x01 separates the fields (name, parameter names, defaults, minimums, maximums) and \x02 the
    // elements within one; anything after the fifth field is ignored. Answers that start with an
    // error prefix give the name "user_plugin" and no lists. The literals are split because a hex
    // escape would otherwise swallow a following letter or digit, as in \x01 before "a". An
    // element that does not parse, or is too large like 1e39, is dropped and the later ones move
    // up, whereas 1e-50 is kept as 0.
    const std::vector<Case> cases = {
        {"empty", "", {7, "", {}, {}, {}, {}}},
        {"escaped error",
         "JS Error: boom\x01"
         "a",
         {7, "user_plugin", {}, {}, {}, {}}},
        {"probe exception", "JS Exception: x", {7, "user_plugin", {}, {}, {}, {}}},
        {"name only", "Echo", {7, "Echo", {}, {}, {}, {}}},
        {"all fields",
         "Gain\x01"
         "level\x02"
         "pan\x01"
         "1\x02"
         "0.5\x01"
         "0\x02"
         "-1\x01"
         "2\x02"
         "1e-7\x01"
         "ignored",
         {7, "Gain", {"level", "pan"}, {1.0f, 0.5f}, {0.0f, -1.0f}, {2.0f, 1e-7f}}},
        {"empty names dropped",
         "\x01"
         "a\x02\x02"
         " b ",
         {7, "", {"a", " b "}, {}, {}, {}}},
        {"defaults 1, 2, x",
         "n\x01\x01"
         "1\x02"
         "2\x02"
         "x",
         {7, "n", {}, {1.0f, 2.0f}, {}, {}}},
        {"numeral forms",
         "n\x01\x01"
         " 2.5 \x02"
         "+3\x02"
         ".5\x02"
         "1.\x02"
         "-0.25E1\x02"
         "1e-50\x02"
         "1.4e-45\x02"
         "\t7\n",
         {7, "n", {}, {2.5f, 3.0f, 0.5f, 1.0f, -2.5f, 0.0f, 1.4e-45f, 7.0f}, {}, {}}},
        {"not numerals and not finite",
         "n\x01\x01"
         "NaN\x02"
         "-Infinity\x02"
         "Infinity\x02"
         "1e39\x02"
         "0x10\x02"
         "1f\x02"
         "e5\x02"
         "1e\x02"
         ".\x02"
         "--1\x02"
         "1 2\x02",
         {7, "n", {}, {}, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The second argument, 7, is the code hash; it is not part of the response and must appear
        // unchanged in the result, even for an empty answer.
        EXPECT_EQ(JsEngine::parseMetaResponse(c.response, 7), c.expected)
            << JsEngine::parseMetaResponse(c.response, 7).toString();
    }
}

TEST(JsEnginePluginMeta, TextFormEqualityAndHash) {
    const JsEngine::PluginMeta meta{-12, "Gain", {"level", "pan"}, {1.0f, 0.5f}, {}, {1e-4f}};
    // Floats are written with at least one decimal, and small ones in exponent form, so 1 appears
    // as 1.0 and 1e-4 as 1.0E-4. Empty lists keep their brackets.
    EXPECT_EQ(meta.toString(),
              "PluginMeta(codeHash=-12, name=Gain, paramNames=[level, pan], defaults=[1.0, 0.5], mins=[], "
              "maxs=[1.0E-4])");
    JsEngine::PluginMeta other = meta;
    EXPECT_EQ(other, meta);
    // Equal values must hash alike. That different values hash differently is not checked, since a
    // hash does not promise it; the two changes below test equality alone, once in a list and once
    // in the code hash.
    EXPECT_EQ(std::hash<JsEngine::PluginMeta>{}(other), std::hash<JsEngine::PluginMeta>{}(meta));
    other.maxs.clear();
    EXPECT_NE(other, meta);
    other = meta;
    other.codeHash = 13;
    EXPECT_NE(other, meta);
}

}  // namespace
}  // namespace platform
