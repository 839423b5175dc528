// Hostile connections against the real executable: large and held-back
// bodies, stalled readers of large answers, crowds of idle connections, a
// state tree too large for a frame, and clients that read nothing at a stop.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "HostileInputSupport.hpp"
#include "support/BuildPaths.hpp"
#include "support/ChildProcess.hpp"

namespace {

using namespace hostileinput;

// 200 MiB of small numbers, streamed: a route that takes small bodies refuses
// it from its header; one that takes samples reads it, finds far more samples
// than a table holds and refuses it, with the process staying under 1 GiB
// resident (the body, its numbers as floats, and the rest of the process).
TEST_F(HostileInput, A200MiBBodyIsAnsweredWithinAStatedMemoryBound) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    constexpr std::size_t kBody = 200u << 20;
    constexpr std::size_t kBoundKb = 1u << 20;  // 1 GiB
    const std::string head = R"({"samples":[)";
    const std::string tail = R"(0],"name":"Big","sustainStartSec":0.0,"sustainEndSec":null,"sampleRate":48000})";
    const std::size_t numbers = (kBody - head.size() - tail.size()) / 2;
    ASSERT_EQ(head.size() + 2 * numbers + tail.size(), kBody);
    const auto body = [&](std::string& piece, std::size_t offset) {
        piece.clear();
        if (offset == 0) piece = head;
        const std::size_t end = head.size() + 2 * numbers;
        if (offset < end) {
            std::size_t count = std::min<std::size_t>((end - std::max(offset, head.size())) / 2, 1u << 19);
            piece.reserve(piece.size() + 2 * count);
            for (; count > 0; --count) piece += "0,";
        }
        if (offset + piece.size() == end) piece += tail;
    };
    const Files before = files();

    const HttpReply small = streamedPost("/midiNoteOn", kBody, body);
    EXPECT_EQ(small.status, 413);
    EXPECT_EQ(small.body, "");
    expectServing("the body sent to a route of small bodies");

    const HttpReply large = streamedPost("/addSamplerFromSample", kBody, body);
    EXPECT_EQ(large.status, 500);
    EXPECT_EQ(large.body, "");
    expectServing("the body sent to a route of samples");
    const std::size_t peakKb = statusKb(server->pid(), "VmHWM");
    EXPECT_GT(peakKb, 0u);
    EXPECT_LT(peakKb, kBoundKb) << "peak resident memory " << peakKb << " kB";
    EXPECT_NE(testsupport::readFile(errors(runs))
                  .find("/addSamplerFromSample: A sample table holds at most 16777216 samples, not " +
                        std::to_string(numbers + 1)),
              std::string::npos);
    stop();
    expectOnly(before, {}, "the 200 MiB bodies");
    restartAndExpectEveryStoreLoads();
}

// Bodies whose end cannot be known, and GET and HEAD requests that pages of
// other sites can make a browser send without Origin: refused from the
// header block, nothing runs, nothing is stored.
TEST_F(HostileInput, BodiesOfUnknownLengthAndRequestsOfOtherSitesAreRefused) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    std::vector<Row> rows;
    for (const std::string coding : {"gzip", "chunked, gzip", "identity"})
        rows.push_back({"a body under " + coding,
                        "/addSequence",
                        R"({"sequence":{"name":"Coded","id":"coded","sequence":{"clockTime":0,"steps":[]}}})",
                        400,
                        "",
                        {},
                        {{"Content-Type", "application/json"}, {"Transfer-Encoding", coding}}});
    const Headers crossSite{{"Sec-Fetch-Site", "cross-site"}};
    // What a page on another port of this machine sends for an image with referrerpolicy=no-referrer.
    const Headers sameSite{{"Sec-Fetch-Site", "same-site"}};
    const Headers otherReferer{{"Referer", "http://evil.example/page.html"}};
    const Headers otherPort{{"Referer", "http://127.0.0.1:9090/"}};
    for (const std::string target : {"/createSequence", "/startInputLearn", "/captureSampleSustainStart"}) {
        rows.push_back({"GET " + target + " from another site", target, "", 403, "", {}, crossSite, "GET"});
        rows.push_back({"HEAD " + target + " from another site", target, "", 403, "", {}, crossSite, "HEAD"});
        rows.push_back(
            {"GET " + target + " from another port, without Referer", target, "", 403, "", {}, sameSite, "GET"});
        rows.push_back({"GET " + target + " from a page elsewhere", target, "", 403, "", {}, otherReferer, "GET"});
        rows.push_back({"GET " + target + " from a page on another port", target, "", 403, "", {}, otherPort, "GET"});
    }
    rows.push_back({"a note from another site",
                    "/midiNoteOn",
                    R"({"note":60})",
                    403,
                    "",
                    {},
                    {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}});
    run(rows);
    restartAndExpectEveryStoreLoads();
}

// 400 readers of the largest script of the client that never read, with
// small receive windows, and stalled readers of the largest answers the
// wave table preview gives: the server stays within a stated resident
// memory, refusing the previews that would pass its bound with 503, while
// the script, sent from the executable's own copy, goes to every reader,
// and a normal client is served all along.
TEST_F(HostileInput, StalledReadersOfLargeAnswersHoldABoundedAmountOfMemory) {
    // Its bound is on resident memory, and a sanitizer's pace keeps the
    // largest answers past the readers' patience.
    SKIP_WHERE_RESIDENT_MEMORY_IS_NOT_OURS();
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    constexpr int kScriptReaders = 400;
    constexpr std::size_t kBoundKb = 640u << 10;  // the 256 MiB of unsent answers and the rest of the process
    const std::string script = "/monaco/vs/language/typescript/tsWorker.js";
    const std::string scriptRequest = "GET " + script + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
    // An envelope of 40,000 ms stages: some 350 MB of JSON.
    const std::string longEnvelope =
        R"({"nodeDescription":{"primitive":{"key":"Saw"},"effects":[{"slideableKey":"SlideableGain","values":[1.0],)"
        R"("slidesKey":"Envelope","targetValues":[0.0],)"
        R"("envelope":{"attack":40000,"decay":40000,"sustain":0.5,"release":40000}}]}})";
    // And of 2,000 ms stages: some 18 MB, which fits.
    std::string shortEnvelope = longEnvelope;
    for (std::size_t at; (at = shortEnvelope.find("40000")) != std::string::npos;) shortEnvelope.replace(at, 5, "2000");
    const auto post = [](const std::string& body) {
        return "POST /makeWaveTable HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };

    std::vector<std::unique_ptr<testsupport::StalledHttpReader>> readers;
    std::map<std::string, std::map<int, int>> statuses;  // by what was asked for
    // A long preview renders for some seconds on a quiet machine and for
    // minutes beside busy processes: patience for that. A short one, well
    // under a second, is given 20 s.
    const auto stall = [&](const std::string& what, const std::string& request) {
        readers.push_back(std::make_unique<testsupport::StalledHttpReader>(kServerPort, request));
        ++statuses[what][readers.back()->status(what == "long" ? 600s : 20s)];
    };
    for (int i = 0; i < 3; ++i) stall("short", post(shortEnvelope));
    for (int i = 0; i < 3; ++i) stall("long", post(longEnvelope));
    for (int i = 0; i < kScriptReaders; ++i) {
        stall("script", scriptRequest);
        if (i % 100 == 0) expectServing("stalled readers of the script");
    }
    for (int i = 0; i < 3; ++i) stall("long", post(longEnvelope));
    expectServing("every stalled reader");
    const std::size_t rssKb = statusKb(server->pid(), "VmRSS");
    EXPECT_GT(rssKb, 0u);
    EXPECT_LT(rssKb, kBoundKb) << "resident memory " << rssKb << " kB";
    // The short previews and every script went. A long preview, larger than one connection's
    // share, is refused while another large answer waits; one may go once the short ones'
    // readers have been closed for taking nothing, and then holds the others off in turn.
    EXPECT_EQ(statuses["short"][200], 3);
    EXPECT_EQ(statuses["script"][200], kScriptReaders);
    EXPECT_GE(statuses["long"][503], 1);
    EXPECT_EQ(statuses["long"][200] + statuses["long"][503], 6);
    EXPECT_NE(testsupport::readFile(errors(runs)).find("goes only as the one large answer at a time"),
              std::string::npos);
    readers.clear();
    expectServing("the readers left");
    restartAndExpectEveryStoreLoads();
}

// The attack on the answers' bound: one stalled reader of a 350 MB preview.
// It counts as one connection's share, so a second client's preview of 18 MB
// still goes, and the page's own files go whatever waits: they are sent from
// the executable's copy of the client and count against nothing.
TEST_F(HostileInput, ThePagesOwnFilesGoWhileAStalledReaderHoldsALargeAnswer) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    const std::string longEnvelope =
        R"({"nodeDescription":{"primitive":{"key":"Saw"},"effects":[{"slideableKey":"SlideableGain","values":[1.0],)"
        R"("slidesKey":"Envelope","targetValues":[0.0],)"
        R"("envelope":{"attack":40000,"decay":40000,"sustain":0.5,"release":40000}}]}})";
    std::string shortEnvelope = longEnvelope;
    for (std::size_t at; (at = shortEnvelope.find("40000")) != std::string::npos;) shortEnvelope.replace(at, 5, "2000");
    testsupport::StalledHttpReader stalled(
        kServerPort,
        "POST /makeWaveTable HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
            std::to_string(longEnvelope.size()) + "\r\n\r\n" + longEnvelope);
    // Renders run below the I/O threads' priority: beside a busy machine's other work, and
    // under a sanitizer, this 350 MB render alone can take minutes. Slow is not refused.
    ASSERT_EQ(stalled.status(600s), 200);

    const fs::path client = storeRoot() / "vantro_client";
    for (const std::string file :
         {"app.js", "plugin-editor.js", "monaco/vs/loader.js", "monaco/vs/editor/editor.main.js", "index.html"}) {
        SCOPED_TRACE(file);
        const HttpReply reply = sendRequest("GET", file == "index.html" ? "/" : "/" + file, "", {});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.size(), fs::file_size(client / file));
    }
    const HttpReply preview = sendRequest("POST", "/makeWaveTable", shortEnvelope, kJson);
    EXPECT_EQ(preview.status, 200) << preview.body.substr(0, 300);
    EXPECT_GT(preview.body.size(), 1u << 20);
    expectServing("a stalled reader of a large answer");
}

// Eight bodies of 200 MB to the route that takes samples, each to be sent
// but for its last two bytes and then held: the first is taken in, the
// others are refused before they are read (one address's share of the bodies
// in flight), so the peak resident memory grows by one body, not eight. The
// one held is cut once it brings too little for too long, and a body that
// comes at the rate of a normal upload is taken again.
TEST_F(HostileInput, BodiesHeldBackShareABoundAndAreCut) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    start();
    constexpr std::size_t kBody = 200'000'000;
    constexpr std::size_t kBodiesBoundKb = 512u << 10;  // the bodies in flight over all addresses
    const std::string head =
        "POST /addSamplerFromSample HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
        "Content-Type: application/json\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(kBody) + "\r\n\r\n";
    const std::size_t peakBeforeKb = statusKb(server->pid(), "VmHWM");
    const std::string piece(1u << 20, ' ');
    std::vector<std::unique_ptr<testsupport::RawHttpClient>> held;
    std::map<int, int> statuses;
    std::string refusal;
    for (int i = 0; i < 8; ++i) {
        auto client = std::make_unique<testsupport::RawHttpClient>(kServerPort);
        ASSERT_TRUE(client->send(head));
        const std::string answer = client->answer();
        const int status = testsupport::RawHttpClient::statusOf(answer);
        ++statuses[status];
        if (status != 100) {
            refusal = answer;
            continue;
        }
        for (std::size_t sent = 0; sent + 2 < kBody; sent += piece.size())
            ASSERT_TRUE(client->send(std::string_view(piece).substr(0, std::min(piece.size(), kBody - 2 - sent))));
        held.push_back(std::move(client));
    }
    EXPECT_EQ(statuses[100], 1);
    EXPECT_EQ(statuses[503], 7);
    EXPECT_NE(refusal.find("Retry-After: 5"), std::string::npos) << refusal.substr(0, 600);
    EXPECT_NE(refusal.find("one address's share"), std::string::npos) << refusal.substr(0, 600);
    const std::size_t peakKb = statusKb(server->pid(), "VmHWM");
    EXPECT_LT(peakKb - peakBeforeKb, kBodiesBoundKb)
        << "peak resident memory grew by " << peakKb - peakBeforeKb << " kB";
    expectServing("a body held back");

    // Nothing more comes: it is answered 408 once its window passes without 16 KiB, and cut
    // (a minute is patience).
    ASSERT_EQ(held.size(), 1u);
    const std::string cut = held.front()->answer(60s);
    EXPECT_EQ(testsupport::RawHttpClient::statusOf(cut), 408) << cut.substr(0, 600);
    EXPECT_NE(cut.find("at least 16384 bytes in every 10000 ms"), std::string::npos) << cut.substr(0, 600);
    EXPECT_TRUE(held.front()->ended(60s));
    EXPECT_NE(testsupport::readFile(errors(runs)).find("answered 408 and cut"), std::string::npos);
    held.clear();
    testsupport::RawHttpClient next(kServerPort);
    ASSERT_TRUE(next.send(head));
    EXPECT_EQ(testsupport::RawHttpClient::statusOf(next.answer()), 100);
}

// A crowd of 5,000 idle connections against a server started with a soft
// descriptor limit of 1,024: a probe on loopback is answered and a store
// change made meanwhile is saved. With the hard limit at 1,024 as well, the
// connections that have waited longest make room for new ones.
TEST_F(HostileInput, ACrowdOfIdleConnectionsLocksNobodyOut) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    constexpr int kCrowd = 5000;
    // This process holds the crowd: its own soft limit goes up to the hard one.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_max, rlim_t{kCrowd + 100}) << "the hard descriptor limit is too low for the crowd";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    const std::string limitPrefix = "--nofile=1024:";
    for (const std::string& hard : {std::string(), std::string("1024")}) {
        SCOPED_TRACE("hard limit " + (hard.empty() ? std::to_string(own.rlim_max) : hard));
        // prlimit sets the limits in the child, then runs the server in its place.
        testsupport::ChildProcess child(
            {"prlimit", limitPrefix + hard, testsupport::serverExecutable().string()},
            testsupport::ChildOptions{{{"XDG_DATA_HOME", data().string()},
                                       {"ALSA_CONFIG_PATH", testsupport::alsaNoDeviceConfig().string()},
                                       {"JACK_DEFAULT_SERVER", "vantro-test-none"},
                                       {"JACK_NO_START_SERVER", "1"},
                                       {"HOME", (tmp.path() / "home").string()}},
                                      output(++runs),
                                      errors(runs)});
        ASSERT_TRUE(child.waitUntilServing()) << printed(runs);

        std::vector<int> crowd;
        crowd.reserve(kCrowd);
        for (int i = 0; i < kCrowd; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(kServerPort);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_GE(fd, 0);
            crowd.push_back(fd);
            ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << i;
        }
        const std::string id = "crowd-" + std::to_string(runs);
        try {
            EXPECT_EQ(testsupport::httpRequest(kServerPort, "GET", "/serverTree").status, 200);
            EXPECT_EQ(testsupport::postJson(
                          kServerPort, "/addSequence",
                          R"({"sequence":{"name":"Crowd","id":")" + id + R"(","sequence":{"clockTime":0,"steps":[]}}})")
                          .body,
                      kOk);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no answer amid the crowd: " << e.what();
        }
        // Saved after its delay, with the crowd still there.
        const fs::path sequences = storeRoot() / "sequences";
        for (int i = 0; i < 600 && testsupport::readFile(sequences).find(id) == std::string::npos; ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_NE(testsupport::readFile(sequences).find(id), std::string::npos) << printed(runs).substr(0, 3000);
        EXPECT_EQ(printed(runs).find("Too many open files"), std::string::npos) << printed(runs).substr(0, 3000);
        for (const int fd : crowd) ::close(fd);
        EXPECT_EQ(child.terminate() & 0x7f, 0) << "ended by a signal";
    }
}

// A stored tree over 64 MiB (70 sequences of 1 MiB, as stored files before
// the start): every fresh "/ws" client gets it whole as its first frame, also
// after a restart, and a mute is answered while the tree is going out to a
// client that has stopped reading.
TEST_F(HostileInput, AStateTreeOver64MiBIsEveryClientsFirstFrameAndHoldsNoRequestUp) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    constexpr int kSequences = 70;
    constexpr std::size_t kSequenceBytes = 1u << 20;
    constexpr std::size_t kFrameLimit = 256u << 20;
    // Liveness only: a first frame takes some seconds on a quiet machine, and
    // minutes beside busy processes.
    constexpr auto kPatience = std::chrono::minutes(10);
    {
        const std::string step = R"({"startTime":0,"children":[{"midiNote":60,"durationMs":100}],"restMs":0})";
        std::string steps;
        while (steps.size() < kSequenceBytes) steps += (steps.empty() ? "" : ",") + step;
        std::ofstream out(storeRoot() / "sequences", std::ios::binary);
        out << '{';
        for (int k = 0; k < kSequences; ++k) {
            const std::string id = "big-" + std::to_string(k);
            out << (k ? "," : "") << '"' << id << R"(":{"name":"Big )" << k << R"(","id":")" << id
                << R"(","sequence":{"clockTime":0,"steps":[)" << steps << "]}}";
        }
        out << '}';
    }
    const auto expectWholeTreeFirst = [&](const std::string& after) {
        testsupport::ChannelReader client(kServerPort, "/ws", kFrameLimit);
        ASSERT_TRUE(testsupport::waitUntil([&] { return client.frameCount() == 1; }, kPatience)) << after;
        const std::string first = client.lastFrame();
        EXPECT_GT(first.size(), std::size_t{kSequences} << 20) << after;
        EXPECT_TRUE(first.starts_with(R"({"collection":)")) << after;
        EXPECT_NE(first.find(R"("big-69":{"name":"Big 69")"), std::string::npos) << after;
        EXPECT_TRUE(first.ends_with("]}")) << after;
    };
    start();
    expectWholeTreeFirst("the start");

    // The stalled client's tree stays in flight while the mutes are answered,
    // and the one that reads gets their tree.
    testsupport::StalledWebSocketClient stalled(kServerPort, "/ws");
    testsupport::ChannelReader reader(kServerPort, "/ws", kFrameLimit);
    ASSERT_TRUE(testsupport::waitUntil([&] { return reader.frameCount() >= 1; }, kPatience));
    for (const std::string voice : {"3", "4"}) {
        const auto reply = testsupport::postJson(kServerPort, "/toggleMute", R"({"voiceIndex":)" + voice + "}");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, kOk);
    }
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return reader.lastFrameHas(R"("voiceIndex":3,"voiceState":"ACTIVE")") &&
                   reader.lastFrameHas(R"("voiceIndex":4,"voiceState":"ACTIVE")");
        },
        kPatience));
    expectServing("the mutes");
    stalled.kill();

    restartAndExpectEveryStoreLoads();
    expectWholeTreeFirst("the restart");
}

// A stored tree of 6.4 MB (40 sequences of 40 steps of 128 notes, as a
// stored file before the start), larger than what the kernel takes of a
// write: a "/ws" client that reads nothing of its first frame, and a reader
// of the tree over HTTP that takes nothing either, hold no stop. A SIGTERM
// ends the process with status 0, and the change waiting for its save is
// written. Only that it ends is checked, with a generous wait.
TEST_F(HostileInput, ClientsThatReadNothingHoldNoStop) {
    // Port 8080 of a network namespace of its own: no waiting for the other servers' tests.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback()) << "the namespace's loopback interface did not come up";
    constexpr auto kPatience = std::chrono::minutes(1);  // liveness only
    {
        const std::string note = R"({"midiNote":60,"durationMs":100})";
        std::string notes;
        for (int n = 0; n < 128; ++n) notes += (n ? "," : "") + note;
        const std::string step = R"({"startTime":0,"children":[)" + notes + R"(],"restMs":0})";
        std::string steps;
        for (int k = 0; k < 40; ++k) steps += (k ? "," : "") + step;
        std::ofstream out(storeRoot() / "sequences", std::ios::binary);
        out << '{';
        for (int k = 0; k < 40; ++k) {
            const std::string id = "wide-" + std::to_string(k);
            out << (k ? "," : "") << '"' << id << R"(":{"name":"Wide )" << k << R"(","id":")" << id
                << R"(","sequence":{"clockTime":0,"steps":[)" << steps << "]}}";
        }
        out << '}';
    }
    start();
    testsupport::StalledWebSocketClient silent(kServerPort, "/ws");
    ASSERT_TRUE(silent.waitsToRead());  // its first frame, the tree, is on its way
    testsupport::StalledHttpReader reader(kServerPort, "GET /serverTree HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n");
    ASSERT_EQ(reader.status(), 200);
    // Written 2 s after it is answered, unless the exit writes it first.
    ASSERT_EQ(testsupport::postJson(kServerPort, "/addTreeBuilderMacro",
                                    R"({"macro":{"id":"","name":"Saved on the way out","node":{}}})")
                  .status,
              200);

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    const std::optional<int> status = server->waitForExit(kPatience);
    const auto took = std::chrono::steady_clock::now() - signalled;
    if (!status) server->stop(SIGKILL);
    ASSERT_TRUE(status) << "still running a minute after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const std::string macros = testsupport::readFile(storeRoot() / "tree_builder_macros");
    EXPECT_NE(macros.find("Saved on the way out"), std::string::npos) << macros;
    EXPECT_TRUE(silent.readsToTheEnd());
    EXPECT_GE(reader.readToTheEnd(), 0);
    std::printf("[stop with clients that read nothing] the exit took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
