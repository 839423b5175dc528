// Which operation pushes which branch of the live state tree, and how often:
// every request route, one after another on one fresh library, through the
// real server and a real "/ws" client.
//
// After each row a macro with a name of its own is added; its tree is pushed
// after every tree the row pushed, so the frames before it are exactly the
// row's, late ones included. Pushes asked for while one runs share its frame:
// the row's pushes are counted as asked for, its frames are at most as many.
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/Json.hpp"
#include "engine/Mixer.hpp"
#include "platform/AudioCallbacks.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "support/HttpTestClient.hpp"
#include "support/JsonMembers.hpp"
#include "support/LiveSequencesServer.hpp"
#include "support/MicReclaimer.hpp"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// The members of a JSON object, each value as its text, in order.
Members membersOf(std::string_view object) {
    // Order is kept because `changedBranches` compares two lists by position. Both parts are moved
    // into strings the result owns, so it may outlive the text it was cut from.
    Members members;
    for (auto& member : testsupport::jsonMembers(object))
        members.emplace_back(std::move(member.key), std::move(member.value));
    return members;
}

std::string branchOf(const std::string& tree, const std::string& key) {
    for (auto& [k, value] : membersOf(tree))
        if (k == key) return value;
    ADD_FAILURE() << "no branch " << key;
    return {};
}

// The branches whose text differs between two trees.
std::set<std::string> changedBranches(const std::string& before, const std::string& after) {
    // Values are compared as text at the same index, so a branch counts as changed if its name or
    // one character of its value differs. Trees of unequal length fail the test, and then just
    // their common length is walked, which keeps the indexing in range.
    const Members a = membersOf(before);
    const Members b = membersOf(after);
    std::set<std::string> changed;
    EXPECT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) changed.insert(b[i].first);
    return changed;
}

// A sine of peak 0.5 at 48000 samples a second, as a JSON array: 4800 samples at 440 Hz are 0.1 s,
// or 44 periods.
std::string floats(std::size_t count, float hz) {
    std::vector<float> samples(count);
    for (std::size_t n = 0; n < count; ++n)
        samples[n] = 0.5f * std::sin(6.2831853f * hz * static_cast<float>(n) / 48000.0f);
    return codec::json::encode(samples);
}

// `voiceIndex` 0 also decides a much later row: `/swapInstrument` puts its instrument on the voice
// configured here. The text must differ from the configuration in force, or the row that sends it
// would show no changed branch.
const std::string GENERATOR_CONFIGURATION =
    R"({"configuration":{"voiceIndex":0,"meanDepth":5,"wobble":0.5,"womp":0.5,"attackMin":10.0,"attackMax":500.0,)"
    R"("decayMin":10.0,"decayMax":500.0,"sustainMin":0.0,"sustainMax":1.0,"releaseMin":10.0,"releaseMax":2000.0,)"
    R"("neverUse":{"transformations":[],"primitives":[],"effects":[]},)"
    R"("alwaysUse":{"transformations":[],"primitives":[],"effects":[]},"loadingRandom":false}})";
const std::string SINE = R"({"primitive":{"key":"Sine"}})";
// One step with one note, under the fixed id "tune" that the sequence rows name. The note 64 a row
// adds to step 0 becomes child 1, the index the replacing and deleting rows then use.
const std::string TUNE = R"({"sequence":{"name":"Tune","id":"tune","sequence":{"clockTime":0,"steps":[)"
                         R"({"startTime":0,"children":[{"midiNote":60,"durationMs":500}],"restMs":0}]}}})";

class TreeWriters : public testsupport::LiveSequencesServer {
protected:
    void SetUp() override {
        // The test renders the engine's mixer itself.
        ASSERT_EQ(platform::PortAudioInitializer::instance().outputStream.load(), nullptr);
        testsupport::handMicReclaimer();
        LiveSequencesServer::SetUp();
        tap().startRecording();  // empty, nothing recorded
        tap().stopRecording();
    }
    // gtest runs this even after a fatal assertion ended the row loop, so a recording left running
    // between the start and stop rows ends here. The take is renewed too, because the initializer
    // is one instance for the whole process and its samples could reach the next test.
    void TearDown() override {
        tap().stopRecording();
        platform::PortAudioInitializer::instance().newMicTake();
        LiveSequencesServer::TearDown();
    }
    engine::BufferTap& tap() { return engine.mixer().tap(); }

    // Waits for the marked tree and answers it with the trees before it since `from`.
    std::vector<std::string> framesUntilMarker(std::size_t from) {
        hub.awaitPushes();  // the marker's push merges with none of the row's
        // Macros stay in the tree, so later trees still hold the older markers and the name must
        // be new. Counting upwards keeps the substring search exact: "row marker 1" is looked for
        // before "row marker 10" exists.
        const std::string marker = "row marker " + std::to_string(++markers_);
        expectSuccess("/addTreeBuilderMacro", R"({"macro":{"id":"","name":")" + marker + R"(","node":{}}})");
        std::vector<std::string> all;
        EXPECT_TRUE(testsupport::waitUntil([&] {
            all = frames();
            return all.size() > from && all.back().find(marker) != std::string::npos;
        })) << marker;
        // The marked tree stays in as the last element, so a row without pushes gives exactly one
        // frame and a row with n frames gives n + 1.
        return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
    }

private:
    int markers_ = 0;
};

// The last three members have defaults, so a row may stop after `branches`. Initialization goes by
// position: a row that needs `before` but keeps no id must pass two empty strings first.
struct Row {
    std::string method;
    std::string route;
    std::string body;                // "{member}" and the like: an id kept by an earlier row
    std::size_t frames;              // pushes asked for on "/ws"
    std::set<std::string> branches;  // that differ afterwards
    std::string keep = {};           // names the id the row adds to `keepFrom`
    std::string keepFrom = {};
    std::function<void()> before = {};
};

// The rows share one library and cannot be reordered freely. "member" is kept early and put on
// voices 2 and 4, which is why deleting it at the end changes the voice snapshots too; the trim
// and preview rows need the sampler, and the conversion needs a recording already started.
TEST_F(TreeWriters, EachOperationPushesItsBranchesAnExactNumberOfTimes) {
    const std::string snapshots = "voiceSnapshots";
    // No output stream drives the mixer, so three blocks are rendered by hand. This runs between
    // the note rows and the conversion, while the recording is on; without it the conversion would
    // find nothing recorded.
    const auto render = [this] {
        for (int b = 0; b < 3; ++b) engine.mixer().renderBlock(nullptr);
    };
    // No input device: the take the microphone would have recorded is handed
    // to its callback here.
    const auto recordTake = [] {
        std::vector<float> samples(4800);
        for (std::size_t n = 0; n < samples.size(); ++n) samples[n] = 0.5f * std::sin(0.0576f * static_cast<float>(n));
        // The new take comes before the callback, so that the samples land in it. The callback has
        // PortAudio's signature: input, output, frame count, time info, status flags, user data;
        // here it gets input alone.
        platform::PortAudioInitializer::instance().newMicTake();
        platform::micStreamCallback(samples.data(), nullptr, samples.size(), nullptr, 0, nullptr);
    };
    // Push counts and changed branches are separate facts. Deleting `slotMix` and deleting `mix`
    // both ask for two pushes, but `mixVoices` changes only for the first, which sits in slot 1.
    // One push with an empty set means a tree equal to the one before.
    const std::vector<Row> rows = {
        {"POST", "/insertLog", R"({"message":"row"})", 0, {}},
        {"GET", "/serverTree", "", 0, {}},
        {"POST",
         "/addTreeBuilderMacro",
         R"({"macro":{"id":"","name":"M","node":)" + SINE + "}}",
         1,
         {"treeBuilderMacros"}},
        {"POST", "/setGeneratorConfig", GENERATOR_CONFIGURATION, 1, {"generatorConfiguration"}},
        // Instruments and voices.
        {"POST",
         "/addToCollection",
         R"({"diagram":{"id":"x","name":"Member","node":)" + SINE + "}}",
         1,
         {"collection"},
         "member",
         "collection"},
        {"POST",
         "/setAsInstrument",
         R"({"id":null,"instrumentType":"STANDARD","concreteInstrumentSpec":{"type":"Standard","diagram":)"
         R"({"id":"x","name":"Sent","node":)" +
             SINE + R"(}},"voiceIndex":1})",
         2,
         {"lastTen", snapshots}},
        {"POST",
         "/setAsInstrument",
         R"({"id":"{member}","instrumentType":"STANDARD","concreteInstrumentSpec":null,"voiceIndex":2})",
         1,
         {snapshots}},
        {"POST", "/placeCollectionItem", R"({"collectionId":"{member}","voiceIndex":4})", 1, {snapshots}},
        {"POST", "/fetchInstrumentAtVoice", R"({"voiceIndex":2})", 0, {}},
        {"POST", "/voiceEffect", R"({"voiceIndex":2,"flange":0.5})", 1, {snapshots}},
        {"POST", "/voicePan", R"({"voiceIndex":2,"pan":0.3})", 0, {}},
        {"POST", "/voiceGain", R"({"voiceIndex":2,"gain":0.5})", 1, {snapshots}},
        {"POST", "/toggleMute", R"({"voiceIndex":5})", 1, {snapshots}},
        {"POST", "/toggleGateLock", R"({"voiceIndex":5})", 1, {snapshots}},
        // Previews and sample-based instruments.
        {"POST", "/makeWaveTable", R"({"nodeDescription":)" + SINE + "}", 0, {}},
        {"POST", "/singleNoteLife", R"({"nodeDescription":)" + SINE + "}", 0, {}},
        {"POST",
         "/addSamplerFromSample",
         R"({"samples":)" + floats(4800, 440.0f) +
             R"(,"name":"S","sustainStartSec":0.0,"sustainEndSec":null,"sampleRate":48000})",
         1,
         {"collection"},
         "sampler",
         "collection"},
        {"POST",
         "/addOneShotInstrumentFromMap",
         R"({"sampleMap":{"60":[0.5,0.25,0.125]},"sampleRates":[48000],"name":"O"})",
         1,
         {"collection"},
         "oneShot",
         "collection"},
        {"POST", "/getInstrumentAmplitude", R"({"cacheId":"{sampler}","instrumentType":"SAMPLER"})", 0, {}},
        {"POST",
         "/trimInstrument",
         R"({"cacheId":"{sampler}","instrumentType":"SAMPLER","trimStart":0,"trimEnd":2400})",
         0,
         {}},
        {"POST", "/playPreview", R"({"cacheId":"{sampler}","instrumentType":"SAMPLER","midiNote":60})", 0, {}},
        {"POST", "/stopPreview", "{}", 0, {}},
        {"POST", "/remapOneShotNote", R"({"cacheId":"{oneShot}","fromNote":60,"toNote":62})", 1, {"collection"}},
        // The mixer recording and the mixes.
        {"POST", "/mixerRecordingControl", R"({"start":true,"stereo":true})", 0, {}},
        {"POST", "/midiNoteOn", R"({"note":69})", 0, {}},
        {"POST", "/midiNoteOff", R"({"note":69})", 0, {}},
        {"POST",
         "/convertMixerRecordingToSample",
         R"({"voiceIndex":6,"sustainStart":10,"sustainEnd":null})",
         1,
         {snapshots},
         "",
         "",
         render},
        {"POST",
         "/finalizeMixerRecordingAsSample",
         R"({"name":"R","sustainStart":0,"sustainEnd":null})",
         1,
         {"collection"}},
        {"GET", "/finalizeMixerRecordingAsMix", "", 1, {"mixes"}, "mix", "mixes"},
        {"POST", "/mixerRecordingControl", R"({"start":false,"stereo":true})", 0, {}},
        {"POST",
         "/sendMixToMixVoice",
         R"({"mixId":null,"concreteMixSpec":{"left":[0.1,0.2],"right":[0.3,0.4]},"slotIndex":1})",
         2,
         {"mixes", "mixVoices"},
         "slotMix",
         "mixes"},
        {"POST", "/controlPlayOfMix", R"({"slotIndex":1,"start":false})", 1, {}},  // playing is not shown
        {"POST", "/getMixAmplitudes", R"({"id":"{mix}"})", 0, {}},
        {"POST", "/getMixPlaybackPosition", R"({"slotIndex":1})", 0, {}},
        {"POST", "/deleteMix", R"({"id":"{slotMix}"})", 2, {"mixes", "mixVoices"}},
        {"POST", "/deleteMix", R"({"id":"{mix}"})", 2, {"mixes"}},
        // Sequences.
        {"GET", "/createSequence", "", 1, {"sequences"}},
        {"POST", "/addSequence", TUNE, 1, {"sequences"}},
        {"POST",
         "/addStep",
         R"({"sequenceId":"tune","Step":{"startTime":100,"children":[{"midiNote":62,"durationMs":100}]}})",
         1,
         {"sequences"}},
        {"POST",
         "/addStepChild",
         R"({"sequenceId":"tune","stepIndex":0,"note":64,"durationMs":200})",
         1,
         {"sequences"}},
        {"POST",
         "/replaceStepChild",
         R"({"sequenceId":"tune","stepIndex":0,"childIndex":1,"note":65,"durationMs":200})",
         1,
         {"sequences"}},
        {"POST", "/setRest", R"({"sequenceId":"tune","stepIndex":0,"ms":50})", 1, {"sequences"}},
        {"POST", "/deleteStepChild", R"({"sequenceId":"tune","stepIndex":0,"childIndex":1})", 1, {"sequences"}},
        {"POST", "/playStepOneShot", R"({"sequenceId":"tune","stepIndex":0,"voiceIndex":1})", 0, {}},
        {"POST", "/playSequence", R"({"sequenceId":"tune","voiceIndex":1})", 1, {snapshots}},
        {"POST", "/stopPlayback", R"({"voiceIndex":1})", 1, {snapshots}},
        {"POST",
         "/playSequenceOnVoiceFromStep",
         R"({"sequenceId":"tune","voiceIndex":1,"stepIndex":1})",
         1,
         {snapshots}},
        {"POST", "/stopPlayback", R"({"voiceIndex":1})", 1, {snapshots}},
        {"POST", "/recordingControl", R"({"start":true,"voiceIndex":1,"sequenceId":null})", 1, {}},
        {"POST", "/midiNoteOn", R"({"note":67})", 0, {}},
        {"POST", "/midiNoteOff", R"({"note":67})", 0, {}},
        // A new sequence, then the recording put into it, then the voice.
        {"POST", "/recordingControl", R"({"start":false,"voiceIndex":1,"sequenceId":null})", 3, {"sequences"}},
        {"POST", "/deleteSequence", R"({"id":"tune"})", 1, {"sequences"}},
        // User primitives.
        {"POST",
         "/makePrimitiveFromMic",
         R"({"name":"mic","micSample":)" + floats(4800, 200.0f) + "}",
         1,
         {"primitivesCatalogue"}},
        {"POST",
         "/makePrimitiveFromAmplitudeGraph",
         R"({"name":"drawn","amplitudeGraph":[{"first":0.5,"second":1.0}]})",
         1,
         {"primitivesCatalogue"}},
        {"POST",
         "/makePrimitiveFromSpectralEnvelope",
         R"({"name":"shaped","spectralEnvelope":[{"first":0.3,"second":1.0}],"cutoffFrequency":1})",
         1,
         {"primitivesCatalogue"}},
        // User plugins, through the plugin host.
        {"POST",
         "/submitPlugin",
         R"({"code":"function getEffectName() { return 'My Gain'; }\n)"
         R"(function applyParametersToFrame(f, p) { return Array.from(f, x => x * p[0]); }\n)"
         R"(function listEffectParameterNames() { return ['amount']; }\n)"
         R"(function listEffectDefaultValues() { return [1]; }\n)"
         R"(function listEffectMinValues() { return [0]; }\n)"
         R"(function listEffectMaxValues() { return [2]; }"})",
         1,
         {"effectsCatalogue"}},
        {"POST",
         "/submitTransformationPlugin",
         R"({"code":"function getTransformationName() { return 'Plain'; }\n)"
         R"(function applyTransformation(frames) { return frames[0]; }"})",
         1,
         {"transformationsCatalogue"}},
        // Microphone sampling.
        {"POST", "/startSamplingFromMic", "{}", 0, {}},
        {"GET", "/captureSampleSustainStart", "", 0, {}},
        {"GET", "/captureSampleSustainEnd", "", 0, {}},
        {"GET", "/stopSamplingFromMic", "", 0, {}},
        {"GET", "/sendMicSampleToCollection", "", 1, {"collection"}, "", "", recordTake},
        // Engine switches: seen in the performance report only.
        {"POST", "/setAdjustDynamically", R"({"on":false})", 0, {}},
        {"POST", "/setSIMDOptimization", R"({"on":true})", 0, {}},
        {"POST", "/setPolyphonyCutoff", R"({"value":16})", 0, {}},
        // Random instrument swapping: one swap on the configured voice 0, four
        // pushes (loading true, the recents, the voice, loading false).
        {"POST", "/swapInstrument", R"({"intervalDurationSeconds":0})", 4, {"lastTen", snapshots}},
        {"POST", "/stopSwap", R"({"stop":true})", 0, {}},
        // The control surface: keyboard-as-MIDI shows in the cursors (switching
        // it off pushes twice), learn pushes nothing until a press.
        {"POST",
         "/setControlMapping",
         R"({"config":{"mappings":[{"trigger":{"type":"KeyboardKey","code":"2"},"action":"SelectVoice1"}]}})",
         1,
         {"controlMapping"}},
        {"POST", "/setKeyboardAsMidi", R"({"enabled":true})", 1, {"cursorState"}},
        {"POST", "/setKeyboardAsMidi", R"({"enabled":false})", 2, {"cursorState"}},
        {"POST", "/startInputLearn", "{}", 0, {}},
        {"POST", "/stopInputLearn", "{}", 0, {}},
        {"GET", "/startInputLearn", "", 0, {}},
        {"GET", "/stopInputLearn", "", 0, {}},
        // Last: the member's voices go back to their defaults, then the collection.
        {"POST", "/deleteCollectionItem", R"({"id":"{member}"})", 2, {snapshots, "collection"}},
    };

    // Grows as the rows run: a row with `keep` writes its id, and later bodies read it. A
    // placeholder whose name is not yet here is sent as it stands.
    std::map<std::string, std::string> kept;
    // Fills in each "{name}" that has a kept id; the 2 added to the length covers the braces, so
    // "{member}" takes out 8 characters. The search restarts at the front after each replacement
    // and ends because an id does not contain its own placeholder.
    const auto resolve = [&kept](std::string text) {
        for (const auto& [name, id] : kept)
            for (std::size_t at; (at = text.find("{" + name + "}")) != std::string::npos;)
                text.replace(at, name.size() + 2, id);
        return text;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method + " " + row.route + " " + resolve(row.body).substr(0, 120));
        // All three marks are taken before anything of the row runs, `before` included. Each
        // earlier row waited for its marker's tree, so the tree at the back is the settled state
        // this row starts from.
        const std::size_t from = frames().size();
        const std::string before = frames().back();
        const std::uint64_t asked = hub.pushesAsked();
        if (row.before) row.before();
        const testsupport::HttpReply reply = row.method == "GET"
                                                 ? testsupport::httpRequest(server.port(), "GET", row.route)
                                                 : testsupport::postJson(server.port(), row.route, resolve(row.body));
        ASSERT_EQ(reply.status, 200) << reply.body;
        // The note operations answer a device error whatever they do.
        if (!row.route.starts_with("/midiNote")) {
            // An operation can fail with status 200 and say so in the body. Testing for the
            // absence of the failure text lets replies of another shape pass.
            EXPECT_EQ(reply.body.find(R"("isSuccessful":false)"), std::string::npos) << reply.body;
        }

        const std::vector<std::string> pushed = framesUntilMarker(from);
        // The checks below need at least the marked tree: on an empty list `pushed.size() - 1` is
        // unsigned and would wrap.
        ASSERT_FALSE(pushed.empty());
        // The 1 taken off is the marker's own push. This number does not depend on timing, the
        // frames do: four pushes may arrive as two frames, giving `pushed.size()` 3, and then 4 ==
        // 4, 2 <= 4 and both sides of the third check are true.
        EXPECT_EQ(hub.pushesAsked() - asked - 1, row.frames);
        EXPECT_LE(pushed.size() - 1, row.frames);
        EXPECT_EQ(pushed.size() > 1, row.frames > 0);
        // The frame just before the marked one is the row's last. A row with no frame of its own
        // is compared with the tree it started from, so it must expect no branches.
        const std::string& last = pushed.size() > 1 ? pushed[pushed.size() - 2] : before;
        // After `/swapInstrument` the generator configuration is not in the set although its
        // loading flag was pushed: the flag went true and back to false, so start and end have the
        // same text.
        EXPECT_EQ(changedBranches(before, last), row.branches);
        // Also catches a change the row made without asking for a push: the marker's tree would be
        // the first to carry it, and a second branch would show up here.
        EXPECT_EQ(changedBranches(last, pushed.back()), std::set<std::string>{"treeBuilderMacros"});

        if (!row.keep.empty()) {
            // The new id is found by set difference, so its place in the branch does not matter.
            // With several new ids the last one would win.
            std::set<std::string> old;
            for (const auto& [id, value] : membersOf(branchOf(before, row.keepFrom))) old.insert(id);
            for (const auto& [id, value] : membersOf(branchOf(last, row.keepFrom)))
                if (!old.contains(id)) kept[row.keep] = id;
            // Fatal, since later rows would otherwise send the placeholder unfilled.
            ASSERT_TRUE(kept.contains(row.keep)) << row.keep;
        }
    }
}

}  // namespace
