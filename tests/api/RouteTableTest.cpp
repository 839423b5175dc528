// The whole route table: the 80 routes the server registers, in their order,
// and how each answers on the real executable started on a fresh storage root.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Module.hpp"
#include "api/GeneratedResources.hpp"
#include "platform/http/HttpServer.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/JsonMembers.hpp"
#include "support/StorageTestEnv.hpp"
// Last: <sys/mount.h> defines BLOCK_SIZE.
#include "support/NetworkNamespace.hpp"

namespace {

using testsupport::kServerPort;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Expected of the plain text pages and also of the JSON responses, which answersResponse checks
// against this same value.
constexpr const char* kText = "text/plain; charset=UTF-8";

// Pages, files and uploads: no request type, answers of their own.
struct PageRow {
    // Only labels the failure trace; the position in the list is what gets compared with the
    // server's registrations.
    int number;
    const char* method;
    // Compared as text with the registered pattern and never sent; the request goes to target, as
    // with "/grid/{n}" and "/grid/0".
    const char* pattern;
    // What one request on a fresh root sends and gets back.
    const char* target;
    std::string body;
    int status;
    std::optional<std::string> contentType;  // nullopt: no Content-Type header
    // The complete expected body, compared byte for byte.
    std::string text;
    // Left out, the Location header is not checked at all; only the redirect of row 6 sets it.
    std::optional<std::string> location = std::nullopt;
};

// A missing resource yields a marker text instead of a null dereference, so the row that needs it
// fails in the body comparison. The string is built from pointer and size, which keeps any zero
// bytes in the file.
std::string embedded(std::string_view name) {
    const api::Bytes* file = api::GeneratedResources::file(name);
    return file ? std::string(reinterpret_cast<const char*>(file->data()), file->size()) : "<not embedded>";
}

// A zip archive without entries: the end-of-central-directory record alone.
std::string emptyZip() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

// Order matters twice: the registration test compares it with the server's own order, and the page
// test sends the requests in it. The two uploads come last, so the pages before them are read from
// the untouched root.
std::vector<PageRow> pageRows() {
    return {
        {1, "GET", "/", "/", "", 200, "text/html", embedded("index.html")},
        {2, "GET", "/editPlugin", "/editPlugin", "", 400, kText, "Missing pluginType or pluginId"},
        {3, "GET", "/effect-plugin", "/effect-plugin", "", 200, "text/html", embedded("EffectPlugin.html")},
        {4, "GET", "/transformation-plugin", "/transformation-plugin", "", 200, "text/html",
         embedded("TransformationPlugin.html")},
        {5, "GET", "/test-plugin", "/test-plugin", "", 200, kText, "No plugin stashed yet."},
        {6, "GET", "/grid/{n}", "/grid/0", "", 302, std::nullopt, "", "/grid/0/"},
        {7, "GET", "/grid/{n}/", "/grid/0/", "", 404, kText, "N"},
        {8, "GET", "/grid/{n}/{filename...}", "/grid/0/x.js", "", 404, kText, "Not found"},
        {9, "GET", "/{staticPath...}", "/plugin_api.js", "", 200, "application/javascript", embedded("plugin_api.js")},
        // A valid archive with nothing in it installs nothing and succeeds.
        {10, "POST", "/uploadClient", "/uploadClient", emptyZip(), 200, kText, "Uploaded. Serving at /"},
        // Without a Content-Type there is no boundary to find the file part by.
        {11, "POST", "/updateFirmware", "/updateFirmware", "image", 200, kText,
         "Could not parse file content from raw stream."},
    };
}

// One request route: its request type's route, a minimal valid body and the
// keys of its response, in order. Built rows read no body.
struct RequestRow {
    int number;
    const char* method;
    const char* path;
    // True where the response does not depend on the request: the same keys must come back for a
    // body without a type and for an array. False means both of those are refused.
    bool built;
    std::string body;
    // Compared as a list, so a missing, an extra and a misplaced key each fail the row.
    std::vector<std::string> keys;
};

// The keys of a response that carries no data. Rows that return data spell out their own list,
// usually with the data between these two, but row 76 has no error key at all.
const std::vector<std::string> kEnvelope{"isSuccessful", "error"};

// Writes a JSON array of count zeros: zeros(3) gives [0.0,0.0,0.0] and zeros(0) gives []. The
// comma goes before each element but the first, so none trails.
std::string zeros(int count) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) list += i ? ",0.0" : "0.0";
    return list + "]";
}

// Three empty lists, pasted into row 42 for both neverUse and alwaysUse.
const std::string kDiagrams = R"({"transformations":[],"primitives":[],"effects":[]})";

// Bodies are valid but change little: unknown ids, voice 7, the microphone
// without a device, a swap loop that waits an hour before its second swap.
std::vector<RequestRow> requestRows() {
    // The rows go to one running server in this order, so what one row starts is still there for
    // the next: the swap loop of row 15 runs until row 16 stops it. A new row has to keep the
    // registration order and should not upset the rows after it.
    return {
        {12, "POST", "/insertLog", false, R"({"message":"route table"})", kEnvelope},
        {13, "POST", "/midiNoteOn", false, R"({"note":60})", kEnvelope},
        {14, "POST", "/midiNoteOff", false, R"({"note":60})", kEnvelope},
        {15, "POST", "/swapInstrument", false, R"({"intervalDurationSeconds":3600})", kEnvelope},
        {16, "POST", "/stopSwap", false, R"({"stop":true})", kEnvelope},
        {17, "POST", "/recordingControl", false, R"({"start":false,"voiceIndex":7,"sequenceId":"none"})", kEnvelope},
        {18, "POST", "/playSequence", false, R"({"sequenceId":"none","voiceIndex":7})", kEnvelope},
        {19, "POST", "/addSequence", false,
         R"({"sequence":{"name":"Route table","id":"route-table","sequence":{"clockTime":0,"steps":[]}}})", kEnvelope},
        {20, "POST", "/addToCollection", false,
         R"({"diagram":{"id":"","name":"Route table","node":{"primitive":{"key":"Sine"}}}})", kEnvelope},
        {21, "POST", "/setAsInstrument", false,
         R"({"id":null,"instrumentType":"STANDARD","concreteInstrumentSpec":null,"voiceIndex":7})", kEnvelope},
        {22, "POST", "/placeCollectionItem", false, R"({"collectionId":"none","voiceIndex":7})", kEnvelope},
        {23, "POST", "/addStepChild", false, R"({"sequenceId":"none","stepIndex":0,"note":60,"durationMs":100})",
         kEnvelope},
        {24, "POST", "/replaceStepChild", false,
         R"({"sequenceId":"none","stepIndex":0,"childIndex":0,"note":60,"durationMs":100})", kEnvelope},
        {25, "POST", "/deleteStepChild", false, R"({"sequenceId":"none","stepIndex":0,"childIndex":0})", kEnvelope},
        {26, "POST", "/addStep", false, R"({"sequenceId":"none","Step":{"startTime":0,"children":[],"restMs":0}})",
         kEnvelope},
        {27, "POST", "/setRest", false, R"({"sequenceId":"none","stepIndex":0,"ms":0})", kEnvelope},
        {28, "POST", "/playStepOneShot", false, R"({"sequenceId":"none","stepIndex":0,"voiceIndex":7})", kEnvelope},
        {29, "GET", "/sendMicSampleToCollection", true, "", kEnvelope},
        {30, "POST", "/startSamplingFromMic", true, "", kEnvelope},
        {31, "GET", "/captureSampleSustainStart", true, "", kEnvelope},
        {32, "GET", "/captureSampleSustainEnd", true, "", kEnvelope},
        {33, "GET", "/stopSamplingFromMic", true, "", kEnvelope},
        {34, "POST", "/makePrimitiveFromMic", false, R"({"name":"Route table mic","micSample":)" + zeros(42) + "}",
         kEnvelope},
        {35, "POST", "/makePrimitiveFromAmplitudeGraph", false,
         R"({"name":"Route table graph","amplitudeGraph":[{"first":0.0,"second":0.5}]})", kEnvelope},
        {36, "POST", "/makePrimitiveFromSpectralEnvelope", false,
         R"({"name":"Route table envelope","spectralEnvelope":[{"first":0.0,"second":1.0}],"cutoffFrequency":1})",
         kEnvelope},
        {37, "POST", "/submitPlugin", false, R"({"code":"function getEffectName() { return 'Route table'; }"})",
         kEnvelope},
        {38, "POST", "/submitTransformationPlugin", false,
         R"({"code":"function getTransformationName() { return 'Route table'; }"})", kEnvelope},
        {39,
         "POST",
         "/makeWaveTable",
         false,
         R"({"nodeDescription":{"primitive":{"key":"Sine"}}})",
         {"isSuccessful", "waveTable", "error"}},
        {40, "POST", "/singleNoteLife", false, "{}", kEnvelope},
        {41, "POST", "/stopPlayback", false, R"({"voiceIndex":7})", kEnvelope},
        {42, "POST", "/setGeneratorConfig", false,
         R"({"configuration":{"voiceIndex":0,"meanDepth":4,"wobble":0.5,"womp":0.5,"attackMin":10.0,)"
         R"("attackMax":500.0,"decayMin":10.0,"decayMax":500.0,"sustainMin":0.0,"sustainMax":1.0,)"
         R"("releaseMin":10.0,"releaseMax":2000.0,"neverUse":)" +
             kDiagrams + R"(,"alwaysUse":)" + kDiagrams + "}}",
         kEnvelope},
        {43, "GET", "/serverTree", true, "", {"isSuccessful", "serverTree", "error"}},
        {44, "GET", "/createSequence", true, "", {"isSuccessful", "sequenceId", "error"}},
        {45, "POST", "/setControlMapping", false, R"({"config":{}})", kEnvelope},
        {46, "POST", "/subscribeToPeerHost", false, "{}", kEnvelope},
        {47, "POST", "/startInputLearn", false, "{}", kEnvelope},
        {48, "POST", "/stopInputLearn", false, "{}", kEnvelope},
        {49, "POST", "/setKeyboardAsMidi", false, R"({"enabled":false})", kEnvelope},
        {50, "POST", "/addSamplerFromSample", false,
         R"({"samples":[0.0,0.5,0.0,-0.5],"name":"Route table","sustainStartSec":0.0,"sustainEndSec":null,)"
         R"("sampleRate":48000})",
         kEnvelope},
        {51, "POST", "/mixerRecordingControl", false, R"({"start":false,"stereo":true})", kEnvelope},
        {52, "POST", "/convertMixerRecordingToSample", false, R"({"voiceIndex":7,"sustainStart":0,"sustainEnd":null})",
         kEnvelope},
        {53, "GET", "/finalizeMixerRecordingAsMix", true, "", {"isSuccessful", "mixId", "error"}},
        {54, "POST", "/sendMixToMixVoice", false, R"({"mixId":null,"concreteMixSpec":null,"slotIndex":0})", kEnvelope},
        {55, "POST", "/controlPlayOfMix", false, R"({"slotIndex":0,"start":false})", kEnvelope},
        {56, "POST", "/finalizeMixerRecordingAsSample", false,
         R"({"name":"Route table","sustainStart":0,"sustainEnd":null})", kEnvelope},
        {57, "POST", "/addOneShotInstrumentFromMap", false,
         R"({"sampleMap":{"60":[0.0,0.5]},"sampleRates":[48000],"name":"Route table"})", kEnvelope},
        {58,
         "POST",
         "/fetchInstrumentAtVoice",
         false,
         R"({"voiceIndex":7})",
         {"isSuccessful", "concreteInstrumentSpec", "error"}},
        {59, "POST", "/toggleMute", false, R"({"voiceIndex":7})", kEnvelope},
        {60, "POST", "/toggleGateLock", false, R"({"voiceIndex":7})", kEnvelope},
        {61, "POST", "/voiceEffect", false, R"({"voiceIndex":7,"flange":null})", kEnvelope},
        {62, "POST", "/voicePan", false, R"({"voiceIndex":7,"pan":0.0})", kEnvelope},
        {63, "POST", "/voiceGain", false, R"({"voiceIndex":7,"gain":1.0})", kEnvelope},
        {64, "POST", "/setAdjustDynamically", false, R"({"on":true})", kEnvelope},
        {65, "POST", "/setSIMDOptimization", false, R"({"on":true})", kEnvelope},
        {66, "POST", "/setPolyphonyCutoff", false, R"({"value":16})", kEnvelope},
        {67, "POST", "/addTreeBuilderMacro", false, R"({"macro":{"id":"","name":"Route table","node":{}}})", kEnvelope},
        {68, "POST", "/playSequenceOnVoiceFromStep", false, R"({"sequenceId":"none","voiceIndex":7,"stepIndex":0})",
         kEnvelope},
        {69, "GET", "/startInputLearn", true, "", kEnvelope},
        {70, "GET", "/stopInputLearn", true, "", kEnvelope},
        {71, "POST", "/deleteCollectionItem", false, R"({"id":"none"})", kEnvelope},
        {72, "POST", "/deleteSequence", false, R"({"id":"none"})", kEnvelope},
        {73, "POST", "/deleteMix", false, R"({"id":"none"})", kEnvelope},
        {74,
         "POST",
         "/getInstrumentAmplitude",
         false,
         R"({"cacheId":"none","instrumentType":"SAMPLER"})",
         {"isSuccessful", "amplitudes", "sampleCount", "error"}},
        {75,
         "POST",
         "/getMixAmplitudes",
         false,
         R"({"id":"none"})",
         {"isSuccessful", "amplitudes", "lengthInFrames", "error"}},
        {76,
         "POST",
         "/getMixPlaybackPosition",
         false,
         R"({"slotIndex":0})",
         {"isSuccessful", "positionFrames", "active"}},
        {77, "POST", "/trimInstrument", false,
         R"({"cacheId":"none","instrumentType":"SAMPLER","trimStart":0,"trimEnd":1})", kEnvelope},
        {78, "POST", "/playPreview", false, R"({"cacheId":"none","instrumentType":"SAMPLER"})", kEnvelope},
        {79, "POST", "/stopPreview", false, "{}", kEnvelope},
        {80, "POST", "/remapOneShotNote", false, R"({"cacheId":"none","fromNote":60,"toNote":61})", kEnvelope},
    };
}

// Both sides of the registration test and the failure traces use this one spelling, such as "GET
// /grid/{n}", so the comparison is plain text against plain text.
std::string describe(std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path);
}

// A route registered with another method becomes OTHER, which no table row contains, so it shows
// up as a differing line rather than being dropped.
std::string methodName(platform::http::Method method) {
    switch (method) {
        case platform::http::Method::GET: return "GET";
        case platform::http::Method::POST: return "POST";
        default: return "OTHER";
    }
}

// Joins the two tables into one text, page rows first, and compares it with the text made from the
// server's registrations. Here the engine runs inside the test process, because the registrations
// are read from the server object itself.
TEST(RouteTable, TheServerRegistersTheEightyRoutesInTableOrder) {
    // One line per route, so that a failure shows the lines that differ.
    std::string table;
    std::size_t rows = 0;
    // The comma operator joins the append and the count into one statement, so both belong to the
    // loop without braces.
    for (const auto& row : pageRows()) table += describe(row.method, row.pattern) + "\n", ++rows;
    for (const auto& row : requestRows()) table += describe(row.method, row.path) + "\n", ++rows;
    // 11 page rows and 69 request rows. Fatal, so that a row lost from the tables is reported
    // before an engine is started.
    ASSERT_EQ(rows, 80u);

    // Declared before the engine and therefore destroyed after it, so the storage outlives the
    // engine that works in it.
    testsupport::TempStorage storage;
    Engine engine{storage.root().string(), "127.0.0.1", 0};
    engine.start();
    std::string registered;
    for (const auto& r : engine.server().registrations())
        registered += describe(methodName(r.method), r.pattern) + "\n";
    // Order counts as well as content: two routes registered in swapped places fail, though the
    // set of routes is the same.
    EXPECT_EQ(registered, table);
}

// The real executable on a fresh storage root, without any audio device, on
// port 8080 of a network of its own: never the machine's, nor another run's.
// Each case starts with RUN_IN_PRIVATE_NAMESPACE(); outside, only its re-run
// is started.
class RouteTableServer : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the server first, then its directory, and the lock
    // last. Reordering these declarations would change that.
    std::optional<testsupport::PortLock> lock;
    testsupport::TempDir tmp;
    // Stays empty outside the private namespace and when SetUp fails early, which is why TearDown
    // tests it.
    std::optional<testsupport::RunningServer> server;

    // Runs before the test body, and so before the body's RUN_IN_PRIVATE_NAMESPACE(). In the outer
    // process it returns at once, taking no lock and starting no server; in the re-run it does the
    // full setup.
    void SetUp() override {
        if (!testsupport::inPrivateNamespace()) return;
        // A new network namespace starts with its loopback interface down, so this has to come
        // before the server is started and polled. A failure ends SetUp, and the test body is then
        // skipped.
        ASSERT_TRUE(testsupport::bringUpLoopback());
        lock.emplace();
        // The storage root, HOME and both output files all lie in tmp. EnvOverrides is named
        // explicitly because emplace forwards its arguments and cannot deduce a type from a bare
        // braced list.
        server.emplace(tmp.str(), tmp.path() / "out.txt",
                       testsupport::EnvOverrides{{"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()},
                                                 {"JACK_DEFAULT_SERVER", "vantro-test-none"},
                                                 {"JACK_NO_START_SERVER", "1"},
                                                 {"HOME", tmp.str()}},
                       tmp.path() / "err.txt");
        // Returns only once the server answers or the wait has failed, so the tests can send their
        // first request without retrying. On failure the server's output is added to the message.
        ASSERT_TRUE(server->waitUntilServing()) << testsupport::readFile(tmp.path() / "out.txt");
    }
    void TearDown() override {
        // gtest calls TearDown even after a fatal failure in SetUp, and the outer process gets
        // here with no server.
        if (server) server->terminate();
    }

    // With headers left out no Content-Type is passed along, which the request test relies on for
    // its untyped requests.
    static testsupport::HttpReply send(const std::string& method, const std::string& target, const std::string& body,
                                       const Headers& headers = {}) {
        return testsupport::httpRequest(kServerPort, method, target, body, headers);
    }
};

TEST_F(RouteTableServer, PageAndUploadRowsAnswerAsOnAFreshRoot) {
    RUN_IN_PRIVATE_NAMESPACE();
    for (const auto& row : pageRows()) {
        SCOPED_TRACE("row " + std::to_string(row.number) + ": " + describe(row.method, row.target));
        const auto reply = send(row.method, row.target, row.body);
        EXPECT_EQ(reply.status, row.status);
        // nullopt is compared as an empty string, so a row without a type passes when header()
        // yields an empty string.
        EXPECT_EQ(reply.header("Content-Type"), row.contentType.value_or(""));
        // EXPECT_TRUE on the comparison instead of EXPECT_EQ keeps a mismatch from printing two
        // whole pages; the first 200 bytes of the reply are shown.
        EXPECT_TRUE(reply.body == row.text) << reply.body.substr(0, 200);
        if (row.location) {
            EXPECT_EQ(reply.header("Location"), *row.location);
        }
    }
}

// Sends each row three requests: its valid body as JSON, the same body without a type, and an
// empty array as JSON. Rows whose path has no GET route get a fourth, a plain GET.
TEST_F(RouteTableServer, EveryRequestRowAnswersItsResponseAndRefusesWhatDoesNotDecode) {
    RUN_IN_PRIVATE_NAMESPACE();
    // Kept in a variable because the GET check further down searches the whole list again for each
    // row.
    const auto rows = requestRows();
    const Headers json{{"Content-Type", "application/json"}};
    // The fatal check for an opening brace keeps jsonKeys from being given text that is no object.
    // Inside a lambda it leaves only the lambda, so the remaining requests of the row are still
    // sent.
    const auto answersResponse = [](const testsupport::HttpReply& reply, const RequestRow& row) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), kText);
        ASSERT_TRUE(reply.body.starts_with('{')) << reply.body;
        EXPECT_EQ(testsupport::jsonKeys(reply.body), row.keys) << reply.body.substr(0, 200);
    };
    // A refusal is told by its status alone: no JSON envelope and no message comes with it.
    const auto answersEmpty = [](const testsupport::HttpReply& reply, int status) {
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.body, "");
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("row " + std::to_string(row.number) + ": " + describe(row.method, row.path));
        answersResponse(send(row.method, row.path, row.body, json), row);

        // A built row reads no body, so neither a missing type nor a body
        // that is no object matters to it.
        const auto untyped = send(row.method, row.path, row.body);
        // Sent for built rows too, which therefore carry out their action three times;
        // /createSequence, for example, has to succeed on each call.
        const auto array = send(row.method, row.path, "[]", json);
        if (row.built) {
            answersResponse(untyped, row);
            answersResponse(array, row);
        } else {
            // The body is the valid one that was just accepted, so the missing Content-Type alone
            // causes this 500.
            answersEmpty(untyped, 500);
            // Here the type is right and the JSON is well formed, but an array is not the object a
            // request decodes from, hence 400 and not 500.
            answersEmpty(array, 400);
        }

        // A GET of a path no GET row has is a request for a client file.
        const bool hasGet = std::any_of(rows.begin(), rows.end(), [&](const RequestRow& other) {
            // Wrapped in string_view because path and method are const char*, and comparing those
            // directly would compare addresses instead of text.
            return other.path == std::string_view(row.path) && std::string_view(other.method) == "GET";
        });
        // Skips the GET rows, which match themselves, and POST rows that share a path with one:
        // POST /startInputLearn is row 47 and GET /startInputLearn is row 69, so a GET there
        // reaches a real route.
        if (!hasGet) {
            const auto reply = send("GET", row.path, "");
            EXPECT_EQ(reply.status, 404);
            // Adding 1 to the pointer drops the leading slash: "/insertLog" is expected back as
            // "Not found: insertLog".
            EXPECT_EQ(reply.body, "Not found: " + std::string(row.path + 1));
        }
    }
}

}  // namespace
