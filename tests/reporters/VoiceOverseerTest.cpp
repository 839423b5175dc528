/*
 * Checks how the voice store reads, shows, restores, changes and saves the settings of eight mixer
 * voices, using a real mixer and a temporary storage root. A test writes a voices file if it needs
 * one, opens an overseer and calls restore, which builds the mixer from the stored setups;
 * operations that reach the mixer have to come after that. A change is then followed through the
 * mixer voice, the map from snapshots(), the list handed to the publisher and the file. These four
 * do not always agree, and several tests pin down exactly where they differ.
 */
#include "reporters/VoiceOverseer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/Mixer.hpp"
#include "engine/PlaybackTestUtil.hpp"
#include "engine/StandardInstrumentConstruction/Primitive.hpp"
#include "reporters/CentralSerializer.hpp"
#include "reporters/Stores.hpp"
#include "support/ManualScheduler.hpp"
#include "support/StorageTestEnv.hpp"

namespace reporters {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using engine::VoiceEffect;
using engine::VoiceState;
using engine::Instrument::StandardInstrument;
using Instruments = std::shared_ptr<const engine::Instrument::Instrument>;

// Compares by content, not by pointer: the hold region must consist of one frame equal to a
// freshly generated saw. A null pointer or another kind of instrument fails the cast and gives
// false.
bool isDefaultSaw(const Instruments& instrument) {
    const auto* saw = dynamic_cast<const StandardInstrument*>(instrument.get());
    return saw != nullptr && saw->holdFrames()->size() == 1 &&
           *saw->holdFrames()->front() == *engine::StandardInstrumentConstruction::Saw().generateFrame();
}

// A stored snapshot as the file holds it.
std::string stored(int voice, std::string_view state, std::string_view cacheId, std::string_view type = "STANDARD",
                   std::string_view rest = R"("panBias":0.0,"gain":0.5,"voiceEffect":null,"instrumentName":"M",)"
                                           R"("activeSequenceId":null,"sustainStart":null,"sustainEnd":null,)"
                                           R"("sampleLength":null)") {
    // The rest argument is pasted in as raw JSON members after a comma, so it must not be empty or
    // end in a comma. Key order matters too, because tests compare this text with encoder output
    // character by character. The default gain of 0.5 differs from the 1.0 of an unsaved voice,
    // which lets a test tell stored settings from defaults.
    return R"({"voiceIndex":)" + std::to_string(voice) + R"(,"voiceState":")" + std::string(state) +
           R"(","instrumentCacheId":")" + std::string(cacheId) + R"(","instrumentType":")" + std::string(type) + "\"," +
           std::string(rest) + "}";
}

// Voice 0 is the one voice that starts ACTIVE; the other seven start MUTED.
std::string defaultJson(int voice) {
    return stored(voice, voice == 0 ? "ACTIVE" : "MUTED", "default_saw", "STANDARD",
                  R"("panBias":0.0,"gain":1.0,"voiceEffect":null,"instrumentName":"Saw","activeSequenceId":null,)"
                  R"("sustainStart":null,"sustainEnd":null,"sampleLength":null)");
}

// A store over a mixer of the test's own, under a temporary storage root.
class VoiceStore : public ::testing::Test {
protected:
    // Declared before the library, which is built from its root; members are destroyed in reverse
    // order, so the library also goes first.
    testsupport::TempStorage storage;
    // Null until restore() runs, so a test must call that before it touches the mixer or an
    // operation that needs it.
    std::unique_ptr<engine::Mixer> mixer;
    testsupport::ManualScheduler libraryClock;      // stands still: the library saves nothing by itself
    Stores library{storage.root(), &libraryClock};  // the collection and recents assignments read

    fs::path file() const { return storage.root() / "voices"; }
    void writeVoices(const std::string& text) {
        fs::create_directories(storage.root());
        testsupport::writeFile(file(), text);
    }
    // Returns the contents of the files set aside rather than their names, so a test can check
    // that the unreadable text was kept unchanged. Directory order is unspecified, so comparing
    // more than one entry would need sorting.
    std::vector<std::string> setAside() const {
        std::vector<std::string> aside;
        if (!fs::exists(storage.root())) return aside;
        for (const auto& entry : fs::directory_iterator(storage.root()))
            if (entry.path().filename().string().starts_with("voices.unreadable-"))
                aside.push_back(testsupport::readFile(entry.path()));
        return aside;
    }
    // The default delay of an hour keeps timed saves out of tests that do not study them. Tests
    // about saving pass a short delay or a scheduler of their own.
    std::unique_ptr<VoiceOverseer> open(std::chrono::milliseconds saveDelay = 1h,
                                        platform::tasks::Scheduler* saves = nullptr) {
        // The mixer is handed over as a function because it does not exist yet: its voices are
        // built from this very overseer. Dereferencing the pointer here instead of inside the
        // lambda would use a null pointer.
        return std::make_unique<VoiceOverseer>(
            storage.root(), [this]() -> engine::Mixer& { return *mixer; },
            VoiceLibrary{library.collection, library.recents, library.userBlocks}, saveDelay, saves);
    }
    // As the process starts: the mixer's voices built from the store.
    void restore(VoiceOverseer& overseer) { mixer = std::make_unique<engine::Mixer>(overseer.restoreSetups()); }
    std::array<VoiceState, 8> mixerStates() const {
        std::array<VoiceState, 8> states{};
        for (std::int32_t i = 0; i < 8; ++i) states[static_cast<std::size_t>(i)] = mixer->voice(i).state();
        return states;
    }
};

// Short names keep the tables of eight states readable on one line, with the position as the voice
// index.
constexpr VoiceState A = VoiceState::ACTIVE;
constexpr VoiceState M = VoiceState::MUTED;
constexpr VoiceState G = VoiceState::GATE;

// Fetches before restoring, so the defaults have to be shown while there is still no mixer.
TEST_F(VoiceStore, AFreshStartShowsTheEightDefaultsPlaysDefaultSawsAndWritesNothing) {
    auto overseer = open(50ms);
    int lookups = 0;
    // Counts calls, to show that default voices get their saw without asking the cache for an
    // instrument.
    overseer->setInstrumentLookup([&](const std::string&, model::InstrumentType) -> Instruments {
        ++lookups;
        return nullptr;
    });
    std::string expected = "[";
    for (int i = 0; i < 8; ++i) expected += (i > 0 ? "," : "") + defaultJson(i);
    EXPECT_EQ(codec::json::encode(overseer->fetch()), expected + "]");

    restore(*overseer);
    EXPECT_EQ(mixerStates(), (std::array{A, M, M, M, M, M, M, M}));
    for (std::int32_t i = 0; i < 8; ++i) {
        const engine::Voice& voice = mixer->voice(i);
        EXPECT_EQ(voice.pan(), 0.0f);
        EXPECT_EQ(voice.gain(), 1.0f);
        EXPECT_EQ(voice.voiceEffect(), std::nullopt);
        EXPECT_TRUE(isDefaultSaw(voice.instrument())) << i;
    }
    EXPECT_EQ(lookups, 0);
    // Six times the 50 ms save delay, so a save wrongly scheduled by fetching or restoring would
    // have reached the disk by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(file()));
}

// What a stored "voices" file reads as, shown and restored; what cannot be
// decoded is set aside and every voice starts from its default.
TEST_F(VoiceStore, StoredFilesReadAsTheyShould) {
    // Leaves out gain, sustainStart, sustainEnd and sampleLength, which may be missing, and
    // carries a sequence id that must not survive loading.
    const std::string withoutOptionals =
        R"({"voiceIndex":1,"voiceState":"ACTIVE","instrumentCacheId":"m1","instrumentType":"STANDARD",)"
        R"("panBias":0.25,"voiceEffect":null,"instrumentName":"M","activeSequenceId":"seq"})";
    // One file text with the states expected from both fetch and the mixer, whether the file is
    // set aside, and the exact JSON shown for voice 1.
    struct Case {
        const char* name;
        std::string text;
        std::array<VoiceState, 8> states;
        bool setAside;
        std::string shownVoice1;
    };
    // The first case shows the state mapping: GATE and ACTIVE stay, while PLAYING_SEQUENCE on
    // voice 2 and RECORDING on voice 4 come back as MUTED. Voice 0 has no entry there and keeps
    // its ACTIVE default. The second fills a missing gain with 1.0 and drops the sequence id. The
    // last two show that one bad entry rejects the whole file: voiceEffect may be null but its key
    // must be present, and a state must be a known name.
    const Case cases[] = {
        {"sequence, gate and recording",
         "{" + (R"("1":)" + stored(1, "GATE", "m1")) + (R"(,"2":)" + stored(2, "PLAYING_SEQUENCE", "m1")) +
             (R"(,"4":)" + stored(4, "RECORDING", "m1")) + (R"(,"5":)" + stored(5, "ACTIVE", "m1")) + "}",
         {A, G, M, M, M, A, M, M},
         false,
         stored(1, "GATE", "m1")},
        {"optional keys missing, a stored sequence id",
         R"({"1":)" + withoutOptionals + "}",
         {A, A, M, M, M, M, M, M},
         false,
         stored(1, "ACTIVE", "m1", "STANDARD",
                R"("panBias":0.25,"gain":1.0,"voiceEffect":null,"instrumentName":"M","activeSequenceId":null,)"
                R"("sustainStart":null,"sustainEnd":null,"sampleLength":null)")},
        {"no voiceEffect",
         R"({"1":{"voiceIndex":1,"voiceState":"ACTIVE","instrumentCacheId":"m1","instrumentType":"STANDARD",)"
         R"("panBias":0.0,"instrumentName":"M","activeSequenceId":null}})",
         {A, M, M, M, M, M, M, M},
         true,
         defaultJson(1)},
        {"an unknown state",
         R"({"1":)" + stored(1, "SLEEPING", "m1") + "}",
         {A, M, M, M, M, M, M, M},
         true,
         defaultJson(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file and anything set aside by the previous case, since all cases share one
        // storage root; writeVoices creates the directory again.
        fs::remove_all(storage.root());
        writeVoices(c.text);
        auto overseer = open();
        // Capturing starts after the overseer is opened, so the message about an unreadable file
        // has to be printed during the first fetch.
        testing::internal::CaptureStderr();
        const auto shown = overseer->fetch();
        const std::string printed = testing::internal::GetCapturedStderr();
        std::array<VoiceState, 8> shownStates{};
        for (std::size_t i = 0; i < 8; ++i) shownStates[i] = shown[i].voiceState;
        EXPECT_EQ(shownStates, c.states);
        EXPECT_EQ(codec::json::encode(shown[1]), c.shownVoice1);

        // Restoring after the fetch must give the mixer the same states that were shown, also when
        // the file has already been set aside.
        restore(*overseer);
        EXPECT_EQ(mixerStates(), c.states);
        if (c.setAside) {
            // Exactly one copy is expected although both fetch and restore have run, so the file
            // is not set aside twice.
            EXPECT_EQ(setAside(), std::vector<std::string>{c.text});
            EXPECT_FALSE(fs::exists(file()));
            EXPECT_NE(printed.find("voices"), std::string::npos) << printed;
        } else {
            EXPECT_TRUE(setAside().empty());
            EXPECT_EQ(testsupport::readFile(file()), c.text);  // loading never writes
        }
    }
}

// Covers the ways an instrument can be found or missed: voices 1 and 2 hit the cache, 5 has an
// unknown id, 6 a known id under the wrong kind, 7 makes the lookup throw, and key 9 is no voice
// at all.
TEST_F(VoiceStore, RestoreGivesEachVoiceItsSnapshotAndItsCachedInstrumentOrTheDefaultSaw) {
    const Instruments member = engine::testing_util::sineInstrument();
    const Instruments sampler = engine::testing_util::constantInstrument(0.5f);
    writeVoices("{" +
                (R"("1":)" + stored(1, "ACTIVE", "m1", "STANDARD",
                                    R"("panBias":-0.5,"gain":0.5,"voiceEffect":{"flange":0.25,"unison":true,)"
                                    R"("samplerEffects":null},"instrumentName":"M","activeSequenceId":null)")) +
                (R"(,"2":)" + stored(2, "GATE", "s1", "SAMPLER",
                                     R"("panBias":0.5,"gain":0.75,"voiceEffect":null,"instrumentName":"S",)"
                                     R"("activeSequenceId":null,"sustainStart":10,"sustainEnd":null,)"
                                     R"("sampleLength":1.5)")) +
                (R"(,"5":)" + stored(5, "ACTIVE", "transient_5", "STANDARD",
                                     R"("panBias":0.0,"gain":1.0,"voiceEffect":null,"instrumentName":null,)"
                                     R"("activeSequenceId":null)")) +
                (R"(,"6":)" + stored(6, "PLAYING_SEQUENCE", "m1", "ONE_SHOT")) +
                (R"(,"7":)" + stored(7, "ACTIVE", "boom")) + (R"(,"9":)" + stored(9, "ACTIVE", "m1")) + "}");
    auto overseer = open();
    std::vector<std::pair<std::string, model::InstrumentType>> asked;
    // Records the request before answering, so the throwing one is listed too. The answer depends
    // on id and kind together, which is why m1 asked for as ONE_SHOT yields null.
    overseer->setInstrumentLookup([&](const std::string& id, model::InstrumentType type) -> Instruments {
        asked.emplace_back(id, type);
        if (id == "boom") throw std::runtime_error("the cache cannot answer");
        if (id == "m1" && type == model::InstrumentType::STANDARD) return member;
        if (id == "s1" && type == model::InstrumentType::SAMPLER) return sampler;
        return nullptr;
    });
    // The exception thrown for voice 7 must not escape from restoring: its text goes to stderr and
    // the voice falls back to the default saw.
    testing::internal::CaptureStderr();
    restore(*overseer);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("the cache cannot answer"), std::string::npos) << printed;

    // Only the voices' own keys are looked up, in voice order, by id and kind.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, model::InstrumentType>>{
                         {"m1", model::InstrumentType::STANDARD},
                         {"s1", model::InstrumentType::SAMPLER},
                         {"transient_5", model::InstrumentType::STANDARD},
                         {"m1", model::InstrumentType::ONE_SHOT},
                         {"boom", model::InstrumentType::STANDARD}}));
    // Voice 7 stays ACTIVE although its instrument could not be loaded, and voice 6 is MUTED
    // because of its stored PLAYING_SEQUENCE, not because of the missed lookup.
    EXPECT_EQ(mixerStates(), (std::array{A, A, G, M, M, A, M, A}));
    // Pans come straight from the file. Restoring does not spread the active voices, or voices 0,
    // 5 and 7 would not all sit at 0.
    const std::array<float, 8> pans{0.0f, -0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    // Voices 6 and 7 take 0.5 from the default text of stored(), while voices 0, 3 and 4 have no
    // entry and get 1.0.
    const std::array<float, 8> gains{1.0f, 0.5f, 0.75f, 1.0f, 1.0f, 1.0f, 0.5f, 0.5f};
    for (std::int32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const engine::Voice& voice = mixer->voice(i);
        EXPECT_EQ(voice.pan(), pans[static_cast<std::size_t>(i)]);
        EXPECT_EQ(voice.gain(), gains[static_cast<std::size_t>(i)]);
        EXPECT_EQ(voice.voiceEffect(), i == 1 ? std::optional(VoiceEffect{0.25f, true, std::nullopt}) : std::nullopt);
        if (i == 1) {
            // Pointer equality: the voice must share the cached object, not hold a copy of it.
            EXPECT_EQ(voice.instrument(), member);
        } else if (i == 2) {
            EXPECT_EQ(voice.instrument(), sampler);
        } else {
            EXPECT_TRUE(isDefaultSaw(voice.instrument()));
        }
    }
    // The transient voice plays the default saw and is still shown by its id.
    const VoiceSnapshot shown = overseer->fetch()[5];
    EXPECT_EQ(shown.instrumentCacheId, "transient_5");
    EXPECT_EQ(shown.instrumentName, std::nullopt);
}

TEST_F(VoiceStore, EveryOperationChecksTheVoiceIndexBeforeChangingAnything) {
    // Gives voice 7 a stored snapshot, so the map compared below is not empty and a stray change
    // has something to damage.
    writeVoices(R"({"7":)" + stored(7, "ACTIVE", "m1") + "}");
    auto overseer = open();
    restore(*overseer);
    int pushes = 0;
    overseer->setPublisher([&](std::shared_ptr<const VoiceOverseer::SnapshotList>) { ++pushes; });
    // Holding this pointer keeps the old map alive, so a replacement could not reuse its address
    // and pass the identity check below by accident.
    const auto snapshotsBefore = overseer->snapshots();
    std::array<Instruments, 8> instrumentsBefore;
    for (std::int32_t i = 0; i < 8; ++i) instrumentsBefore[static_cast<std::size_t>(i)] = mixer->voice(i).instrument();
    const auto statesBefore = mixerStates();

    const Instruments sine = engine::testing_util::sineInstrument();
    const std::pair<const char*, std::function<void(std::int32_t)>> operations[] = {
        {"pan", [&](std::int32_t v) { overseer->setVoicePan(v, 0.3f); }},
        {"gain", [&](std::int32_t v) { overseer->setVoiceGain(v, 0.3f); }},
        {"effect", [&](std::int32_t v) { overseer->setVoiceEffect(v, 0.5f, true, std::nullopt); }},
        {"instrument",
         [&](std::int32_t v) {
             overseer->placeInstrument(v, sine,
                                       {"transient_" + std::to_string(v), model::InstrumentType::STANDARD, "N"});
         }},
    };
    // The indices -1 and 8 lie just outside the valid range 0 to 7; the two extremes would expose
    // a check that overflows or narrows the index.
    for (const auto& [name, operation] : operations)
        for (const std::int32_t voice : {-1, 8, INT32_MIN, INT32_MAX}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(voice));
            EXPECT_THROW(operation(voice), std::out_of_range);
        }
    EXPECT_EQ(pushes, 0);
    EXPECT_EQ(overseer->snapshots(), snapshotsBefore);  // the very same map
    EXPECT_EQ(mixerStates(), statesBefore);
    for (std::int32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const engine::Voice& voice = mixer->voice(i);
        EXPECT_EQ(voice.instrument(), instrumentsBefore[static_cast<std::size_t>(i)]);
        EXPECT_EQ(voice.pan(), 0.0f);
        EXPECT_EQ(voice.gain(), i == 7 ? 0.5f : 1.0f);
        EXPECT_EQ(voice.voiceEffect(), std::nullopt);
    }
}

// Follows three setters on a voice without a stored snapshot and then on one with it. None of them
// may create a snapshot; that is left to placing an instrument.
TEST_F(VoiceStore, GainEffectAndPanChangeTheMixerVoiceAndOnlyAStoredSnapshot) {
    // The delay is real time and short, because the test waits for the file to appear.
    auto overseer = open(100ms);
    restore(*overseer);
    std::vector<std::shared_ptr<const VoiceOverseer::SnapshotList>> pushed;
    overseer->setPublisher([&](std::shared_ptr<const VoiceOverseer::SnapshotList> list) { pushed.push_back(list); });

    // A voice without a stored snapshot: the mixer changes, the map stays empty.
    overseer->setVoiceGain(2, 0.8f);
    EXPECT_EQ(mixer->voice(2).gain(), 0.8f);
    ASSERT_EQ(pushed.size(), 1u);
    // The pushed list still shows the default gain of 1.0 for voice 2 while its mixer voice is
    // already at 0.8: the list is built from stored snapshots and defaults, not from the mixer.
    EXPECT_EQ(pushed[0]->at(2), VoiceOverseer::defaultSnapshot(2));
    EXPECT_TRUE(overseer->snapshots()->empty());
    // Even a change that leaves the map empty schedules a save, which writes an empty object.
    ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(file()); }));
    EXPECT_EQ(testsupport::readFile(file()), "{}");

    const engine::SamplerEffects samplerEffects{{5.0f, 10.0f, 0.5f, 80.0f}, 100, 400, true, false, false};
    EXPECT_EQ(overseer->setVoiceEffect(5, std::nullopt, true, samplerEffects),
              (VoiceEffect{0.0f, true, samplerEffects}));  // no flange given and none before
    EXPECT_EQ(mixer->voice(5).voiceEffect(), (VoiceEffect{0.0f, true, samplerEffects}));
    EXPECT_TRUE(overseer->snapshots()->empty());

    // A stored snapshot follows the gain and the effect, not the pan.
    overseer->placeInstrument(2, engine::testing_util::sineInstrument(), {"m1", model::InstrumentType::STANDARD, "M"});
    // Read after the placement, which spreads the pans, so that the later check isolates what
    // setVoicePan does.
    const float pan = overseer->snapshots()->at("2").panBias;
    overseer->setVoiceGain(2, 0.25f);
    overseer->setVoiceEffect(2, 0.75f, false, std::nullopt);
    EXPECT_EQ(overseer->setVoiceEffect(2, std::nullopt, true, samplerEffects),
              (VoiceEffect{0.75f, true, samplerEffects}));  // the current flange kept
    const std::size_t pushes = pushed.size();
    // A pan change reaches only the mixer voice: nothing is pushed, and the stored panBias keeps
    // the value read above.
    overseer->setVoicePan(2, 3.0f);
    EXPECT_EQ(mixer->voice(2).pan(), 3.0f);  // unclamped: the mixer clamps
    EXPECT_EQ(pushed.size(), pushes);

    const VoiceSnapshot& snapshot = overseer->snapshots()->at("2");
    EXPECT_EQ(snapshot.gain, 0.25f);
    EXPECT_EQ(snapshot.voiceEffect, (VoiceEffect{0.75f, true, samplerEffects}));
    EXPECT_EQ(snapshot.panBias, pan);
    EXPECT_EQ(mixer->voice(2).gain(), 0.25f);
    EXPECT_EQ(pushed.back()->at(2), snapshot);
    EXPECT_EQ(overseer->snapshots()->size(), 1u);
}

TEST_F(VoiceStore, PlacingAnInstrumentActivatesTheVoiceSpreadsThePansAndRecordsIt) {
    // The two sets of sampler effects differ in their values, so the result shows whether the
    // placement's set replaced the stored one.
    const engine::SamplerEffects kept{{0.0f, 0.0f, 1.0f, 100.0f}, 0, std::nullopt, false, true, false};
    const engine::SamplerEffects recorded{{1.0f, 2.0f, 0.5f, 30.0f}, 20, 90, true, false, true};
    writeVoices(
        "{" + (R"("0":)" + stored(0, "ACTIVE", "m0")) +
        (R"(,"3":)" + stored(3, "MUTED", "old", "STANDARD",
                             R"("panBias":0.0,"gain":0.5,"voiceEffect":{"flange":0.5,"unison":true,)"
                             R"("samplerEffects":)" +
                                 codec::json::encode(kept) + R"(},"instrumentName":"Old","activeSequenceId":null)")) +
        "}");
    auto overseer = open();
    restore(*overseer);
    std::vector<std::shared_ptr<const VoiceOverseer::SnapshotList>> pushed;
    overseer->setPublisher([&](std::shared_ptr<const VoiceOverseer::SnapshotList> list) { pushed.push_back(list); });

    // A sampler by cache id: its own sampler effects, flange and unison kept.
    const Instruments sampler = engine::testing_util::constantInstrument(0.5f);
    VoiceOverseer::Placement placement("s1", model::InstrumentType::SAMPLER, "Pluck");
    placement.sustainStart = 4800;
    placement.sustainEnd = 19200;
    placement.sampleLength = 2.0f;
    // Receives the effect the voice had before the placement. Here that is flange 0.5 with unison
    // on, so the result is those two values combined with the recorded sampler effects.
    placement.voiceEffect = [&](const std::optional<VoiceEffect>& before) -> std::optional<VoiceEffect> {
        return VoiceEffect{before ? before->flange : 0.0f, before && before->unison, recorded};
    };
    overseer->placeInstrument(3, sampler, placement);

    const engine::Voice& voice = mixer->voice(3);
    EXPECT_EQ(voice.instrument(), sampler);
    EXPECT_EQ(voice.state(), A);
    // Voices 0 and 3 are now the active ones and are spread evenly around the centre, at -1/6 and
    // 1/6, a step of 1/3. Voice 3 was MUTED in the file, so its activation has to come before the
    // spreading.
    EXPECT_FLOAT_EQ(voice.pan(), 1.0f / 6.0f);
    EXPECT_FLOAT_EQ(mixer->voice(0).pan(), -1.0f / 6.0f);
    const VoiceEffect effect{0.5f, true, recorded};
    EXPECT_EQ(voice.voiceEffect(), effect);
    // The gain of 0.5 is the voice's stored one, since a placement carries no gain. The pan is
    // taken from the mixer, because the snapshot must record the position after spreading.
    const VoiceSnapshot expected{
        3,    A,     "s1", model::InstrumentType::SAMPLER, voice.pan(), 0.5f, effect, "Pluck", std::nullopt,
        4800, 19200, 2.0f};
    const auto snapshots = overseer->snapshots();
    EXPECT_EQ(snapshots->at("3"), expected);
    EXPECT_EQ(snapshots->at("0").panBias, mixer->voice(0).pan());  // every stored pan follows
    EXPECT_EQ(snapshots->size(), 2u);                              // no voice added but the placed one
    // The whole placement, including the new pan of voice 0, reaches the publisher as one list.
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]->at(3), expected);

    // Without an effect change the voice keeps its effect; a placement on a
    // voice without a snapshot adds it last.
    const Instruments sine = engine::testing_util::sineInstrument();
    // This placement sets neither sample fields nor an effect function: the old sample length must
    // be cleared, while the effect stays.
    overseer->placeInstrument(3, sine, {"transient_3", model::InstrumentType::STANDARD, "N"});
    overseer->placeInstrument(6, sine, {"transient_6", model::InstrumentType::ONE_SHOT, std::nullopt});
    EXPECT_EQ(voice.voiceEffect(), effect);
    const VoiceSnapshot& replaced = overseer->snapshots()->at("3");
    EXPECT_EQ(replaced.instrumentName, "N");
    EXPECT_EQ(replaced.sampleLength, std::nullopt);
    std::vector<std::string> keys;
    for (const auto& [key, snapshot] : *overseer->snapshots()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"0", "3", "6"}));
    // With voices 0, 3 and 6 active, the last of the three sits one step of 1/3 to the right of
    // the centre.
    EXPECT_FLOAT_EQ(overseer->snapshots()->at("6").panBias, 1.0f / 3.0f);
}

// The file gives m to voices 0 and 3 and to key 9, and k to voice 5, so the reset must pick by
// cache id and by valid voice index.
TEST_F(VoiceStore, VoicesPlayingARemovedInstrumentGoBackToTheirDefaults) {
    writeVoices("{" + (R"("0":)" + stored(0, "ACTIVE", "m")) + (R"(,"3":)" + stored(3, "GATE", "m")) +
                (R"(,"5":)" + stored(5, "ACTIVE", "k")) + (R"(,"9":)" + stored(9, "ACTIVE", "m")) + "}");
    auto overseer = open();
    restore(*overseer);
    const Instruments member = engine::testing_util::sineInstrument();
    // Puts something other than a saw on both voices, so finding the default saw afterwards proves
    // that the reset replaced it.
    for (std::int32_t v : {0, 3}) mixer->voice(v).setInstrument(member);
    int pushes = 0;
    overseer->setPublisher([&](std::shared_ptr<const VoiceOverseer::SnapshotList>) { ++pushes; });

    EXPECT_EQ(overseer->resetVoicesPlaying("m"), (std::vector<std::int32_t>{0, 3}));
    // The reset mutes both mixer voices, even voice 0, whose default snapshot says ACTIVE.
    EXPECT_EQ(mixerStates(), (std::array{M, M, M, M, M, A, M, M}));
    for (std::int32_t v : {0, 3}) EXPECT_TRUE(isDefaultSaw(mixer->voice(v).instrument())) << v;
    EXPECT_EQ(mixer->voice(5).pan(), 0.0f);  // the one voice left, centred
    const auto snapshots = overseer->snapshots();
    for (std::int32_t v : {0, 3}) {
        // Apart from the pan, which follows the mixer after spreading, the stored entry becomes
        // the plain default. The entry is kept and not erased.
        VoiceSnapshot expected = VoiceOverseer::defaultSnapshot(v);
        expected.panBias = mixer->voice(v).pan();
        EXPECT_EQ(snapshots->at(std::to_string(v)), expected);
    }
    EXPECT_EQ(snapshots->at("0").voiceState, A);           // while its mixer voice is muted
    EXPECT_EQ(snapshots->at("9").instrumentCacheId, "m");  // not a voice
    EXPECT_EQ(snapshots->at("5").instrumentCacheId, "k");
    // Resetting two voices gives a single push.
    EXPECT_EQ(pushes, 1);

    // No voice plays it: nothing pushed, nothing to save.
    const auto unchanged = overseer->snapshots();
    EXPECT_TRUE(overseer->resetVoicesPlaying("a/b").empty());
    EXPECT_EQ(mixer->voice(5).state(), A);
    EXPECT_EQ(pushes, 1);
    EXPECT_EQ(overseer->snapshots(), unchanged);
}

// The file is written once, 2,000 ms after the last change, without the
// names of transient instruments; after a restart such a voice plays the
// default saw under its old id.
TEST_F(VoiceStore, SavedAfterTheLastChangeWithoutTransientNamesAndRestoredSo) {
    const Instruments member = engine::testing_util::sineInstrument();
    // Time moves only through advance(), so the delay is checked to the millisecond without
    // waiting.
    testsupport::ManualScheduler clock;
    {
        auto overseer = open(kSaveDelay, &clock);
        restore(*overseer);
        // The counter is static and so shared by the whole process; only its growth from here on
        // says something about this overseer.
        const auto writesBefore = CentralSerializer::completedWrites();
        overseer->placeInstrument(3, engine::testing_util::constantInstrument(0.5f),
                                  {"transient_3", model::InstrumentType::STANDARD, "N"});
        clock.advance(500ms);
        overseer->placeInstrument(1, member, {"m1", model::InstrumentType::STANDARD, "M"});
        EXPECT_EQ(overseer->fetch()[3].instrumentName, "N");
        // The second placement came at 500 ms, so this reaches 2,499 ms. The first change alone
        // would have been due at 2,000 ms, so a missing file shows that the second one restarted
        // the delay. One more millisecond reaches 500 + 2,000.
        clock.advance(1999ms);
        EXPECT_FALSE(fs::exists(file()));
        clock.advance(1ms);
        ASSERT_TRUE(fs::exists(file()));
        // Long enough for a second save to fire if the first change had left its own timer behind.
        clock.advance(10s);
        EXPECT_EQ(CentralSerializer::completedWrites() - writesBefore, 1u);
        EXPECT_EQ(overseer->fetch()[3].instrumentName, "N");  // only the file drops it
    }
    // The first overseer is gone by now, so the file alone carries the state into the restart
    // below.
    const auto saved = codec::json::decode<VoiceOverseer::SnapshotMap>(testsupport::readFile(file()));
    std::vector<std::string> keys;
    for (const auto& [key, snapshot] : saved) keys.push_back(key);
    // The keys keep the order in which the voices were placed, not numeric order.
    EXPECT_EQ(keys, (std::vector<std::string>{"3", "1"}));
    EXPECT_EQ(saved.at("3").instrumentName, std::nullopt);
    EXPECT_EQ(saved.at("1").instrumentName, "M");

    auto restarted = open();
    restarted->setInstrumentLookup(
        [&](const std::string& id, model::InstrumentType) -> Instruments { return id == "m1" ? member : nullptr; });
    restore(*restarted);
    EXPECT_EQ(mixer->voice(1).instrument(), member);
    EXPECT_TRUE(isDefaultSaw(mixer->voice(3).instrument()));
    EXPECT_EQ(mixer->voice(3).state(), A);
    const VoiceSnapshot shown = restarted->fetch()[3];
    EXPECT_EQ(shown.instrumentCacheId, "transient_3");
    EXPECT_EQ(shown.instrumentType, model::InstrumentType::STANDARD);
    EXPECT_EQ(shown.instrumentName, std::nullopt);
}

// Eight threads change different voices that share one snapshot map. An update built from an
// outdated map would undo another thread's change and leave a wrong final value.
TEST_F(VoiceStore, ConcurrentChangesAllLand) {
    auto overseer = open();
    restore(*overseer);
    const Instruments sine = engine::testing_util::sineInstrument();
    // Gives every voice a stored snapshot first, since gain and effect changes are recorded only
    // for voices that have one.
    for (std::int32_t v = 0; v < 8; ++v)
        overseer->placeInstrument(v, sine, {"m" + std::to_string(v), model::InstrumentType::STANDARD, "M"});
    // Atomic because the publisher may be called on behalf of several threads at once.
    std::atomic<bool> wholeLists{true};
    overseer->setPublisher([&](std::shared_ptr<const VoiceOverseer::SnapshotList> list) {
        if (list->size() != 8) wholeLists = false;
    });
    std::vector<std::thread> threads;
    // One thread per voice makes the outcome predictable: the last round, k = 50, leaves gain and
    // flange at 50/100 = 0.5 and unison on, as 50 is even.
    for (std::int32_t v = 0; v < 8; ++v)
        threads.emplace_back([&, v] {
            for (int k = 1; k <= 50; ++k) {
                overseer->setVoiceGain(v, static_cast<float>(k) / 100.0f);
                overseer->setVoiceEffect(v, static_cast<float>(k) / 100.0f, k % 2 == 0, std::nullopt);
                // Five times per thread, a pan update touches the entries of all voices, mixing
                // whole-map changes with the single-voice ones. It must not bring back older gains
                // or effects.
                if (k % 10 == 0) overseer->syncPanBiases();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(wholeLists);
    const auto snapshots = overseer->snapshots();
    ASSERT_EQ(snapshots->size(), 8u);
    for (std::int32_t v = 0; v < 8; ++v) {
        SCOPED_TRACE(v);
        const VoiceSnapshot& snapshot = snapshots->at(std::to_string(v));
        EXPECT_EQ(snapshot.gain, 0.5f);
        EXPECT_EQ(snapshot.voiceEffect, (VoiceEffect{0.5f, true, std::nullopt}));
        EXPECT_EQ(snapshot.instrumentCacheId, "m" + std::to_string(v));
        EXPECT_EQ(mixer->voice(v).gain(), 0.5f);
    }
}

}  // namespace
}  // namespace reporters
