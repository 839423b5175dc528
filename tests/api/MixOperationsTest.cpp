// The mixer recording and the mixes through the real server on a loopback
// port, on a storage root of its own, with a "/ws" client. There is no audio
// device here: the test plays the engine's mixer block by block itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/SharedModels/MixMessages.hpp"
#include "api/SideEffectCreator.hpp"
#include "api/SocketManager.hpp"
#include "engine/Mixer.hpp"
#include "platform/PortAudioInitializer.hpp"
#include "reporters/CentralSerializer.hpp"
#include "reporters/CollectionReporter.hpp"
#include "reporters/MixReporter.hpp"
#include "reporters/VoiceOverseer.hpp"
#include "support/LiveVoicesServer.hpp"

namespace {

using engine::BLOCK_SIZE;
using reporters::MixReporter;
namespace fs = std::filesystem;

const std::regex UUID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
const std::string SUCCESS = R"({"isSuccessful":true,"error":null})";

model::MixChannel channel(std::vector<float> samples) {
    return std::make_shared<const std::vector<float>>(std::move(samples));
}

// The parts of a pushed tree these tests look into.
struct MixProbe {
    api::tree::Mixes mixes;
    api::tree::MixVoices mixVoices;
    static constexpr auto fields() {
        using codec::json::field;
        return std::tuple{field("mixes", &MixProbe::mixes), field("mixVoices", &MixProbe::mixVoices)};
    }
};

class Mixes : public testsupport::LiveVoicesServer {
protected:
    void SetUp() override {
        // The test is the only one playing the engine's mixer.
        ASSERT_EQ(platform::PortAudioInitializer::instance().outputStream.load(), nullptr);
        LiveVoicesServer::SetUp();
        // Empty: nothing recorded, nothing running.
        tap().startRecording();
        tap().stopRecording();
    }
    void TearDown() override {
        tap().stopRecording();
        LiveVoicesServer::TearDown();
    }

    engine::Mixer& mixer() { return engine.mixer(); }
    engine::BufferTap& tap() { return mixer().tap(); }
    void render(int blocks = 1) {
        for (int b = 0; b < blocks; ++b) mixer().renderBlock(nullptr);
    }
    api::SideEffectCreator& operations() { return engine.operations(); }
    MixReporter& store() { return engine.stores().mixes; }

    testsupport::HttpReply get(const std::string& path) { return testsupport::httpRequest(server.port(), "GET", path); }
    MixProbe lastTree() { return codec::json::decode<MixProbe>(frames().back()); }

    std::uint64_t pushesAsked() { return hub.pushesAsked(); }

    // The pushes asked for since pushesAsked() was `before` (those asked for
    // while one ran share its frame): a marked push goes out after them, in
    // order, and is waited for.
    std::size_t pushedSince(std::uint64_t before) {
        const std::string marker = "marker-" + std::to_string(++markers_);
        api::tree::TreeBuilderMacros macros;
        macros.insertOrAssign(marker, model::TreeBuilderMacro{marker, marker, {}});
        const std::uint64_t asked = hub.pushesAsked();
        hub.treeBuilderMacros.set(std::move(macros));
        hub.notify();
        EXPECT_TRUE(testsupport::waitUntil([&] { return frames().back().find(marker) != std::string::npos; }));
        return asked - before;
    }

private:
    int markers_ = 0;
};

// ---- the recording's states ---------------------------------------------------

TEST_F(Mixes, RecordingAnswersByItsState) {
    enum class Do { Post, Get, Render, NoteOn };
    struct Step {
        const char* state;
        Do what;
        std::string path;
        std::string body;
        int status = 200;
        std::string answer;
    };
    const std::string stop = R"({"start":false,"stereo":true})";
    const std::string start = R"({"start":true,"stereo":false})";
    const std::string convert = R"({"voiceIndex":2,"sustainStart":0,"sustainEnd":null})";
    const std::string finalize = R"({"name":"","sustainStart":0,"sustainEnd":null})";
    const std::string notInProgress = R"({"isSuccessful":false,"error":"NO_RECORDING_IN_PROGRESS"})";
    const std::string notAvailable = R"({"isSuccessful":false,"error":"NO_RECORDING_AVAILABLE"})";
    const std::string noMix = R"({"isSuccessful":false,"mixId":null,"error":"NO_RECORDING_AVAILABLE"})";
    const std::vector<Step> steps{
        {"Empty", Do::Post, "/mixerRecordingControl", stop, 200, notInProgress},
        {"Empty", Do::Post, "/convertMixerRecordingToSample", convert, 200, notAvailable},
        {"Empty", Do::Post, "/finalizeMixerRecordingAsSample", finalize, 200, notAvailable},
        {"Empty", Do::Get, "/finalizeMixerRecordingAsMix", "", 200, noMix},
        // Bodies that do not decode start nothing.
        {"Empty", Do::Post, "/mixerRecordingControl", R"({"start":true})", 400, ""},
        {"Empty", Do::Post, "/convertMixerRecordingToSample", R"({"voiceIndex":2,"sustainStart":0})", 400, ""},
        {"Empty", Do::Post, "/finalizeMixerRecordingAsSample", R"({"name":"","sustainStart":0})", 400, ""},
        {"Empty", Do::Post, "/mixerRecordingControl", stop, 200, notInProgress},
        {"Waiting", Do::Post, "/mixerRecordingControl", start, 200, SUCCESS},
        {"Waiting", Do::Render, "", "", 200, ""},  // no note-on yet: nothing captured
        {"Waiting", Do::Post, "/convertMixerRecordingToSample", convert, 200, notAvailable},
        {"Waiting", Do::Get, "/finalizeMixerRecordingAsMix", "", 200, noMix},
        {"Empty", Do::Post, "/mixerRecordingControl", stop, 200, SUCCESS},
        {"Empty", Do::Post, "/mixerRecordingControl", stop, 200, notInProgress},
        {"Waiting", Do::Post, "/mixerRecordingControl", start, 200, SUCCESS},
        {"Waiting", Do::NoteOn, "", "", 200, ""},
        {"Recording", Do::Render, "", "", 200, ""},
        {"Recording", Do::Post, "/finalizeMixerRecordingAsSample", finalize, 200, SUCCESS},
        {"Stopped", Do::Post, "/mixerRecordingControl", stop, 200, SUCCESS},
        {"Stopped", Do::Post, "/mixerRecordingControl", stop, 200, notInProgress},
        {"Stopped", Do::Post, "/convertMixerRecordingToSample", convert, 200, SUCCESS},
        // Starting over drops the capture.
        {"Waiting", Do::Post, "/mixerRecordingControl", start, 200, SUCCESS},
        {"Waiting", Do::Post, "/convertMixerRecordingToSample", convert, 200, notAvailable},
    };
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const Step& step = steps[s];
        SCOPED_TRACE("step " + std::to_string(s) + " " + step.path + " " + step.body);
        switch (step.what) {
            case Do::Render: render(); break;
            case Do::NoteOn: post("/midiNoteOn", R"({"note":69})"); break;
            case Do::Post:
            case Do::Get: {
                const auto reply = step.what == Do::Get ? get(step.path) : post(step.path, step.body);
                EXPECT_EQ(reply.status, step.status);
                if (!step.answer.empty()) {
                    EXPECT_EQ(reply.body, step.answer);
                }
                break;
            }
        }
        const std::string state = step.state;
        EXPECT_EQ(tap().isRecording(), state == "Waiting" || state == "Recording") << state;
        EXPECT_EQ(tap().writePosition() > 0, state == "Recording" || state == "Stopped") << state;
    }
}

// The conversions: pitched at the first note, the sampler lands on the voice
// in memory only, or in the collection with its cache file at once; a mix is
// stored (in no slot) under a new id each time.
TEST_F(Mixes, TheRecordingBecomesASamplerOnAVoiceAMemberOrAMix) {
    struct Case {
        int note;
        int voice;
        float fundamentalHz;
    };
    for (const Case c : {Case{69, 3, 440.0f}, Case{81, 5, 880.0f}}) {
        SCOPED_TRACE(c.note);
        expectSuccess("/mixerRecordingControl", R"({"start":true,"stereo":true})");
        post("/midiNoteOn", "{\"note\":" + std::to_string(c.note) + "}");
        render(3);
        expectSuccess("/convertMixerRecordingToSample",
                      "{\"voiceIndex\":" + std::to_string(c.voice) + R"(,"sustainStart":10,"sustainEnd":null})");
        const auto snapshot = this->snapshot(c.voice);
        ASSERT_TRUE(snapshot);
        const std::string transient = "transient_" + std::to_string(c.voice);
        EXPECT_EQ(snapshot->instrumentCacheId, transient);
        EXPECT_EQ(snapshot->instrumentType, model::InstrumentType::SAMPLER);
        EXPECT_EQ(snapshot->voiceState, engine::VoiceState::ACTIVE);
        const auto cached = engine.stores().collection.cachedInstruments().get(transient);
        ASSERT_TRUE(cached);
        const auto* sampler = std::get_if<reporters::CachedSampler>(cached.get());
        ASSERT_NE(sampler, nullptr);
        EXPECT_EQ(sampler->fundamentalHz, c.fundamentalHz);
        EXPECT_EQ(sampler->sustainStart, 10);
        EXPECT_EQ(sampler->sustainEnd, std::nullopt);
        // The mono mixdown of the whole recording so far.
        ASSERT_EQ(sampler->table->size(), 3 * BLOCK_SIZE);
        const auto take = tap().take();
        for (std::size_t i = 0; i < 3 * BLOCK_SIZE; i += 101)
            EXPECT_EQ((*sampler->table)[i], (take->left()[i] + take->right()[i]) * 0.5f) << i;
        EXPECT_FALSE(fs::exists(library.file("cache_" + transient)));
    }

    const auto membersBefore = engine.stores().collection.members()->size();
    expectSuccess("/finalizeMixerRecordingAsSample", R"({"name":"ignored","sustainStart":5,"sustainEnd":2000})");
    const auto members = engine.stores().collection.members();
    ASSERT_EQ(members->size(), membersBefore + 1);
    const auto& [id, member] = *(members->end() - 1);
    const auto* kept = std::get_if<reporters::CollectionMemberDescriptionKind::Sampler>(&member);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(std::regex_match(id, UUID));
    EXPECT_NE(kept->name, "ignored");
    EXPECT_EQ(kept->cacheId, id);
    const auto file = reporters::CentralSerializer(engine.storageRoot()).load<reporters::CachedSampler>("cache_" + id);
    ASSERT_TRUE(file);  // written at once
    EXPECT_EQ(file->fundamentalHz, 880.0f);
    EXPECT_EQ(file->sustainEnd, 2000);

    // Twice as a mix: two ids, the same samples, two pushes, no slot.
    pushedSince(0);  // the pushes above have arrived
    const std::uint64_t before = pushesAsked();
    std::vector<std::string> ids;
    for (int k = 0; k < 2; ++k) {
        const auto reply = get("/finalizeMixerRecordingAsMix");
        const auto answer = codec::json::decode<api::FinalizeMixerRecordingAsMixResponse>(reply.body);
        ASSERT_TRUE(answer.isSuccessful);
        ASSERT_TRUE(answer.mixId);
        EXPECT_TRUE(std::regex_match(*answer.mixId, UUID));
        EXPECT_EQ(reply.body, R"({"isSuccessful":true,"mixId":")" + *answer.mixId + R"(","error":null})");
        ids.push_back(*answer.mixId);
    }
    EXPECT_NE(ids[0], ids[1]);
    const auto held = store().mixes();
    EXPECT_EQ(*held->at(ids[0]).first, *held->at(ids[1]).first);
    EXPECT_EQ(*held->at(ids[0]).second, *held->at(ids[1]).second);
    EXPECT_EQ(held->at(ids[0]).first->size(), 3 * BLOCK_SIZE);
    EXPECT_EQ(pushedSince(before), 2u);
    EXPECT_EQ(lastTree().mixes.size(), 2u);
    for (const auto& snapshot : lastTree().mixVoices) EXPECT_EQ(snapshot.mixId, std::nullopt);
    // The recording goes on untouched.
    EXPECT_EQ(tap().writePosition(), static_cast<std::int32_t>(3 * BLOCK_SIZE));
}

// ---- slots and stored mixes -----------------------------------------------------

TEST_F(Mixes, SlotAndLibraryEdgeCases) {
    // Mixes the cases refer to, kept by the store before each request.
    std::string a, b, c;
    std::size_t heldBefore = 0;
    auto setUp = [&] {
        a = store().addMix(channel({0.5f, 0.25f, -0.75f}), channel({0.5f, 0.25f, 0.75f}), "A");
        b = store().addMix(channel(std::vector<float>(1500, 0.125f)), channel(std::vector<float>(1500, -0.5f)), "B");
    };
    const auto sentSpec = R"({"left":[0.5,0.5],"right":[0.25,0.25]})";
    auto slotFile = [&] { return testsupport::readFile(library.file("mix_voices")); };
    // A mix of n frames: mono sample i is i + 1 for even i, -(i + 1) for odd i.
    auto outlineOf = [&](std::size_t n) {
        std::vector<float> left(n), right(n);
        for (std::size_t i = 0; i < n; ++i) {
            const float m = static_cast<float>(i + 1) * (i % 2 == 0 ? 1.0f : -1.0f);
            left[i] = m * 1.5f;
            right[i] = m * 0.5f;
        }
        c = store().addMix(channel(std::move(left)), channel(std::move(right)), "Outlined");
        return R"({"id":")" + c + R"("})";
    };
    auto outline = [&](const std::string& body) {
        return codec::json::decode<api::GetMixAmplitudesResponse>(post("/getMixAmplitudes", body).body);
    };

    struct Case {
        const char* name;
        std::function<std::pair<std::string, std::string>()> request;  // path and body, after setting up
        int status;
        std::string answer;  // empty: not compared
        std::size_t pushes;
        std::function<void()> check;
    };
    const std::vector<Case> cases{
        {"send without concreteMixSpec does not decode",
         [&] {
             return std::pair{"/sendMixToMixVoice", R"({"mixId":"x","slotIndex":2})"};
         },
         400,
         "",
         0,
         {}},
        {"start/stop without start does not decode",
         [&] {
             return std::pair{"/controlPlayOfMix", R"({"slotIndex":1})"};
         },
         400,
         "",
         0,
         {}},
        {"a carried mix without right does not decode",
         [&] {
             return std::pair{"/sendMixToMixVoice", R"({"mixId":null,"concreteMixSpec":{"left":[]},"slotIndex":0})"};
         },
         400,
         "",
         0,
         {}},
        {"a position of 2.5 does not decode",
         [&] {
             return std::pair{"/getMixPlaybackPosition", R"({"slotIndex":2.5})"};
         },
         400,
         "",
         0,
         {}},
        {"send naming nothing",
         [&] {
             return std::pair{"/sendMixToMixVoice", R"({"mixId":null,"concreteMixSpec":null,"slotIndex":0})"};
         },
         200,
         R"({"isSuccessful":false,"error":"MIX_NOT_FOUND"})",
         0,
         {}},
        {"send of an id no mix has changes nothing",
         [&] {
             return std::pair{"/sendMixToMixVoice", R"({"mixId":"x","concreteMixSpec":null,"slotIndex":0})"};
         },
         200, R"({"isSuccessful":false,"error":"MIX_NOT_FOUND"})", 0,
         [&] {
             EXPECT_FALSE(fs::exists(library.file("mix_voices")));
             EXPECT_EQ(store().fetchVoiceSnapshots()[0].mixId, std::nullopt);
         }},
        {"send of a held mix plays it from its first frame",
         [&] {
             return std::pair{"/sendMixToMixVoice", R"({"mixId":")" + b + R"(","concreteMixSpec":null,"slotIndex":2})"};
         },
         200, SUCCESS, 1,
         [&] {
             EXPECT_EQ(slotFile(), R"([null,null,")" + b + R"(",null,null,null,null,null])");
             EXPECT_EQ(post("/getMixPlaybackPosition", R"({"slotIndex":2})").body,
                       R"({"isSuccessful":true,"positionFrames":0,"active":true})");
             render();
             EXPECT_EQ(post("/getMixPlaybackPosition", R"({"slotIndex":2})").body,
                       R"({"isSuccessful":true,"positionFrames":1024,"active":true})");
         }},
        {"a carried mix with an id is added and played; the named mix stays",
         [&] {
             return std::pair{"/sendMixToMixVoice",
                              R"({"mixId":")" + a + R"(","concreteMixSpec":)" + sentSpec + R"(,"slotIndex":1})"};
         },
         200, SUCCESS, 2,
         [&] {
             const auto slotId = store().fetchVoiceSnapshots()[1].mixId;
             ASSERT_TRUE(slotId);
             EXPECT_NE(*slotId, a);
             const auto held = store().mixes();
             EXPECT_EQ(*held->at(*slotId).first, (std::vector<float>{0.5f, 0.5f}));
             EXPECT_EQ(held->at(a).first->size(), 3u);
             EXPECT_FALSE(store().mixNames()->at(*slotId).empty());  // a made-up name
             EXPECT_EQ(lastTree().mixVoices[1].mixId, slotId);
         }},
        {"slot 8 fails before anything is stored",
         [&] {
             heldBefore = store().mixes()->size();
             return std::pair{"/sendMixToMixVoice",
                              R"({"mixId":null,"concreteMixSpec":)" + std::string(sentSpec) + R"(,"slotIndex":8})"};
         },
         500, "", 0, [&] { EXPECT_EQ(store().mixes()->size(), heldBefore); }},
        {"starting slot -1 fails",
         [&] {
             return std::pair{"/controlPlayOfMix", R"({"slotIndex":-1,"start":true})"};
         },
         500,
         "",
         0,
         {}},
        {"the position of slot 8",
         [&] {
             return std::pair{"/getMixPlaybackPosition", R"({"slotIndex":8})"};
         },
         200,
         R"({"isSuccessful":false,"positionFrames":0,"active":false})",
         0,
         {}},
        {"the position of slot -1",
         [&] {
             return std::pair{"/getMixPlaybackPosition", R"({"slotIndex":-1})"};
         },
         200,
         R"({"isSuccessful":false,"positionFrames":0,"active":false})",
         0,
         {}},
        {"starting an empty slot only flags it",
         [&] {
             return std::pair{"/controlPlayOfMix", R"({"slotIndex":5,"start":true})"};
         },
         200, SUCCESS, 1,
         [&] {
             render();
             EXPECT_EQ(post("/getMixPlaybackPosition", R"({"slotIndex":5})").body,
                       R"({"isSuccessful":true,"positionFrames":0,"active":true})");
         }},
        {"a mix of 0 frames is outlined empty",
         [&] {
             c = store().addMix(channel({}), channel({}), "Empty");
             return std::pair{"/getMixAmplitudes", R"({"id":")" + c + R"("})"};
         },
         200,
         R"({"isSuccessful":true,"amplitudes":[],"lengthInFrames":0,"error":null})",
         1,
         {}},
        {"a mix of 1 frame: 512 equal values",
         [&] {
             return std::pair{"/getMixAmplitudes", outlineOf(1)};
         },
         200, "", 1, [&] { EXPECT_EQ(outline(R"({"id":")" + c + R"("})").amplitudes, std::vector<float>(512, 1.0f)); }},
        {"a mix of 100 frames: the first six values are frame 0's",
         [&] {
             return std::pair{"/getMixAmplitudes", outlineOf(100)};
         },
         200, "", 1,
         [&] {
             const auto answer = outline(R"({"id":")" + c + R"("})");
             ASSERT_EQ(answer.amplitudes.size(), 512u);
             EXPECT_EQ(answer.lengthInFrames, 100);
             for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(answer.amplitudes[k], 1.0f) << k;
             EXPECT_EQ(answer.amplitudes[6], 2.0f);
             EXPECT_EQ(answer.amplitudes[511], 100.0f);
         }},
        {"a mix of 1,000 frames: spans of one and two frames",
         [&] {
             return std::pair{"/getMixAmplitudes", outlineOf(1000)};
         },
         200, "", 1,
         [&] {
             const auto answer = outline(R"({"id":")" + c + R"("})");
             ASSERT_EQ(answer.amplitudes.size(), 512u);
             EXPECT_EQ(answer.amplitudes[0], 1.0f);       // frame 0
             EXPECT_EQ(answer.amplitudes[1], 3.0f);       // frames 1 and 2
             EXPECT_EQ(answer.amplitudes[511], 1000.0f);  // frames 998 and 999
         }},
        {"an outline of an id no mix has",
         [&] {
             return std::pair{"/getMixAmplitudes", R"({"id":"nothing"})"};
         },
         200,
         R"({"isSuccessful":false,"amplitudes":[],"lengthInFrames":0,"error":"NOT_FOUND"})",
         0,
         {}},
        {"deleting a mix two slots hold",
         [&] {
             store().assignMixAsVoice(3, a);
             store().assignMixAsVoice(6, a);
             store().flush();  // its file exists
             EXPECT_TRUE(fs::exists(library.file("mix_" + a)));
             return std::pair{"/deleteMix", R"({"id":")" + a + R"("})"};
         },
         200, SUCCESS, 4,  // two for the slots above, then the mixes and the slots
         [&] {
             EXPECT_FALSE(fs::exists(library.file("mix_" + a)));
             const auto sent = store().fetchVoiceSnapshots()[1].mixId.value_or("");
             EXPECT_EQ(slotFile(), R"([null,")" + sent + R"(",")" + b + R"(",null,null,null,null,null])");
             EXPECT_FALSE(lastTree().mixes.contains(a));
             EXPECT_EQ(lastTree().mixVoices[3].mixId, std::nullopt);
             EXPECT_EQ(lastTree().mixVoices[6].mixId, std::nullopt);
         }},
        {"deleting an id no mix has touches no mix file",
         [&] {
             testsupport::writeFile(library.file("mix_stray"), "kept");
             return std::pair{"/deleteMix", R"({"id":"stray"})"};
         },
         200, SUCCESS, 2, [&] { EXPECT_EQ(testsupport::readFile(library.file("mix_stray")), "kept"); }},
        {"deleting an id that is a path reaches no file",
         [&] {
             return std::pair{"/deleteMix", R"({"id":"/../collection"})"};
         },
         200, SUCCESS, 2, [&] { EXPECT_TRUE(fs::exists(library.file("collection"))); }},
        {"a mix playing to its end pushes nothing",
         [&] {
             store().assignMixAsVoice(4, b);  // the one push
             render(2);                       // its 1,500 frames end
             return std::pair{"/getMixPlaybackPosition", R"({"slotIndex":4})"};
         },
         200,
         R"({"isSuccessful":true,"positionFrames":1500,"active":false})",
         1,
         {}},
    };

    setUp();
    engine.stores().collection.flush();  // "collection" exists for the path case
    engine.stores().collection.add(reporters::CollectionMemberDescriptionKind::Sampler{"s", "S", "s"});
    engine.stores().collection.flush();
    pushedSince(0);  // every push of the setting up has arrived
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::uint64_t before = pushesAsked();
        const auto [path, body] = k.request();
        const auto reply = post(path, body);
        EXPECT_EQ(reply.status, k.status);
        if (!k.answer.empty()) {
            EXPECT_EQ(reply.body, k.answer);
        }
        EXPECT_EQ(pushedSince(before), k.pushes);
        if (k.check) k.check();
    }
}

// ---- recording what is played ---------------------------------------------------

TEST_F(Mixes, MixerRecordingFillsTheTapAndThenStopsByItself) {
    expectSuccess("/mixerRecordingControl", R"({"start":true,"stereo":true})");
    post("/midiNoteOn", R"({"note":69})");
    for (int b = 1; b <= 1406; ++b) {
        render();
        ASSERT_EQ(tap().writePosition(), b * 1024) << b;
        ASSERT_TRUE(tap().isRecording()) << b;
    }
    render();  // the 256 frames that fit
    EXPECT_EQ(tap().writePosition(), engine::BufferTap::CAPACITY);
    EXPECT_FALSE(tap().isRecording());
    EXPECT_EQ(post("/mixerRecordingControl", R"({"start":false,"stereo":true})").body,
              R"({"isSuccessful":false,"error":"NO_RECORDING_IN_PROGRESS"})");
}

// While four threads start and end notes, convert, finalize, send, stop and
// outline, the tap holds exactly the blocks played from the first marked
// note-on, none lost; and that recording, stored as a mix and played in a
// slot with every voice muted, comes out again bit for bit.
TEST_F(Mixes, MixerRecordingHoldsWhatWasPlayedWhileFourThreadsUseIt) {
    for (std::int32_t v = 0; v < 4; ++v) mixer().voice(v).setState(engine::VoiceState::ACTIVE);
    auto& ops = operations();
    const auto lostBefore = tap().lostBlocks();
    ops.causeMixerRecordingControlSideEffect({true, true});
    render(2);  // not captured: no note yet
    ops.causeMidiNoteOnSideEffect({60});

    std::atomic<bool> done{false};
    std::array<std::atomic<int>, 4> rounds{};
    auto worker = [&](int t, auto&& round) {
        return std::thread([&, t, round] {
            std::mt19937 rng(static_cast<unsigned>(t + 11));
            while (!done.load()) {
                round(rng);
                rounds[static_cast<std::size_t>(t)].fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    };
    auto pick = [](std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto someMix = [&](std::mt19937& rng) -> std::optional<std::string> {
        const auto held = store().mixes();
        if (held->empty()) return std::nullopt;
        return (held->begin() + pick(rng, 0, static_cast<int>(held->size()) - 1))->first;
    };
    std::vector<std::thread> threads;
    threads.push_back(worker(0, [&](std::mt19937& rng) {  // notes
        const int note = pick(rng, 40, 90);
        ops.causeMidiNoteOnSideEffect({note});
        if (pick(rng, 0, 2) != 0) ops.causeMidiNoteOffSideEffect({note});
    }));
    threads.push_back(worker(1, [&](std::mt19937& rng) {  // conversions
        if (pick(rng, 0, 3) == 0)
            ops.causeConvertMixerRecordingToSampleSideEffect({pick(rng, 1, 3), 100, std::nullopt});
        else if (pick(rng, 0, 20) == 0)
            ops.causeFinalizeMixerRecordingAsSampleSideEffect({"", 0, std::nullopt});
    }));
    threads.push_back(worker(2, [&](std::mt19937& rng) {  // mixes into slots
        if (pick(rng, 0, 4) == 0) ops.causeFinalizeMixerRecordingAsMixSideEffect();
        if (const auto id = someMix(rng)) ops.causeSendMixToMixVoiceSideEffect({*id, std::nullopt, pick(rng, 0, 7)});
        ops.causeControlPlayOfMixSideEffect({pick(rng, 0, 7), pick(rng, 0, 1) == 1});
    }));
    threads.push_back(worker(3, [&](std::mt19937& rng) {  // outlines, positions, sent mixes
        if (const auto id = someMix(rng)) ops.causeGetMixAmplitudesSideEffect({*id});
        ops.causeGetMixPlaybackPositionSideEffect({pick(rng, 0, 7)});
        if (pick(rng, 0, 10) == 0) {
            model::ConcreteMixSpec spec{channel(std::vector<float>(3000, 0.25f)),
                                        channel(std::vector<float>(2000, 0.5f))};
            ops.causeSendMixToMixVoiceSideEffect({std::nullopt, spec, pick(rng, 0, 7)});
        }
    }));

    std::vector<std::array<float, engine::Mixer::INTERLEAVED_SIZE>> played;
    played.reserve(1300);
    auto fewest = [&] {
        int least = rounds[0].load();
        for (const auto& r : rounds) least = std::min(least, r.load());
        return least;
    };
    // The blocks are paced by the threads' rounds, not by the clock: block b
    // waits until each thread has done (b + 1) * 20 / 1300 rounds, so that by
    // the last block the tap can hold each has done 20, however loaded the machine.
    while (played.size() < 1300 && (played.size() < 300 || fewest() < 20)) {
        const int due = static_cast<int>((played.size() + 1) * 20 / 1300);
        while (fewest() < due) std::this_thread::yield();
        played.emplace_back();
        mixer().renderBlock(played.back().data());
    }
    done.store(true);
    for (std::thread& t : threads) t.join();
    ASSERT_GE(fewest(), 20) << "the threads did not get to run";

    const std::int32_t recorded = tap().writePosition();
    ASSERT_EQ(recorded, static_cast<std::int32_t>(played.size() * BLOCK_SIZE));
    EXPECT_EQ(tap().lostBlocks(), lostBefore);
    const auto take = tap().take();
    for (std::size_t b = 0; b < played.size(); ++b)
        for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
            const std::size_t i = b * BLOCK_SIZE + k;
            ASSERT_EQ(std::memcmp(&take->left()[i], &played[b][2 * k], sizeof(float)), 0) << i;
            ASSERT_EQ(std::memcmp(&take->right()[i], &played[b][2 * k + 1], sizeof(float)), 0) << i;
        }

    // Stored as a mix and played alone.
    ops.causeMixerRecordingControlSideEffect({false, true});
    const auto mix = ops.causeFinalizeMixerRecordingAsMixSideEffect();
    ASSERT_TRUE(mix.mixId);
    for (std::int32_t v = 0; v < engine::Mixer::VOICE_COUNT; ++v) mixer().voice(v).setState(engine::VoiceState::MUTED);
    mixer().previewVoice().setState(engine::VoiceState::MUTED);
    for (std::int32_t s = 0; s < MixReporter::SLOT_COUNT; ++s) ops.causeControlPlayOfMixSideEffect({s, false});
    ASSERT_TRUE(ops.causeSendMixToMixVoiceSideEffect({mix.mixId, std::nullopt, 0}).isSuccessful);
    std::array<float, engine::Mixer::INTERLEAVED_SIZE> out{};
    for (std::size_t b = 0; b <= played.size(); ++b) {
        mixer().renderBlock(out.data());
        if (b == played.size()) {
            EXPECT_EQ(out, (std::array<float, engine::Mixer::INTERLEAVED_SIZE>{}));  // the end: silence
            break;
        }
        ASSERT_EQ(std::memcmp(out.data(), played[b].data(), sizeof out), 0) << "block " << b;
    }
}

// Starts, note-ons and keeps race from five threads while the test plays the
// mixer block by block. Every voice is muted and a slot plays a counter
// (frame n: left 2n + 2, right 2n + 3, in units of 2^-22), so the output
// names its own frames: a kept take must be one unbroken run of the counter
// from the first frame of a block. A take spliced from two recordings (a
// start and a note-on landing while it is read, and the callback writing the
// new one from frame 0) shows as a jump. The notes lie beyond the MIDI range:
// they mark the recording, but no voice plays them, not even one that a
// conversion has just made active.
TEST_F(Mixes, KeptTakesAreNeverSplicedWhileStartsNoteOnsAndKeepsRace) {
    constexpr std::size_t BLOCKS = 600;
    constexpr std::size_t MOST_BLOCKS = 4 * BLOCKS;  // while nothing was kept yet
    constexpr int ROUNDS = 20;                       // of each pacing thread, at least
    constexpr int STRETCH = 6;                       // blocks between starts, at most
    constexpr float UNIT = 0x1p-22f;
    // Every voice's notes end first; a muted voice would keep them.
    auto sounding = [this] {
        bool any = false;
        for (std::int32_t v = 0; v < engine::Mixer::VOICE_COUNT; ++v) any = any || mixer().voice(v).hasSoundingNote();
        return any;
    };
    for (std::int32_t v = 0; v < engine::Mixer::VOICE_COUNT; ++v) {
        mixer().voice(v).setState(engine::VoiceState::ACTIVE);
        mixer().voice(v).releaseAll();
    }
    mixer().previewVoice().setState(engine::VoiceState::MUTED);
    for (int b = 0; b < 2000 && sounding(); ++b) render();
    ASSERT_FALSE(sounding());
    for (std::int32_t v = 0; v < engine::Mixer::VOICE_COUNT; ++v) mixer().voice(v).setState(engine::VoiceState::MUTED);
    // Loaded, so the library's restart at the end empties the slot again.
    store().ensureLoaded();
    std::vector<float> left(MOST_BLOCKS * BLOCK_SIZE), right(MOST_BLOCKS * BLOCK_SIZE);
    for (std::size_t n = 0; n < left.size(); ++n) {
        left[n] = static_cast<float>(2 * n + 2) * UNIT;
        right[n] = static_cast<float>(2 * n + 3) * UNIT;
    }
    mixer().mixSlots().slot(0).assign("counter", channel(std::move(left)), channel(std::move(right)), true,
                                      mixer().reclaimer());

    auto& ops = operations();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> rendered{0};
    std::array<std::atomic<int>, 4> rounds{};
    std::atomic<int> kept{0};
    auto pick = [](std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto paced = [&](int t, auto&& round) {
        return std::thread([&, t, round] {
            std::mt19937 rng(static_cast<unsigned>(t + 31));
            while (!done.load()) {
                round(rng);
                rounds[static_cast<std::size_t>(t)].fetch_add(1);
                std::this_thread::yield();
            }
        });
    };
    // What each keeping thread got: mono tables, stereo mixes.
    std::vector<std::vector<float>> converted, finalized;
    std::vector<MixReporter::Channels> mixes;
    reporters::CollectionReporter& collection = engine.stores().collection;
    auto cachedTable = [&collection](const std::string& id) -> std::vector<float> {
        const auto cached = collection.cachedInstruments().get(id);
        const auto* sampler = cached ? std::get_if<reporters::CachedSampler>(cached.get()) : nullptr;
        return sampler && sampler->table ? *sampler->table : std::vector<float>{};
    };
    std::vector<std::thread> threads;
    threads.push_back(paced(0, [&](std::mt19937& rng) {  // note-ons
        ops.causeMidiNoteOnSideEffect({pick(rng, 128, 140)});
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }));
    threads.push_back(paced(1, [&](std::mt19937& rng) {  // conversions onto voices 1 to 3
        const int voice = pick(rng, 1, 3);
        if (ops.causeConvertMixerRecordingToSampleSideEffect({voice, 0, std::nullopt}).isSuccessful) {
            converted.push_back(cachedTable("transient_" + std::to_string(voice)));
            kept.fetch_add(1);
        }
    }));
    threads.push_back(paced(2, [&](std::mt19937&) {  // samplers in the collection
        if (ops.causeFinalizeMixerRecordingAsSampleSideEffect({"", 0, std::nullopt}).isSuccessful) {
            const auto members = engine.stores().collection.members();
            finalized.push_back(cachedTable((members->end() - 1)->first));
            kept.fetch_add(1);
        }
    }));
    threads.push_back(paced(3, [&](std::mt19937&) {  // mixes
        const auto mix = ops.causeFinalizeMixerRecordingAsMixSideEffect();
        if (mix.mixId) {
            mixes.push_back(store().mixes()->at(*mix.mixId));
            kept.fetch_add(1);
        }
    }));
    threads.emplace_back([&] {  // starts every few blocks, now and then after a stop, mostly with a note
        std::mt19937 rng(37);
        while (!done.load()) {
            if (pick(rng, 0, 3) == 0) ops.causeMixerRecordingControlSideEffect({false, true});
            ops.causeMixerRecordingControlSideEffect({true, true});
            if (pick(rng, 0, 3) != 0) ops.causeMidiNoteOnSideEffect({pick(rng, 128, 140)});
            const std::size_t next = rendered.load() + static_cast<std::size_t>(pick(rng, 1, STRETCH));
            while (!done.load() && rendered.load() < next) std::this_thread::yield();
        }
    });

    auto fewest = [&] {
        int least = rounds[0].load();
        for (const auto& r : rounds) least = std::min(least, r.load());
        return least;
    };
    // Paced by the threads' rounds, not by the clock (see the test above).
    // Until something is kept, a yield after each block lets the others run
    // between blocks: on a busy CPU, blocks rendered in bursts gated by the
    // keepers' rounds met every keep just after a start, on an empty take.
    // Past BLOCKS the play goes on until something was kept.
    for (std::size_t b = 0; b < BLOCKS || (kept.load() == 0 && b < MOST_BLOCKS); ++b) {
        const int due = static_cast<int>(std::min(b + 1, BLOCKS) * ROUNDS / BLOCKS);
        while (fewest() < due) std::this_thread::yield();
        render();
        rendered.store(b + 1);
        if (kept.load() == 0) std::this_thread::yield();
    }
    done.store(true);
    for (std::thread& t : threads) t.join();
    ASSERT_GE(fewest(), ROUNDS) << "the threads did not get to run";

    // A kept take holds the counter's frames first, first + 1, ... with
    // `first` on a block boundary, read back from its frame 0.
    auto expectRun = [&](std::span<const float> take, auto&& counter, const char* what) {
        ASSERT_FALSE(take.empty()) << what;
        ASSERT_EQ(take.size() % BLOCK_SIZE, 0u) << what;
        const std::int64_t first = counter.frameOf(take[0]);
        ASSERT_TRUE(first >= 0 && first % static_cast<std::int64_t>(BLOCK_SIZE) == 0)
            << what << " begins at frame " << first;
        for (std::size_t i = 0; i < take.size(); ++i)
            ASSERT_EQ(take[i], counter.at(static_cast<std::size_t>(first) + i))
                << what << ": frame " << i << " of " << take.size();
    };
    struct Mono {  // (left + right) / 2: 4n + 5 in units of 2^-23
        std::int64_t frameOf(float value) const { return (static_cast<std::int64_t>(value * 0x1p23f) - 5) / 4; }
        float at(std::size_t n) const { return static_cast<float>(4 * n + 5) * 0x1p-23f; }
    };
    struct Channel {
        std::int64_t offset;  // 2 for left, 3 for right
        std::int64_t frameOf(float value) const { return (static_cast<std::int64_t>(value * 0x1p22f) - offset) / 2; }
        float at(std::size_t n) const {
            return static_cast<float>(2 * static_cast<std::int64_t>(n) + offset) * 0x1p-22f;
        }
    };
    for (const auto& table : converted) expectRun(table, Mono{}, "converted");
    for (const auto& table : finalized) expectRun(table, Mono{}, "finalized");
    for (const auto& [l, r] : mixes) {
        ASSERT_EQ(l->size(), r->size());
        expectRun(*l, Channel{2}, "mix left");
        expectRun(*r, Channel{3}, "mix right");
    }
    EXPECT_GT(converted.size() + finalized.size() + mixes.size(), 0u);
}

}  // namespace
