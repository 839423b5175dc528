// Forwarding mapped actions to a peer and asking new peers to follow, against
// a loopback server that records what it receives, with the real library
// stores under a temporary storage root.
#include "api/ControlSurface.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Module.hpp"
#include "codec/Json.hpp"
#include "model/ControlMapping.hpp"
#include "platform/http/HttpServer.hpp"
#include "reporters/Stores.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/StdoutCapture.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/UserEffect.hpp"

namespace {

namespace web = platform::http;
using A = model::MappedAction;

// One request as the peer saw it. The defaulted equality covers method, path and body, so
// comparing two vectors of these also checks the number and order of the requests.
struct Received {
    std::string method;
    std::string path;
    std::string body;
    bool operator==(const Received&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison shows the requests as
// text instead of raw bytes.
void PrintTo(const Received& r, std::ostream* os) { *os << r.method << ' ' << r.path << ' ' << r.body; }

// A peer that records every request and answers each route as told
// (a success without error by default).
class CapturePeer {
public:
    // Port 0 lets the system pick a free port, so address() has to ask the server for the real
    // one.
    CapturePeer()
        : server_("127.0.0.1", 0, [this](web::Server& s) {
              // The catch-all is registered for GET as well, so a request sent with the wrong
              // method is recorded and fails the comparison instead of going unnoticed.
              for (const auto method : {web::Method::POST, web::Method::GET})
                  s.route(
                      method, "/{rest...}", [this](const web::Request& r) { return record(r); }, web::BodySize::Large);
          }) {
        server_.start(false);
    }

    std::string address() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    // The answer stays in force for that exact path until another call replaces it. Requests to
    // other paths still get the default success.
    void answer(const std::string& path, std::string body, unsigned status = 200) {
        std::lock_guard lock(mutex_);
        answers_[path] = {status, std::move(body)};
    }
    // Hands over what was received and leaves the list empty, so each table row or step sees only
    // the requests made since the last call.
    std::vector<Received> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(received_, {});
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return received_.size();
    }

private:
    // The request is noted before its answer is looked up, so one that is answered with an error
    // or a 404 still counts as received.
    web::Response record(const web::Request& r) {
        std::lock_guard lock(mutex_);
        received_.push_back({r.method == web::Method::POST ? "POST" : "GET", r.path, r.body});
        const auto found = answers_.find(r.path);
        if (found == answers_.end())
            return web::Response::bytes(R"({"isSuccessful":true,"error":null})", "application/json");
        web::Response response = web::Response::bytes(found->second.second, "application/json");
        response.status = found->second.first;
        return response;
    }

    // Guards both the received requests and the answers: handlers run on the server's side while
    // the test's thread sets answers and takes requests.
    std::mutex mutex_;
    std::vector<Received> received_;
    std::map<std::string, std::pair<unsigned, std::string>> answers_;  // status, body
    web::Server server_;  // last: stopped before what its handlers use goes
};

// An engine over a temporary root, used directly through its control surface and stores, together
// with a peer that records what the engine sends.
class PeerForwarding : public ::testing::Test {
protected:
    // The members, the engine among them, are already constructed when this body runs. Creating a
    // directory that exists is no error.
    PeerForwarding() { std::filesystem::create_directories(storage.root()); }

    api::ControlSurface& surface() { return *engine->controls(); }
    reporters::Stores& stores() { return engine->stores(); }
    reporters::CollectionReporter& collection() { return stores().collection; }
    // As a process restart: the engine goes, writing what is pending, and a new
    // one over the same root starts from the files.
    void restartEngine() {
        // The old engine must have finished writing before the new one reads the same files.
        // References obtained earlier from surface(), stores() or collection() dangle after this,
        // so fetch them again.
        engine.reset();
        engine.emplace(storage.root().string(), "127.0.0.1", 0);
    }

    // Voice cursor 3, mix-voice cursor 2.
    void SetUp() override {
        // These two cursors are where "voiceIndex":3 and "slotIndex":2 in the expected request
        // bodies come from.
        surface().dispatchLocally(A::SelectVoice3, 0);
        surface().dispatchLocally(A::SelectMixVoice2, 0);
    }
    // The instrument cursor on the n-th collection member.
    void cursorOnMember(int n) { surface().dispatchLocally(A::CycleCursoredInstrumentByCCValue, n); }

    // A Sum node with one Saw child that carries a single effect. The text serves both as input to
    // decode and as part of an expected request body, so its field order and its explicit nulls
    // must match the encoder's output exactly. Another effect key makes a diagram with an effect
    // that the engine may not know.
    static std::string standardDiagram(const std::string& id, const std::string& effectKey = "SlideableGain") {
        return R"({"id":")" + id +
               R"(","name":"Lead","node":{"children":[{"children":[],"transformation":null,)"
               R"("primitive":{"key":"Saw"},"effects":[{"slideableKey":")" +
               effectKey +
               R"(","values":[0.5],"slidesKey":null,"targetValues":null,"envelope":null,"periodDuration":null}]}],)"
               R"("transformation":{"key":"Sum","boundParameter":{"slideableKey":"","values":[]}},)"
               R"("primitive":null,"effects":[]}})";
    }
    void addStandardMember(const std::string& diagramJson) {
        const auto diagram = codec::json::decode<model::DiagramDescription>(diagramJson);
        collection().add(reporters::CollectionMemberDescriptionKind::Standard{diagram.id, diagram.name, diagram.node});
    }

    // Members are destroyed in reverse order: the peer stops first, then the engine goes while its
    // storage root still exists.
    testsupport::TempStorage storage;
    // Its surface, not started: the cursor pushes reach no hub.
    std::optional<Engine> engine{std::in_place, storage.root().string(), "127.0.0.1", 0};
    CapturePeer peer;
};

TEST_F(PeerForwarding, EachForwardableActionSendsItsRequestsWithTheirBodies) {
    // The first member added to the empty collection, hence index 0 for the cursor on the next
    // line.
    addStandardMember(standardDiagram("lead"));
    cursorOnMember(0);
    model::InMemorySequence sequence{"Riff", "seq-1", std::make_shared<model::Sequence>()};
    stores().sequences.add(sequence);
    surface().dispatchLocally(A::CycleCursoredSequenceByCCValue, 0);
    auto& mixes = stores().mixes;
    mixes.ensureLoaded();
    // The channels differ in length, which shows that each is sent as it is, without padding. The
    // sample values are exact binary fractions, so their JSON text is exact too.
    const std::string mixId = mixes.addMix(std::make_shared<const std::vector<float>>(std::vector<float>{0.25f, 0.5f}),
                                           std::make_shared<const std::vector<float>>(std::vector<float>{-0.25f}), "m");
    // Slot 2 is the one under the mix-voice cursor, so SendMixToMixerVoice sends this mix.
    ASSERT_TRUE(mixes.assignMixAsVoice(2, mixId));
    // Answers that fail on the peer's side still count as done.
    peer.answer("/addSequence", R"({"isSuccessful":false,"error":"IO_FAULT_CLIENT"})");
    // A refusal in the body does not end the task: the table still expects /playSequence after
    // this failed /addSequence. Compare the unreachable peer in the failure test, where the second
    // request is not sent.
    peer.answer("/fetchInstrumentAtVoice",
                R"({"isSuccessful":false,"concreteInstrumentSpec":null,"error":"VOICE_EMPTY"})");
    // Neither the 404 status nor a body that is no JSON counts as a failure for this action.
    peer.answer("/toggleMute", "not found", 404);

    // One row per action with its requests in sending order; an empty list means that nothing may
    // go out.
    const struct {
        A action;
        std::vector<std::pair<std::string, std::string>> requests;
    } table[] = {
        {A::ToggleMuteCursoredVoice, {{"/toggleMute", R"({"voiceIndex":3})"}}},
        {A::ToggleGateLockCursoredVoice, {{"/toggleGateLock", R"({"voiceIndex":3})"}}},
        {A::StartRecordingOnCursoredVoice,
         {{"/recordingControl", R"({"start":true,"voiceIndex":3,"sequenceId":null})"}}},
        {A::StopRecordingOnCursoredVoice,
         {{"/recordingControl", R"({"start":false,"voiceIndex":3,"sequenceId":null})"}}},
        {A::StopPlaybackOnCursoredVoice, {{"/stopPlayback", R"({"voiceIndex":3})"}}},
        {A::AssignCursoredInstrumentToVoice,
         {{"/setAsInstrument", R"({"id":null,"instrumentType":"STANDARD","concreteInstrumentSpec":{"type":"Standard",)"
                               R"("diagram":)" +
                                   standardDiagram("lead") + R"(},"voiceIndex":3})"}}},
        {A::PlayCursoredSequenceOnVoice,
         {{"/addSequence", R"({"sequence":)" + codec::json::encode(sequence) + "}"},
          {"/playSequence", R"({"sequenceId":"seq-1","voiceIndex":3})"}}},
        {A::SendInstrumentAtVoiceToCollection, {{"/fetchInstrumentAtVoice", R"({"voiceIndex":3})"}}},
        {A::SendMixToMixerVoice,
         {{"/sendMixToMixVoice",
           R"({"mixId":null,"concreteMixSpec":{"left":[0.25,0.5],"right":[-0.25]},"slotIndex":2})"}}},
        {A::PlayMixOnMixerVoice, {{"/controlPlayOfMix", R"({"slotIndex":2,"start":true})"}}},
        {A::StopPlayOnMixerVoice, {{"/controlPlayOfMix", R"({"slotIndex":2,"start":false})"}}},
        // Not forwardable: nothing goes out.
        {A::RecordOnCursoredVoiceWhileHolding, {}},
        {A::SelectVoice1, {}},
    };
    // Opened before the loop, so it covers every row: none of these dispatches may print a failure
    // line.
    testsupport::StdoutCapture out;
    for (const auto& row : table) {
        // The requests are taken right after this call without waiting, so the test relies on
        // dispatchToPeer returning only once its requests are done.
        surface().dispatchToPeer(peer.address(), row.action);
        std::vector<Received> expected;
        for (const auto& [path, body] : row.requests) expected.push_back({"POST", path, body});
        EXPECT_EQ(peer.take(), expected) << codec::json::encode(row.action);
    }
    EXPECT_EQ(out.lines(), std::vector<std::string>{});
    // Still only "lead": the VOICE_EMPTY answer brought no instrument into the collection.
    EXPECT_EQ(collection().members()->size(), 1u);
}

TEST_F(PeerForwarding, AnInstrumentIsSentWholeOfEachKindAndNothingWhenItsRecordIsMissing) {
    addStandardMember(standardDiagram("lead"));
    // Member 1. The sustain start of 1 and the absent end reappear in the body as "sustainStart":1
    // and "sustainEnd":null.
    collection().addSampler(
        "Pad", std::make_shared<const engine::Instrument::SampleTable>(engine::Instrument::SampleTable{0.5f, -0.5f}),
        440.0f, 1, std::nullopt);
    // A one-shot member holds only a cache key and its notes; the samples live in this record
    // under the same key. Member 2 finds its record, while member 3 names "gone", for which none
    // is stored.
    collection().cachedInstruments().put("hit",
                                         reporters::CachedOneShot{"hit", "Hit",
                                                                  std::make_shared<const engine::Instrument::SampleMap>(
                                                                      engine::Instrument::SampleMap{{60, {0.25f}}})});
    collection().add(reporters::CollectionMemberDescriptionKind::OneShot{"hit", "Hit", "hit", {60}});
    collection().add(reporters::CollectionMemberDescriptionKind::OneShot{"gone", "Gone", "gone", {60}});

    const std::string head = R"({"id":null,"instrumentType":)";
    const struct {
        int member;
        // Compared as text, so the order of the fields counts as well.
        std::string body;  // empty: nothing is sent
    } table[] = {
        {1, head + R"("SAMPLER","concreteInstrumentSpec":{"type":"Sampler","table":[0.5,-0.5],"fundamentalHz":440.0,)"
                   R"("sustainStart":1,"sustainEnd":null},"voiceIndex":3})"},
        {2,
         head + R"("ONE_SHOT","concreteInstrumentSpec":{"type":"OneShot","sampleMap":{"60":[0.25]}},"voiceIndex":3})"},
        {3, ""},  // a one-shot whose cache record is missing
    };
    testsupport::StdoutCapture out;
    for (const auto& row : table) {
        cursorOnMember(row.member);
        surface().dispatchToPeer(peer.address(), A::AssignCursoredInstrumentToVoice);
        std::vector<Received> expected;
        if (!row.body.empty()) expected.push_back({"POST", "/setAsInstrument", row.body});
        EXPECT_EQ(peer.take(), expected) << row.member;
    }
    // No instrument, no sequence under their cursors, an empty mix slot.
    restartEngine();
    // No mix has been assigned to any slot in this test, so the mix action finds nothing to send.
    surface().dispatchLocally(A::SelectMixVoice5, 0);
    for (const A action : {A::AssignCursoredInstrumentToVoice, A::PlayCursoredSequenceOnVoice, A::SendMixToMixerVoice})
        surface().dispatchToPeer(peer.address(), action);
    EXPECT_EQ(peer.take(), std::vector<Received>{});
    // Having nothing to send is not a failure, so no line is printed for it either.
    EXPECT_EQ(out.lines(), std::vector<std::string>{});
}

// Each row dispatches one action and checks the single line it prints, as well as the requests
// that still reached the peer.
TEST_F(PeerForwarding, AFailurePrintsOneLineOnStandardOutputAndEndsTheTask) {
    model::InMemorySequence sequence{"Riff", "seq-1", std::make_shared<model::Sequence>()};
    stores().sequences.add(sequence);
    surface().dispatchLocally(A::CycleCursoredSequenceByCCValue, 0);
    // Sent with status 200, so the request itself succeeds and only decoding the body fails. That
    // is why this path still appears among the row's received paths.
    peer.answer("/fetchInstrumentAtVoice", "<html>error</html>");
    // Nothing listens on this port, so the connection itself fails.
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
    const std::string base = peer.address();

    const struct {
        std::string address;
        A action;
        // The address as the printed line must show it. It differs from the real one only in the
        // row with control characters, where CR, LF and the 0x01 byte come out escaped.
        std::string shownAddress;
        std::string message;  // empty: any
        std::vector<std::string> paths;
    } table[] = {
        // The play request is not sent after a failed store request.
        {unreachable, A::PlayCursoredSequenceOnVoice, unreachable, "", {}},
        {base, A::SendInstrumentAtVoiceToCollection, base, "", {"/fetchInstrumentAtVoice"}},
        // Addresses that are kept but never contacted.
        {base + "/", A::ToggleMuteCursoredVoice, base + "/", "invalid peer address", {}},
        {"file:///x", A::ToggleMuteCursoredVoice, "file:///x", "invalid peer address", {}},
        {"http://u@127.0.0.1:" + base.substr(base.rfind(':') + 1),
         A::ToggleMuteCursoredVoice,
         "http://u@127.0.0.1:" + base.substr(base.rfind(':') + 1),
         "invalid peer address",
         {}},
        {base + "?a", A::ToggleMuteCursoredVoice, base + "?a", "invalid peer address", {}},
        {base + "\r\n[PEER] x\x01",
         A::ToggleMuteCursoredVoice,
         base + "\\r\\n[PEER] x\\u0001",
         "invalid peer address",
         {}},
    };
    for (const auto& row : table) {
        // A fresh capture for each row, so the count below concerns this dispatch alone.
        testsupport::StdoutCapture out;
        surface().dispatchToPeer(row.address, row.action);
        const auto lines = out.lines();
        // Exactly one line matters twice: a raw line break in the address would split it, and a
        // second failed request of the sequence action would add another.
        ASSERT_EQ(lines.size(), 1u) << row.shownAddress;
        const std::string prefix = "Failed to dispatch to peer " + row.shownAddress + ": ";
        EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
        // Where the row gives no message, the reason is only required to be present, since its
        // wording comes from the failed connection or decoding.
        EXPECT_GT(lines[0].size(), prefix.size());
        if (!row.message.empty()) {
            EXPECT_EQ(lines[0], prefix + row.message);
        }
        std::vector<std::string> paths;
        for (const Received& r : peer.take()) paths.push_back(r.path);
        // Most of the refused addresses lead to the live peer's own port, so an empty list there
        // shows that the address was rejected before any request was sent.
        EXPECT_EQ(paths, row.paths) << row.shownAddress;
    }
    // These failures go to standard output only, not to the log file.
    EXPECT_EQ(testsupport::readFile(storage.root() / "vantro.log").find("Failed to dispatch"), std::string::npos);
    EXPECT_EQ(collection().members()->size(), 0u);
}

TEST_F(PeerForwarding, AnInstrumentFromAPeerJoinsOnlyWithKeysKnownHereAndAnIdSafeForAFileName) {
    // Replaces the previous answer with a success that carries this spec, so whatever is refused
    // below is refused for its content.
    const auto answerWith = [&](const std::string& spec) {
        peer.answer("/fetchInstrumentAtVoice",
                    R"({"isSuccessful":true,"concreteInstrumentSpec":)" + spec + R"(,"error":null})");
    };
    const auto standard = [](const std::string& diagram) { return R"({"type":"Standard","diagram":)" + diagram + "}"; };
    // Fetches whatever answerWith set last and returns the collection as it stands afterwards.
    const auto receive = [&] {
        surface().dispatchToPeer(peer.address(), A::SendInstrumentAtVoiceToCollection);
        return collection().members();
    };

    answerWith("null");
    EXPECT_TRUE(receive()->empty());
    // A well-formed sampler is not taken in: in this test only a Standard spec joins the
    // collection.
    answerWith(R"({"type":"Sampler","table":[0.5],"fundamentalHz":440.0,"sustainStart":0,"sustainEnd":null})");
    EXPECT_TRUE(receive()->empty());
    // The unknown effect sits in a child node.
    answerWith(standard(standardDiagram("from-peer_1", "MyEcho")));
    EXPECT_TRUE(receive()->empty());

    // From here on the effect is known, so the refusals that follow can only come from the id or
    // the depth.
    stores().effects.add(testsupport::userEffect("MyEcho", "return frame;"));
    // Used as a file name, this id would climb out of its directory.
    answerWith(standard(standardDiagram("../cache_x", "MyEcho")));
    EXPECT_TRUE(receive()->empty());
    // Made of the letter a alone, so it is the length of 129 that has it refused.
    answerWith(standard(standardDiagram(std::string(129, 'a'), "MyEcho")));
    EXPECT_TRUE(receive()->empty());
    // Past the depth bound of a request's diagram: refused as it is decoded.
    std::string deep = "{}";
    // The innermost "{}" is level 1 and the loop wraps it 64 times, for levels 1 to 64, which
    // gives 65 nested nodes.
    for (int level = 1; level < 65; ++level) deep = R"({"children":[)" + deep + "]}";
    answerWith(standard(R"({"id":"from-peer_1","name":"Deep","node":)" + deep + "}"));
    EXPECT_TRUE(receive()->empty());

    // The same effect key as in the refused diagrams, now with an acceptable id and a shallow
    // tree.
    answerWith(standard(standardDiagram("from-peer_1", "MyEcho")));
    auto members = receive();
    ASSERT_EQ(members->size(), 1u);
    // Decoding the same text gives the expected id, name and node, so the comparison shows that
    // the diagram arrived unchanged.
    const auto expected = codec::json::decode<model::DiagramDescription>(standardDiagram("from-peer_1", "MyEcho"));
    EXPECT_EQ(*members->find("from-peer_1"),
              reporters::CollectionMemberDescription(
                  reporters::CollectionMemberDescriptionKind::Standard{expected.id, expected.name, expected.node}));
    // Received again: the member is replaced, not doubled.
    members = receive();
    EXPECT_EQ(members->size(), 1u);
}

TEST_F(PeerForwarding, NewPeersAreAskedToFollowOneAfterTheOtherAndOnlyOnce) {
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
    // Written unescaped, the line break would start a forged [PEER] line in the log.
    const std::string forged = "http://h\n[PEER] x";
    const auto peers = [](std::vector<std::string> addresses, const std::string& name) {
        model::ControlMappingConfiguration config;
        for (auto& address : addresses) config.peers.push_back({std::move(address), name});
        return config;
    };
    // Read from the log file each time, so the waits below see lines as they are added.
    const auto logged = [&] { return testsupport::loggedLines(storage.root(), "PEER"); };

    surface().setConfig(peers({unreachable, forged, peer.address()}, "a"));
    // The peers are asked after setConfig has returned, hence the wait. Seven lines are due: one
    // for the detection and two for each of the three peers.
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged().size() >= 7; }));
    auto lines = logged();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "new peers detected: [" + unreachable + ", http://h\\n[PEER] x, " + peer.address() + "]");
    EXPECT_EQ(lines[1], "sending subscribeToPeerHost to " + unreachable);
    // Only the start is compared, because the reason depends on how the connection failed.
    EXPECT_EQ(lines[2].rfind("subscribeToPeerHost FAILED for " + unreachable + ": ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "sending subscribeToPeerHost to http://h\\n[PEER] x");
    EXPECT_EQ(lines[4], "subscribeToPeerHost FAILED for http://h\\n[PEER] x: invalid peer address");
    EXPECT_EQ(lines[5], "sending subscribeToPeerHost to " + peer.address());
    EXPECT_EQ(lines[6], "subscribeToPeerHost sent OK to " + peer.address());
    // The live peer comes last in the list and is still asked, so the two failures before it did
    // not end the round.
    EXPECT_EQ(peer.take(), (std::vector<Received>{{"POST", "/subscribeToPeerHost", "{}"}}));

    // The same addresses under other names: no one is new.
    surface().setConfig(peers({unreachable, forged, peer.address()}, "b"));
    // A peer counts as known by its address; the name plays no part.
    EXPECT_EQ(logged().size(), 7u);
    // Another way to the same server is a new peer; its request is the only one.
    const std::string other = "http://localhost:" + peer.address().substr(peer.address().rfind(':') + 1);
    surface().setConfig(peers({unreachable, forged, peer.address(), other}, "b"));
    // Three more lines for the one new peer: detected, sending and sent, which makes ten.
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged().size() >= 10; }));
    lines = logged();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + 7, lines.end()),
        (std::vector<std::string>{"new peers detected: [" + other + "]", "sending subscribeToPeerHost to " + other,
                                  "subscribeToPeerHost sent OK to " + other}));
    // The earlier take() emptied the list, so a repeated request from the renamed configuration
    // would show up here as an extra entry.
    EXPECT_EQ(peer.take(), (std::vector<Received>{{"POST", "/subscribeToPeerHost", "{}"}}));
}

// Checks the address rule on its own, without an engine or a connection.
TEST(PeerAddress, OnlyAPlainHttpHostAndPortIsContacted) {
    const struct {
        const char* address;
        bool contactable;
    } table[] = {
        {"http://192.168.1.20:8080", true},
        {"http://pi.local:8080", true},
        {"http://pi", true},
        {"http://[::1]:8080", true},
        {"http://h:8080/", false},
        {"file:///x", false},
        {"http://u@h", false},
        {"https://h:8080", false},
        {"http://h:8080/x", false},
        {"http://h:8080?a", false},
        {"http://h#f", false},
        {"http://:8080", false},
        {"http://h:", false},
        {"http://h:0", false},
        {"http://h:65536", false},
        {"http://h:80a", false},
        {"HTTP://h", false},
        {"http://h\n", false},
        {"", false},
    };
    for (const auto& row : table)
        EXPECT_EQ(reporters::isContactablePeerAddress(row.address), row.contactable) << row.address;
}

}  // namespace
