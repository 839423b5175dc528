#pragma once
// Store traffic for tests against the real server on the fixed port: a driver
// that makes random changes of every store kind (collection, voices,
// sequences, mixes, macros, control mapping) and logs when each was sent and
// answered, and the values those changes set, as the server tree shows them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/SharedModels/ServerTree.hpp"
#include "codec/Json.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"

namespace testsupport {

using StoreClock = std::chrono::steady_clock;

inline constexpr int kStoreVoices = 8;
inline constexpr int kStoreSlots = 8;
// A mix whose file takes a while to write.
inline constexpr std::size_t kBigMixFrames = 600000;

// How a change reaches a file: the store's delayed save (a later change of the
// file postpones it), at once before the answer, or an item file written once
// after the delay (never postponed).
enum class Written { Delayed, AtOnce, ItemDelayed };

// The delay before a save starts, and how long the save may then take.
inline constexpr std::chrono::milliseconds kStoreSaveDelay{2000};
inline constexpr std::chrono::milliseconds kSmallFileWrite{500};
inline constexpr std::chrono::milliseconds kBigFileWrite{2500};

struct Touch {
    std::string file;
    Written how;
    std::chrono::milliseconds writing = kSmallFileWrite;
};

struct Change {
    std::string key;    // what the change sets, as observed in the server tree
    std::string value;  // the key's value after it
    std::vector<Touch> files;
    std::optional<std::string> orElse{};  // also possible while the change is not wholly on disk
    StoreClock::time_point sent{};
    std::optional<StoreClock::time_point> answered{};
};

using Observed = std::map<std::string, std::string>;

inline const char* const kAbsent = "absent";
inline const char* const kPresent = "present";
inline const char* const kEmpty = "empty";

inline std::string gainText(float gain) { return std::to_string(static_cast<double>(gain)); }

// Every key the driver can set, as the server shows it now.
inline Observed observe(const api::ServerTree& tree) {
    Observed seen;
    for (const auto& [id, member] : *tree.collection) seen["member:" + reporters::nameOf(member)] = kPresent;
    for (const auto& [id, sequence] : *tree.sequences) seen["sequence:" + id] = kPresent;
    for (const auto& [id, macro] : *tree.treeBuilderMacros) seen["macro:" + macro.name] = kPresent;
    for (const auto& snapshot : *tree.voiceSnapshots) {
        const std::string voice = "voice:" + std::to_string(snapshot.voiceIndex);
        seen[voice + ":state"] = codec::json::encode(snapshot.voiceState);
        seen[voice + ":gain"] = gainText(snapshot.gain);
    }
    for (const auto& slot : *tree.mixVoices) {
        std::string value = kEmpty;
        if (slot.mixId) {
            const auto* mix = tree.mixes->find(*slot.mixId);
            value = mix ? std::to_string(mix->lengthInFrames) : "unlisted " + *slot.mixId;
        }
        seen["slot:" + std::to_string(slot.slotIndex)] = value;
    }
    static const std::regex CODE(R"re("code":"([0-9]+)")re");
    std::smatch code;
    const std::string mapping = codec::json::encode(*tree.controlMapping);
    seen["mapping"] = std::regex_search(mapping, code, CODE) ? code[1].str() : kAbsent;
    return seen;
}

// The same keys as the store files under `root` hold them: what a restart
// would show. A file that does not decode shows as such under "unreadable".
inline Observed observeStored(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    const auto text = [&](const std::string& name) -> std::optional<std::string> {
        if (!fs::exists(root / name)) return std::nullopt;
        return readFile(root / name);
    };
    using codec::json::OrderedMap;
    struct MixFile {
        std::vector<float> left;
        static constexpr auto fields() { return std::tuple{codec::json::field("left", &MixFile::left)}; }
    };
    Observed seen;
    try {
        if (const auto members = text("collection"))
            for (const auto& [id, member] :
                 codec::json::decode<OrderedMap<std::string, reporters::CollectionMemberDescription>>(*members))
                seen["member:" + reporters::nameOf(member)] = kPresent;
        if (const auto sequences = text("sequences"))
            for (const auto& [id, sequence] :
                 codec::json::decode<OrderedMap<std::string, model::InMemorySequence>>(*sequences))
                seen["sequence:" + id] = kPresent;
        if (const auto macros = text("tree_builder_macros"))
            for (const auto& [id, macro] :
                 codec::json::decode<OrderedMap<std::string, model::TreeBuilderMacro>>(*macros))
                seen["macro:" + macro.name] = kPresent;
        // A voice without a stored snapshot starts as after a fresh start.
        OrderedMap<std::string, reporters::VoiceSnapshot> voices;
        if (const auto stored = text("voices")) voices = codec::json::decode<decltype(voices)>(*stored);
        for (int voice = 0; voice < kStoreVoices; ++voice) {
            reporters::VoiceSnapshot snapshot;
            snapshot.voiceState = voice == 0 ? engine::VoiceState::ACTIVE : engine::VoiceState::MUTED;
            if (const auto* found = voices.find(std::to_string(voice))) snapshot = *found;
            const std::string key = "voice:" + std::to_string(voice);
            seen[key + ":state"] = codec::json::encode(snapshot.voiceState);
            seen[key + ":gain"] = gainText(snapshot.gain);
        }
        // A slot whose mix file is missing starts empty.
        std::vector<std::optional<std::string>> slots;
        if (const auto stored = text("mix_voices")) slots = codec::json::decode<decltype(slots)>(*stored);
        slots.resize(kStoreSlots);
        for (int slot = 0; slot < kStoreSlots; ++slot) {
            std::string value = kEmpty;
            const auto& id = slots[static_cast<std::size_t>(slot)];
            if (const auto mix = id ? text("mix_" + *id) : std::nullopt)
                value = std::to_string(codec::json::decode<MixFile>(*mix).left.size());
            seen["slot:" + std::to_string(slot)] = value;
        }
        static const std::regex CODE(R"re("code":"([0-9]+)")re");
        std::smatch code;
        const std::string mapping = text("control_mapping").value_or("");
        seen["mapping"] = std::regex_search(mapping, code, CODE) ? code[1].str() : kAbsent;
    } catch (const std::exception& e) {
        seen["unreadable"] = e.what();
    }
    return seen;
}

inline std::string valueOf(const Observed& seen, const std::string& key) {
    const auto it = seen.find(key);
    return it == seen.end() ? kAbsent : it->second;
}

// A JSON array of `count` copies of one number.
inline std::string floats(std::size_t count, const char* value) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        text += value;
    }
    return text + "]";
}

// Drives changes of every store kind against the server on the port and
// keeps what it asked, when, and what the server answered.
class StoreDriver {
public:
    StoreDriver(std::mt19937& random, const Observed& now, std::vector<Change>& log)
        : random_(random), now_(now), log_(log) {}

    // One random change; false once the server no longer answers.
    bool step() {
        switch (pick(0, 9)) {
            case 0:
            case 1: return addMember();
            case 2: return deleteMember();
            case 3: return toggleMute();
            case 4: return setGain();
            case 5: return setPan();
            case 6: return sequence();
            case 7: return macro();
            case 8: return mapping();
            default: return mix(pick(0, 19) == 0 ? kBigMixFrames : 0);
        }
    }

    // A mix of the given length (a small one of its own length when 0).
    bool mix(std::size_t frames) {
        const int slot = pick(0, kStoreSlots - 1);
        const std::size_t length = frames ? frames + counter_++ : 1000 + counter_++;
        const std::string current = valueOf(now_, "slot:" + std::to_string(slot));
        if (pick(0, 3) == 0 && mixIds_.contains(slot) && current != kEmpty && !frames) {
            const std::string id = mixIds_[slot];
            mixIds_.erase(slot);
            return send("/deleteMix", R"({"id":")" + id + R"("})",
                        {"slot:" + std::to_string(slot), kEmpty, {{"mix_voices", Written::AtOnce}}});
        }
        mixIds_.erase(slot);
        const std::string left = floats(length, "0.25");
        const std::string body = R"({"mixId":null,"concreteMixSpec":{"left":)" + left + R"(,"right":)" + left +
                                 R"(},"slotIndex":)" + std::to_string(slot) + "}";
        return send(
            "/sendMixToMixVoice", body,
            {"slot:" + std::to_string(slot),
             std::to_string(length),
             {{"mix_voices", Written::AtOnce},
              {"mix_" + std::to_string(counter_), Written::ItemDelayed, frames ? kBigFileWrite : kSmallFileWrite}},
             std::string(kEmpty)});
    }

    // The mixes the slots held at the start, which the driver may delete.
    void knowMixes(const api::ServerTree& tree) {
        mixIds_.clear();
        for (const auto& slot : *tree.mixVoices)
            if (slot.mixId) mixIds_[slot.slotIndex] = *slot.mixId;
        members_.clear();
        for (const auto& [id, member] : *tree.collection) members_[reporters::nameOf(member)] = id;
    }

    bool toggleMute(int voice) {
        const std::string key = "voice:" + std::to_string(voice) + ":state";
        const std::string next = valueOf(now_, key) == R"("MUTED")" ? R"("ACTIVE")" : R"("MUTED")";
        return send("/toggleMute", R"({"voiceIndex":)" + std::to_string(voice) + "}",
                    {key, next, {{"voices", Written::Delayed}}});
    }

    // One change of each store kind (a voice's mute, then its gain, which is
    // kept once the voice is).
    bool everyKind() {
        const int voice = pick(0, kStoreVoices - 1);
        return addMember() && toggleMute(voice) && setGain(voice) && sequence() && macro() && mapping() && mix(0);
    }

    // What the server should show once every change sent is in.
    const Observed& expected() const { return now_; }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::string unique(const char* prefix) {
        return prefix + std::to_string(random_() % 1000000) + "-" + std::to_string(counter_++);
    }

    bool addMember() {
        const std::string name = unique("member-");
        const std::string body =
            R"({"diagram":{"id":"x","name":")" + name + R"(","node":{"primitive":{"key":"Square"}}}})";
        return send("/addToCollection", body, {"member:" + name, kPresent, {{"collection", Written::Delayed}}});
    }

    bool deleteMember() {
        if (members_.empty()) return addMember();
        auto it = members_.begin();
        std::advance(it, pick(0, static_cast<int>(members_.size()) - 1));
        const auto [name, id] = *it;
        members_.erase(it);
        return send("/deleteCollectionItem", R"({"id":")" + id + R"("})",
                    {"member:" + name, kAbsent, {{"collection", Written::Delayed}}});
    }

    bool toggleMute() { return toggleMute(pick(0, kStoreVoices - 1)); }

    bool setGain() { return setGain(pick(0, kStoreVoices - 1)); }

    bool setGain(int voice) {
        const float gain = static_cast<float>(pick(0, 16)) / 8.0f;
        return send("/voiceGain", R"({"voiceIndex":)" + std::to_string(voice) + R"(,"gain":)" + gainText(gain) + "}",
                    {"voice:" + std::to_string(voice) + ":gain", gainText(gain), {{"voices", Written::Delayed}}});
    }

    // Pans are spread anew by every mute toggle, so they are sent, not followed.
    bool setPan() {
        const int voice = pick(0, kStoreVoices - 1);
        try {
            testsupport::postJson(kServerPort, "/voicePan",
                                  R"({"voiceIndex":)" + std::to_string(voice) + R"(,"pan":-0.5})");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    bool sequence() {
        if (!sequences_.empty() && pick(0, 2) == 0) {
            const std::string id = sequences_.back();
            sequences_.pop_back();
            return send("/deleteSequence", R"({"id":")" + id + R"("})",
                        {"sequence:" + id, kAbsent, {{"sequences", Written::Delayed}}});
        }
        const std::string id = unique("seq-");
        sequences_.push_back(id);
        const std::string body = R"({"sequence":{"name":"S","id":")" + id +
                                 R"(","sequence":{"clockTime":0,"steps":[{"startTime":0,"children":)"
                                 R"([{"midiNote":60,"durationMs":100}],"restMs":0}]}}})";
        return send("/addSequence", body, {"sequence:" + id, kPresent, {{"sequences", Written::Delayed}}});
    }

    bool macro() {
        const std::string name = unique("macro-");
        return send("/addTreeBuilderMacro",
                    R"({"macro":{"id":"x","name":")" + name + R"(","node":{"primitive":{"key":"Sine"}}}})",
                    {"macro:" + name, kPresent, {{"tree_builder_macros", Written::Delayed}}});
    }

    bool mapping() {
        const std::string code = std::to_string(pick(1, 200));
        const std::string body = R"({"config":{"mappings":[{"trigger":{"type":"KeyboardKey","code":")" + code +
                                 R"("},"action":"SelectVoice1","releaseAction":null}],"peers":[]}})";
        return send("/setControlMapping", body, {"mapping", code, {{"control_mapping", Written::Delayed}}});
    }

    // Logs the change before it is sent; an answer stamps it.
    bool send(const std::string& route, const std::string& body, Change change) {
        change.sent = StoreClock::now();
        log_.push_back(change);
        const std::size_t at = log_.size() - 1;
        testsupport::HttpReply reply;
        try {
            reply = testsupport::postJson(kServerPort, route, body);
        } catch (const std::exception&) {
            return false;  // killed while it was on its way
        }
        EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})") << route << " " << body.substr(0, 200);
        log_[at].answered = StoreClock::now();
        now_[change.key] = change.value;
        return true;
    }

    std::mt19937& random_;
    Observed now_;
    std::vector<Change>& log_;
    std::uint64_t counter_ = 0;
    std::map<int, std::string> mixIds_;
    std::map<std::string, std::string> members_;  // name -> id, of those present at the start
    std::vector<std::string> sequences_;
};

inline std::vector<std::string> filesEndingIn(const std::filesystem::path& root, const std::string& suffix) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= suffix.size() && name.ends_with(suffix)) found.push_back(name);
    }
    return found;
}

}  // namespace testsupport
