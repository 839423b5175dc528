// Hostile input against the real executable on a scratch storage root: each
// row names a request, the answer it must get, and the store files it may
// change. After every row the server must still serve and no other file under
// the scratch directory may have changed; after every group the server stops,
// which writes every pending save, starts again, and every store must load as
// it was left.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// The engine's headers before the namespace helpers, whose system headers
// define BLOCK_SIZE.
#include "engine/StandardInstrumentConstruction/DiagramGenerator.hpp"
#include "engine/StandardInstrumentConstruction/Random.hpp"
#include "engine/StandardInstrumentConstruction/Util.hpp"
#include "model/Conversions.hpp"

#include "HostileInputSupport.hpp"
#include "support/ChildProcess.hpp"

namespace {

using namespace hostileinput;

// Ids that are no file name, on every route kind that takes one: the
// collection and its cache, sequences, mixes, macros and plugins. Unknown ids
// are answered as unknown; the few operations that record an id record it
// in their one store file and never use it as a path.
TEST_F(HostileInput, IdsThatAreNoFileNameAreAnsweredAndNeverBecomePaths) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    // What must survive every row: a sequence and a collection member.
    ASSERT_EQ(testsupport::postJson(
                  kServerPort, "/addSequence",
                  R"({"sequence":{"name":"Keep","id":"keep-sequence","sequence":{"clockTime":0,"steps":[]}}})")
                  .body,
              kOk);
    ASSERT_EQ(testsupport::postJson(
                  kServerPort, "/setAsInstrument",
                  R"({"id":"keep-sampler","instrumentType":"SAMPLER","concreteInstrumentSpec":null,"voiceIndex":0})")
                  .body,
              kOk);
    // Written before the rows look at the files.
    stop();
    start();

    struct Id {
        std::string what;
        std::string json;  // inside a JSON string
        std::string url;   // percent-encoded
        std::string text;  // as the server shows it
    };
    const std::string longId(10'000, 'a');
    const std::vector<Id> ids = {
        {"a slash", "a/b", "a%2Fb", "a/b"},
        {"a parent step", "../x", "..%2Fx", "../x"},
        {"the parent", "..", "..", ".."},
        {"a NUL", "a\\u0000b", "a%00b", std::string("a\0b", 3)},
        {"10,000 characters", longId, longId, longId},
    };
    struct Route {
        std::string target;
        std::string body;  // "$" stands for the id
        std::string answer;
        std::set<std::string> changes{};
        // Where the id sits when the route bounds it (it stores the id, or its
        // large bodies are for samples only): refused over 255 bytes.
        std::string boundedAt{};
    };
    const std::vector<Route> routes = {
        // The collection and the instrument cache.
        {"/deleteCollectionItem", R"({"id":"$"})", kOk, {"collection"}},
        {"/placeCollectionItem", R"({"collectionId":"$","voiceIndex":0})",
         R"({"isSuccessful":false,"error":"NOT_FOUND"})"},
        {"/setAsInstrument",
         R"({"id":"$","instrumentType":"STANDARD","concreteInstrumentSpec":null,"voiceIndex":0})",
         R"({"isSuccessful":false,"error":"PROBLEM"})",
         {},
         "$.id"},
        // An unknown sampler id is recorded as an unknown member of the collection.
        {"/setAsInstrument",
         R"({"id":"$","instrumentType":"SAMPLER","concreteInstrumentSpec":null,"voiceIndex":0})",
         kOk,
         {"collection"},
         "$.id"},
        {"/playPreview", R"({"cacheId":"$","instrumentType":"SAMPLER"})", kOk},
        {"/getInstrumentAmplitude", R"({"cacheId":"$","instrumentType":"ONE_SHOT"})",
         R"({"isSuccessful":false,"amplitudes":[],"sampleCount":0,"error":"NOT_FOUND"})"},
        {"/trimInstrument", R"({"cacheId":"$","instrumentType":"SAMPLER","trimStart":0,"trimEnd":1})",
         R"({"isSuccessful":false,"error":"NOT_FOUND"})"},
        {"/remapOneShotNote", R"({"cacheId":"$","fromNote":60,"toNote":61})",
         R"({"isSuccessful":false,"error":"NOTE_NOT_FOUND"})"},
        // Sequences: one file holds them all, the ids only as keys.
        {"/playSequence", R"({"sequenceId":"$","voiceIndex":0})",
         R"({"isSuccessful":false,"error":"SEQUENCE_NOT_FOUND"})"},
        {"/setRest", R"({"sequenceId":"$","stepIndex":0,"ms":0})",
         R"({"isSuccessful":false,"error":"SEQUENCE_NOT_FOUND"})"},
        {"/deleteSequence", R"({"id":"$"})", kOk, {"sequences"}},
        {"/addSequence",
         R"({"sequence":{"name":"Odd","id":"$","sequence":{"clockTime":0,"steps":[]}}})",
         kOk,
         {"sequences"},
         "$.sequence.id"},
        // Mixes.
        {"/getMixAmplitudes", R"({"id":"$"})",
         R"({"isSuccessful":false,"amplitudes":[],"lengthInFrames":0,"error":"NOT_FOUND"})"},
        {"/sendMixToMixVoice",
         R"({"mixId":"$","concreteMixSpec":null,"slotIndex":0})",
         R"({"isSuccessful":false,"error":"MIX_NOT_FOUND"})",
         {},
         "$.mixId"},
        {"/deleteMix", R"({"id":"$"})", kOk, {"mix_voices"}},
        // Macros get an id of their own.
        {"/addTreeBuilderMacro",
         R"({"macro":{"id":"$","name":"Odd","node":{}}})",
         kOk,
         {"tree_builder_macros"},
         "$.macro.id"},
    };
    std::vector<Row> rows;
    for (const Id& id : ids) {
        for (const Route& route : routes) {
            const bool refused = !route.boundedAt.empty() && id.text.size() > 255;
            rows.push_back({route.target + " with " + id.what, route.target, replaced(route.body, id.json),
                            refused ? 400 : 200,
                            refused ? "An id holds at most 255 bytes, not " + std::to_string(id.text.size()) + " (at " +
                                          route.boundedAt + ")"
                                    : route.answer,
                            refused ? std::set<std::string>{} : route.changes});
        }
        for (const std::string kind : {"effect", "transformation"}) {
            const std::string shown = kind == "effect" ? "Effect" : "Transformation";
            rows.push_back({"a " + kind + " plugin with " + id.what,
                            "/editPlugin?pluginType=" + kind + "&pluginId=" + id.url,
                            "",
                            404,
                            shown + " '" + id.text + "' not found",
                            {},
                            {},
                            "GET"});
        }
    }
    run(rows);
    stop();

    // The ids recorded as keys stay keys; what was there is still there.
    const std::string sequences = testsupport::readFile(storeRoot() / "sequences");
    const std::string collection = testsupport::readFile(storeRoot() / "collection");
    EXPECT_NE(sequences.find("\"keep-sequence\""), std::string::npos);
    EXPECT_NE(collection.find("\"keep-sampler\""), std::string::npos);
    EXPECT_NE(sequences.find(R"("../x":)"), std::string::npos);
    EXPECT_NE(collection.find(R"("a\u0000b":)"), std::string::npos);
    restartAndExpectEveryStoreLoads();
}

// A cache id too long to be a file name is refused as a name before any file
// operation: nothing about it is remembered, so a stream of them leaves the
// resident memory where it was.
TEST_F(HostileInput, LongIdsLeaveNothingBehind) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    constexpr int kRequests = 30;
    constexpr std::size_t kIdBytes = 900'000;
    const auto send = [&](int i) {
        const std::string id = std::to_string(i) + std::string(kIdBytes, 'a');
        return testsupport::postJson(kServerPort, "/playPreview",
                                     R"({"cacheId":")" + id + R"(","instrumentType":"SAMPLER"})");
    };
    for (int i = 0; i < 10; ++i) ASSERT_EQ(send(i).body, kOk);  // warm-up
    const std::size_t before = statusKb(server->pid(), "VmRSS");
    for (int i = 10; i < 10 + kRequests; ++i) ASSERT_EQ(send(i).body, kOk);
    const std::size_t after = statusKb(server->pid(), "VmRSS");
    // Kept, the ids would take 27 MB.
    EXPECT_RESIDENT_LT(after, before + 12 * 1024) << before << " kB before, " << after << " kB after";
    const std::string err = testsupport::readFile(errors(runs));
    EXPECT_NE(err.find("the cache id is not a single file name"), std::string::npos);
    EXPECT_LT(err.size(), std::size_t{kRequests} * 1000) << "ids are printed whole";
    restartAndExpectEveryStoreLoads();
}

const std::string kTooManyNodes = "A diagram may have at most 4096 nodes; this one has more";
const std::string kTooDeep = "A diagram may have at most 64 levels; this one has more";
const std::string kTooLong = "A diagram's JSON may take at most 16777216 bytes; this one takes more";

// A chain of `levels` nodes: sums of one child each down to a saw.
std::string chainOfSums(int levels) {
    std::string node = R"({"primitive":{"key":"Saw"}})";
    for (int level = 1; level < levels; ++level)
        node = R"({"children":[)" + node +
               R"(],"transformation":{"key":"Sum","boundParameter":{"slideableKey":"SlideableSummandWeights",)"
               R"("values":[1.0]}}})";
    return node;
}

std::string nested(int levels, const std::string& open, const std::string& inner, const std::string& close) {
    std::string text;
    text.reserve(levels * (open.size() + close.size()) + inner.size());
    for (int i = 0; i < levels; ++i) text += open;
    text += inner;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

// Bodies that must be refused whole, and requests from places that must not
// reach the API: nothing runs, nothing is stored.
TEST_F(HostileInput, RefusedRequestsChangeNothing) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    const std::string noteOnAnswer = R"({"isSuccessful":false,"error":"AUDIO_DEVICE_ERROR"})";
    std::vector<Row> rows;

    // Notes: any 32-bit integer is a note; anything else does not decode.
    for (const std::string note : {"-1", "128", "2147483647", "-2147483648"})
        for (const std::string route : {"/midiNoteOn", "/midiNoteOff"})
            rows.push_back({route + " of note " + note, route, R"({"note":)" + note + "}", 200, noteOnAnswer});
    for (const std::string note : {"2147483648", "-2147483649", "60.5", "1e999"})
        rows.push_back({"/midiNoteOn of note " + note, "/midiNoteOn", R"({"note":)" + note + "}", 400, ""});

    // JSON nested 10,000 levels deep, where a value, a record and a diagram
    // go: a diagram is refused at its depth bound.
    constexpr int kDeep = 10'000;
    rows.push_back(
        {"a note of nested arrays", "/midiNoteOn", R"({"note":)" + nested(kDeep, "[", "60", "]") + "}", 400, ""});
    rows.push_back({"nested objects", "/setControlMapping", nested(kDeep, R"({"config":)", "{}", "}"), 400, ""});
    rows.push_back({"a macro of nested nodes", "/addTreeBuilderMacro",
                    R"({"macro":{"id":"","name":"Deep","node":)" + nested(kDeep, R"({"children":[)", "{}", "]}") + "}}",
                    400, kTooDeep});
    rows.push_back(
        {"a diagram of nested nodes", "/addToCollection",
         R"({"diagram":{"id":"","name":"Deep","node":)" + nested(kDeep, R"({"children":[)", "{}", "]}") + "}}", 400,
         kTooDeep});

    // Non-finite numbers in every kind of float field: a float, a double, a
    // nullable float and double, a float list, a map of float lists, a pair,
    // a float in a nested record and a mix channel.
    struct FloatField {
        std::string what;
        std::string target;
        std::string body;  // "$" stands for the number
    };
    const std::string generator =
        R"({"configuration":{"voiceIndex":0,"meanDepth":4,"wobble":$,"womp":0.5,"attackMin":10.0,"attackMax":500.0,)"
        R"("decayMin":10.0,"decayMax":500.0,"sustainMin":0.0,"sustainMax":1.0,"releaseMin":10.0,"releaseMax":2000.0,)"
        R"("neverUse":{"transformations":[],"primitives":[],"effects":[]},)"
        R"("alwaysUse":{"transformations":[],"primitives":[],"effects":[]}}})";
    const std::vector<FloatField> fields = {
        {"a float", "/voicePan", R"({"voiceIndex":0,"pan":$})"},
        {"a double", "/addSamplerFromSample",
         R"({"samples":[0.0,0.5],"name":"x","sustainStartSec":$,"sustainEndSec":null,"sampleRate":48000})"},
        {"a nullable double", "/addSamplerFromSample",
         R"({"samples":[0.0,0.5],"name":"x","sustainStartSec":0.0,"sustainEndSec":$,"sampleRate":48000})"},
        {"a nullable float", "/voiceEffect", R"({"voiceIndex":0,"flange":$})"},
        {"a float list", "/addSamplerFromSample",
         R"({"samples":[0.0,$],"name":"x","sustainStartSec":0.0,"sustainEndSec":null,"sampleRate":48000})"},
        {"a map of float lists", "/addOneShotInstrumentFromMap",
         R"({"sampleMap":{"60":[0.0,$]},"sampleRates":[48000],"name":"x"})"},
        {"a pair", "/makePrimitiveFromAmplitudeGraph", R"({"name":"g","amplitudeGraph":[{"first":0.0,"second":$}]})"},
        {"a nested record", "/setGeneratorConfig", generator},
        {"a mix channel", "/sendMixToMixVoice",
         R"({"mixId":null,"concreteMixSpec":{"left":[0.0,$],"right":[0.0]},"slotIndex":0})"},
    };
    for (const FloatField& field : fields)
        for (const std::string number :
             {"NaN", "Infinity", "-Infinity", "1e999", "-1e999", R"("NaN")", R"("-Infinity")", R"("1e999")"})
            rows.push_back({field.what + " of " + number, field.target, replaced(field.body, number), 400, ""});

    // Pages of other sites and names this machine does not answer to; a peer
    // or a tool names no Origin and passes.
    const Headers evilOrigin{{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}};
    const Headers foreignHost{{"Host", "evil.example:8080"}};
    const Headers upgrade{{"Connection", "Upgrade"},
                          {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    Headers evilUpgrade = upgrade;
    evilUpgrade.emplace_back("Origin", "http://evil.example");
    rows.push_back({"a note from another site", "/midiNoteOn", R"({"note":60})", 403, "", {}, evilOrigin});
    rows.push_back({"a deletion from another site", "/deleteSequence", R"({"id":"keep"})", 403, "", {}, evilOrigin});
    rows.push_back({"an Origin of null",
                    "/midiNoteOn",
                    R"({"note":60})",
                    403,
                    "",
                    {},
                    {{"Content-Type", "application/json"}, {"Origin", "null"}}});
    rows.push_back({"the state tree under a foreign name", "/serverTree", "", 403, "", {}, foreignHost, "GET"});
    rows.push_back({"a foreign name and its own Origin",
                    "/serverTree",
                    "",
                    403,
                    "",
                    {},
                    {{"Host", "evil.example:8080"}, {"Origin", "http://evil.example:8080"}},
                    "GET"});
    rows.push_back({"a state channel for another site", "/ws", "", 403, "", {}, evilUpgrade, "GET"});
    rows.push_back({"two names", "/", "", 400, "", {}, {{"Host", "127.0.0.1:8080"}, {"Host", "evil.example"}}, "GET"});
    rows.push_back({"an upload from another site",
                    "/uploadClient",
                    testsupport::makeZip({{"index.html", "replaced"}}),
                    403,
                    "",
                    {},
                    {{"Content-Type", "application/zip"}, {"Origin", "http://evil.example"}}});

    // An archive entry outside its folder: the whole upload is refused.
    rows.push_back({"an upload leading out of its folder",
                    "/uploadClient",
                    testsupport::makeZip({{"index.html", "replaced"}, {"../escaped.txt", "escaped"}}),
                    500,
                    "Upload failed: refused archive entry \"../escaped.txt\": an absolute name, a \"..\" segment or a "
                    "control character",
                    {},
                    {{"Content-Type", "application/zip"}}});

    run(rows);
    restartAndExpectEveryStoreLoads();
}

// Names and ids a request would store are bounded far below the body limits:
// a longer one is refused with its reason and nothing is stored or pushed.
// The large-body routes take large bodies for their samples only.
TEST_F(HostileInput, NamesAndIdsOverTheirBoundsAreRefusedAndNothingIsStored) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    const std::string name(1025, 'n');
    const std::string huge(40u << 20, 'n');  // through a route of large bodies
    const std::string id(256, 'i');
    const std::string node = R"({"children":[],"transformation":null,"primitive":{"key":"Saw"},"effects":[]})";
    const auto refused = [](const std::string& what, std::size_t size, const std::string& at) {
        return (what == "id" ? std::string("An id holds at most 255")
                             : std::string("A stored text holds at most 1024")) +
               " bytes, not " + std::to_string(size) + " (at " + at + ")";
    };
    const auto standard = [&](const std::string& diagramId, const std::string& diagramName) {
        return R"({"id":null,"instrumentType":"STANDARD","concreteInstrumentSpec":{"type":"Standard","diagram":{"id":")" +
               diagramId + R"(","name":")" + diagramName + R"(","node":)" + node + R"(}},"voiceIndex":0})";
    };
    const auto plugin = [](const std::string& pluginName) {
        return R"({"code":"function getEffectName(){return ')" + pluginName +
               R"('} function listEffectParameterNames(){return ['depth']} )"
               R"(function listEffectDefaultValues(){return [0.5]} function listEffectMinValues(){return [0]} )"
               R"(function listEffectMaxValues(){return [1]} function applyParametersToFrame(f,p){return f}"})";
    };
    const std::string sampler = R"(,"sustainStartSec":0.0,"sustainEndSec":null,"sampleRate":48000})";
    std::vector<Row> rows = {
        {"a diagram name for a voice", "/setAsInstrument", standard("d", name), 400,
         refused("name", name.size(), "$.concreteInstrumentSpec.diagram.name")},
        {"a 40 MiB diagram name for a voice", "/setAsInstrument", standard("d", huge), 400,
         refused("name", huge.size(), "$.concreteInstrumentSpec.diagram.name")},
        {"a diagram id for a voice", "/setAsInstrument", standard(id, "Fine"), 400,
         refused("id", id.size(), "$.concreteInstrumentSpec.diagram.id")},
        {"a member id for a voice", "/setAsInstrument",
         R"({"id":")" + id + R"(","instrumentType":"SAMPLER","concreteInstrumentSpec":null,"voiceIndex":0})", 400,
         refused("id", id.size(), "$.id")},
        {"a collection member's name", "/addToCollection",
         R"({"diagram":{"id":"","name":")" + name + R"(","node":)" + node + "}}", 400,
         refused("name", name.size(), "$.diagram.name")},
        {"a sequence name", "/addSequence",
         R"({"sequence":{"name":")" + name + R"(","id":"s","sequence":{"clockTime":0,"steps":[]}}})", 400,
         refused("name", name.size(), "$.sequence.name")},
        {"a sequence id", "/addSequence",
         R"({"sequence":{"name":"S","id":")" + id + R"(","sequence":{"clockTime":0,"steps":[]}}})", 400,
         refused("id", id.size(), "$.sequence.id")},
        {"a macro name", "/addTreeBuilderMacro", R"({"macro":{"id":"","name":")" + name + R"(","node":{}}})", 400,
         refused("name", name.size(), "$.macro.name")},
        {"a primitive name", "/makePrimitiveFromAmplitudeGraph",
         R"({"name":")" + name + R"(","amplitudeGraph":[{"first":0.0,"second":0.5}]})", 400,
         refused("name", name.size(), "$.name")},
        {"a peer name", "/setControlMapping",
         R"({"config":{"peers":[{"address":"http://127.0.0.1:9","name":")" + name + R"("}]}})", 400,
         refused("name", name.size(), "$.config.peers[0].name")},
        {"a sampler name", "/addSamplerFromSample", R"({"samples":[0.0,0.5],"name":")" + name + "\"" + sampler, 400,
         refused("name", name.size(), "$.name")},
        {"a one-shot name", "/addOneShotInstrumentFromMap",
         R"({"sampleMap":{"60":[0.0,0.5]},"sampleRates":[48000],"name":")" + name + R"("})", 400,
         refused("name", name.size(), "$.name")},
        {"a plugin's name", "/submitPlugin", plugin(std::string(2000, 'p')), 400, refused("name", 2000, "$.name")},
        // At the bounds: stored.
        {"a sequence name and id at their bounds",
         "/addSequence",
         R"({"sequence":{"name":")" + std::string(1024, 'n') + R"(","id":")" + std::string(255, 'i') +
             R"(","sequence":{"clockTime":0,"steps":[]}}})",
         200,
         kOk,
         {"sequences"}},
    };
    run(rows);
    stop();
    EXPECT_NE(testsupport::readFile(storeRoot() / "sequences").find("\"" + std::string(255, 'i') + "\":"),
              std::string::npos);
    restartAndExpectEveryStoreLoads();
}

// A Sum of `children` saws (each under a sliding gain envelope of `attackMs`,
// when not 0) summing its first `summed` children (its default two when 0).
std::string sumOfSaws(std::size_t children, std::size_t summed, int attackMs = 0) {
    const std::string saw =
        attackMs == 0 ? std::string(R"({"primitive":{"key":"Saw"}})")
                      : R"({"primitive":{"key":"Saw"},"effects":[{"slideableKey":"SlideableGain","values":[1.0],)"
                        R"("slidesKey":"Envelope","targetValues":[0.0],"envelope":{"attack":)" +
                            std::to_string(attackMs) + R"(,"decay":0,"sustain":1,"release":0}}]})";
    std::string node = R"({"children":[)";
    node.reserve(node.size() + children * (saw.size() + 1) + summed * 7 + 200);
    for (std::size_t k = 0; k < children; ++k) node += (k == 0 ? "" : ",") + saw;
    node += R"(],"transformation":{"key":"Sum","boundParameter":{"slideableKey":"SlideableSummandWeights","values":[)";
    for (std::size_t k = 0; k < summed; ++k) node += k == 0 ? "0.001" : ",0.001";
    return node + "]}}}";
}

std::string asVoiceInstrument(const std::string& node) {
    return R"({"id":null,"instrumentType":"STANDARD","concreteInstrumentSpec":{"type":"Standard","diagram":)"
           R"({"id":"d","name":"Wide","node":)" +
           node + R"(}},"voiceIndex":0})";
}

// A 250 MiB diagram for a voice (a route of samples takes bodies that large),
// from `from`: a sum of saws, refused before its nodes are read.
HttpReply hugeSumForAVoice(std::uint32_t from) {
    constexpr std::size_t kBody = 250u << 20;
    const std::string saw = R"({"primitive":{"key":"Saw"}})";
    const std::string unit = saw + ",";
    const std::string whole = asVoiceInstrument(sumOfSaws(1, 0));
    const std::size_t split = whole.find(saw);
    const std::string head = whole.substr(0, split);
    const std::string tail = whole.substr(split);
    const std::size_t units = (kBody - head.size() - tail.size()) / unit.size();
    constexpr std::size_t kUnitsAPiece = 1u << 15;
    const auto body = [&](std::string& piece, std::size_t offset) {
        const std::size_t sent = offset == 0 ? 0 : (offset - head.size()) / unit.size();
        const std::size_t count = std::min(units - sent, kUnitsAPiece);
        piece = offset == 0 ? head : std::string();
        piece.reserve(piece.size() + count * unit.size() + tail.size());
        for (std::size_t k = 0; k < count; ++k) piece += unit;
        if (sent + count == units) piece += tail;
    };
    return streamedPost("/setAsInstrument", head.size() + units * unit.size() + tail.size(), body, from);
}

// A diagram's render holds what its transformations keep, not every child:
// the peak resident memory of the server grows by less than 256 MiB for each
// of these, the first refused by the node bound before any work. A diagram
// of 250 MiB is refused without being read: the peak stays under 1 GiB with
// one such body, under 1.5 GiB with two at once.
TEST_F(HostileInput, AWideDiagramRaisesThePeakByABoundedAmount) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    {
        const HttpReply one = hugeSumForAVoice(INADDR_LOOPBACK);
        EXPECT_EQ(one.status, 400);
        EXPECT_EQ(one.body, kTooLong);
        const std::size_t peakKb = statusKb(server->pid(), "VmHWM");
        EXPECT_LT(peakKb, 1u << 20) << "peak resident memory " << peakKb << " kB after one 250 MiB diagram";
        // From two addresses, so that the bodies in flight of one address do not hold the second back.
        HttpReply first, second;
        std::thread other([&] {
            try {
                second = hugeSumForAVoice(INADDR_LOOPBACK + 1);
            } catch (const std::exception& e) {
                second.body = e.what();
            }
        });
        first = hugeSumForAVoice(INADDR_LOOPBACK);
        other.join();
        for (const HttpReply* reply : {&first, &second}) {
            EXPECT_EQ(reply->status, 400);
            EXPECT_EQ(reply->body, kTooLong);
        }
        const std::size_t bothKb = statusKb(server->pid(), "VmHWM");
        EXPECT_LT(bothKb, 3u << 19) << "peak resident memory " << bothKb << " kB after two 250 MiB diagrams at once";
        expectServing("the 250 MiB diagrams");
    }
    constexpr std::size_t kGrowthBoundKb = 256u << 10;
    struct Wide {
        std::string what;
        std::string target;
        std::string body;
        int status;
    };
    const std::vector<Wide> cases = {
        {"100,000 saws under a sum, for a voice", "/setAsInstrument", asVoiceInstrument(sumOfSaws(100000, 0)), 400},
        {"the widest sum, every child summed, as a wave table", "/makeWaveTable",
         R"({"nodeDescription":)" + sumOfSaws(4095, 4095) + "}", 200},
        {"the widest sum of saws of 32-frame onsets, two summed", "/setAsInstrument",
         asVoiceInstrument(sumOfSaws(4095, 0, 500)), 200},
        {"the widest sum of saws of 32-frame onsets, every child summed", "/setAsInstrument",
         asVoiceInstrument(sumOfSaws(4095, 4095, 500)), 200},
    };
    for (const Wide& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = statusKb(server->pid(), "VmHWM");
        const HttpReply reply = sendRequest("POST", c.target, c.body, kJson);
        EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 300);
        const std::size_t after = statusKb(server->pid(), "VmHWM");
        ASSERT_GT(before, 0u);
        EXPECT_LT(after - before, kGrowthBoundKb) << "the peak grew from " << before << " kB to " << after << " kB";
        expectServing(c.what);
    }
}

// Diagrams past the node bound on every route that takes one, plugins whose
// probed lists pass theirs, sequences past their steps and steps past their
// notes: refused with the bound named, nothing stored; at the bounds, stored.
TEST_F(HostileInput, DiagramsPluginListsAndSequencesPastTheirBoundsAreRefused) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    const std::string wide = sumOfSaws(4096, 0);
    const std::string deep = chainOfSums(65);
    std::string longNode = R"({"primitive":{"key":"Saw"},"effects":[)";
    while (longNode.size() < (20u << 20)) longNode += R"({"slideableKey":"SlideableGain","values":[1.0]},)";
    longNode += R"({"slideableKey":"SlideableGain","values":[1.0]}]})";
    // The effect plugin's lists: `names` names of `nameBytes` bytes and `defaults` defaults.
    const auto plugin = [](int names, int nameBytes, int defaults) {
        return R"({"code":"function getEffectName(){return 'Lists'} )"
               R"(function listEffectParameterNames(){return Array.from({length:)" +
               std::to_string(names) + R"(},(_, i)=>'p'.repeat()" + std::to_string(nameBytes) +
               R"()+i)} function listEffectDefaultValues(){return Array.from({length:)" + std::to_string(defaults) +
               R"(},()=>0.5)} function listEffectMinValues(){return [0]} function listEffectMaxValues(){return [1]} )"
               R"(function applyParametersToFrame(f,p){return f}"})";
    };
    const auto notes = [](std::size_t count) {
        std::string out = R"({"startTime":0,"children":[)";
        for (std::size_t k = 0; k < count; ++k)
            out.append(k == 0 ? "" : ",").append(R"({"midiNote":60,"durationMs":100})");
        return out + R"(],"restMs":0})";
    };
    const auto sequence = [&](const std::string& id, std::size_t steps, std::size_t firstNotes) {
        std::string out = R"({"sequence":{"name":"S","id":")" + id + R"(","sequence":{"clockTime":0,"steps":[)";
        for (std::size_t k = 0; k < steps; ++k) out.append(k == 0 ? "" : ",").append(notes(k == 0 ? firstNotes : 1));
        return out + "]}}}";
    };
    // The diagram refused on every route that takes one, and as a macro's tree;
    // before anything is stored (no recent for the voice's).
    const auto refusedEverywhere = [](const std::string& what, const std::string& node, const std::string& answer) {
        return std::vector<Row>{
            {what + " for a voice", "/setAsInstrument", asVoiceInstrument(node), 400, answer},
            {what + " as a wave table", "/makeWaveTable", R"({"nodeDescription":)" + node + "}", 400, answer},
            {what + "'s single note", "/singleNoteLife", R"({"nodeDescription":)" + node + "}", 400, answer},
            {what + " for the collection", "/addToCollection",
             R"({"diagram":{"id":"","name":"D","node":)" + node + "}}", 400, answer},
            {what + " as a macro", "/addTreeBuilderMacro", R"({"macro":{"id":"","name":"M","node":)" + node + "}}", 400,
             answer}};
    };
    std::vector<Row> rows = {
        // 20 MiB of effects: past the text of a diagram on the route of samples, past the body elsewhere.
        {"a diagram of 20 MiB for a voice", "/setAsInstrument", asVoiceInstrument(longNode), 400, kTooLong},
        {"a diagram of 20 MiB as a wave table", "/makeWaveTable", R"({"nodeDescription":)" + longNode + "}", 413, ""},
        {"257 parameter names", "/submitPlugin", plugin(257, 1, 1), 400,
         "A plugin's list of parameter names holds at most 256 entries, not 257"},
        {"20,000 parameter names of 1 KB", "/submitPlugin", plugin(20000, 1000, 1), 400,
         "A plugin's list of parameter names holds at most 256 entries, not 20000"},
        {"300 defaults", "/submitPlugin", plugin(1, 1, 300), 400,
         "A plugin's list of defaults holds at most 256 entries, not 300"},
        {"a sequence of 10,001 steps", "/addSequence", sequence("long", 10001, 1), 400,
         "A sequence holds at most 10000 steps, not 10001"},
        {"a sequence whose step has 1,025 notes", "/addSequence", sequence("chord", 2, 1025), 400,
         "A step holds at most 1024 notes, not 1025"},
        // At the bounds: stored.
        {"a diagram of 64 levels for a voice",
         "/setAsInstrument",
         asVoiceInstrument(chainOfSums(64)),
         200,
         kOk,
         {"recents", "voices"}},
        {"a macro of 4,096 nodes",
         "/addTreeBuilderMacro",
         R"({"macro":{"id":"","name":"M","node":)" + sumOfSaws(4095, 0) + "}}",
         200,
         kOk,
         {"tree_builder_macros"}},
        {"256 parameter names", "/submitPlugin", plugin(256, 1, 256), 200, kOk, {"user_effects"}},
        {"a sequence at both bounds", "/addSequence", sequence("full", 10000, 1024), 200, kOk, {"sequences"}},
        // Past them by one edit.
        {"a step more", "/addStep", R"({"sequenceId":"full","Step":)" + notes(1) + "}", 400,
         "A sequence holds at most 10000 steps"},
        {"a note more", "/addStepChild", R"({"sequenceId":"full","stepIndex":0,"note":61,"durationMs":100})", 400,
         "A step holds at most 1024 notes"},
        {"a step of 1,025 notes", "/addStep", R"({"sequenceId":"full","Step":)" + notes(1025) + "}", 400,
         "A step holds at most 1024 notes, not 1025"},
    };
    for (Row& row : refusedEverywhere("a wide diagram", wide, kTooManyNodes)) rows.push_back(std::move(row));
    for (Row& row : refusedEverywhere("a deep diagram", deep, kTooDeep)) rows.push_back(std::move(row));
    run(rows);
    restartAndExpectEveryStoreLoads();
    // Of the diagrams for a voice, only the one within the bounds became a recent.
    using Recents = codec::json::OrderedMap<std::string, model::DiagramDescription>;
    EXPECT_EQ(codec::json::decode<Recents>(testsupport::readFile(storeRoot() / "recents")).size(), 1u);
}

// The random generator's diagrams at its deepest: the largest of a few, over
// 1 MiB of JSON, goes back on every route that takes a diagram, and is kept
// as a macro's tree.
TEST_F(HostileInput, TheGeneratorsDeepestDiagramsAreTakenOnEveryDiagramRoute) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    namespace sic = engine::StandardInstrumentConstruction;
    sic::GeneratorConfiguration configuration;
    configuration.meanDepth = sic::MAX_GENERATED_DEPTH;
    configuration.wobble = 1.0f;  // every node slides: the largest nodes it makes
    configuration.womp = 1.0f;
    std::string node;
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        sic::random::setSeed(seed);
        std::string made = codec::json::encode(
            model::toDescription(sic::generateConfiguredDiagram(configuration, engine::UserBlocks::none())));
        if (made.size() > node.size()) node = std::move(made);
    }
    ASSERT_GT(node.size(), std::size_t{2} << 20);  // twice the limit of the small bodies
    start();
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/makeWaveTable", R"({"nodeDescription":)" + node + "}"},
        {"/singleNoteLife", R"({"nodeDescription":)" + node + "}"},
        {"/addToCollection", R"({"diagram":{"id":"","name":"Deepest","node":)" + node + "}}"},
        {"/setAsInstrument", asVoiceInstrument(node)},
        {"/addTreeBuilderMacro", R"({"macro":{"id":"","name":"Deepest","node":)" + node + "}}"},
    };
    for (const auto& [target, body] : requests) {
        SCOPED_TRACE(target + " of " + std::to_string(body.size()) + " bytes");
        const HttpReply reply = sendRequest("POST", target, body, kJson);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.substr(0, 20), R"({"isSuccessful":true)") << reply.body.substr(0, 300);
    }
    expectServing("the generator's diagrams");
}

// A member stored with more nodes than a request may bring, its cache file
// gone, is placed: rendered again like any member whose cache file is gone.
TEST_F(HostileInput, AStoredMemberPastTheNodeBoundIsRenderedAgainWhenPlaced) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    testsupport::writeFile(
        storeRoot() / "collection",
        R"({"big":{"type":"Standard","id":"big","name":"Big","diagram":)" + sumOfSaws(5000, 0) + "}}");
    start();
    run({{"placing a member of 5,001 nodes",
          "/placeCollectionItem",
          R"({"collectionId":"big","voiceIndex":0})",
          200,
          kOk,
          {"collection", "cache_big", "voices"}}});
    EXPECT_TRUE(fs::exists(storeRoot() / "cache_big"));
    restartAndExpectEveryStoreLoads();
}

}  // namespace
