#pragma once
// The control surface's values: the actions a trigger can be mapped to, the
// stored configuration (mappings, peers, master), recorded macro steps, and
// the cursor and bank records clients see in the live state tree.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/describe/enum.hpp>

#include "codec/Json.hpp"
#include "model/Descriptions.hpp"
#include "model/Sequence.hpp"
#include "platform/HardwareTrigger.hpp"

// The entries in declaration order: ordinals are positions, and runs of eight
// end in the digits 0 to 7. Two lists because the describing macro takes at
// most 52 entries at a time.
#define VANTRO_MAPPED_ACTIONS_FIRST                                                                                 \
    CycleCursoredVoiceByCCValue, CycleCursoredInstrumentByCCValue, CycleCursoredSequenceByCCValue,                  \
        CycleCursoredPeerByCCValue, SelectVoice0, SelectVoice1, SelectVoice2, SelectVoice3, SelectVoice4,           \
        SelectVoice5, SelectVoice6, SelectVoice7, SelectInstrumentFromBankSlot0, SelectInstrumentFromBankSlot1,     \
        SelectInstrumentFromBankSlot2, SelectInstrumentFromBankSlot3, SelectInstrumentFromBankSlot4,                \
        SelectInstrumentFromBankSlot5, SelectInstrumentFromBankSlot6, SelectInstrumentFromBankSlot7,                \
        SelectSequenceFromBankSlot0, SelectSequenceFromBankSlot1, SelectSequenceFromBankSlot2,                      \
        SelectSequenceFromBankSlot3, SelectSequenceFromBankSlot4, SelectSequenceFromBankSlot5,                      \
        SelectSequenceFromBankSlot6, SelectSequenceFromBankSlot7, SelectPeerFromBankSlot0, SelectPeerFromBankSlot1, \
        SelectPeerFromBankSlot2, SelectPeerFromBankSlot3, SelectPeerFromBankSlot4, SelectPeerFromBankSlot5,         \
        SelectPeerFromBankSlot6, SelectPeerFromBankSlot7, ArmBankWrite, ArmMacroRecord, SelectMacroFromBankSlot0,   \
        SelectMacroFromBankSlot1, SelectMacroFromBankSlot2, SelectMacroFromBankSlot3, SelectMacroFromBankSlot4,     \
        SelectMacroFromBankSlot5, SelectMacroFromBankSlot6, SelectMacroFromBankSlot7

#define VANTRO_MAPPED_ACTIONS_SECOND                                                                                   \
    ToggleMuteCursoredVoice, ToggleGateLockCursoredVoice, StartRecordingOnCursoredVoice, StopRecordingOnCursoredVoice, \
        RecordOnCursoredVoiceWhileHolding, StopPlaybackOnCursoredVoice, AssignCursoredInstrumentToVoice,               \
        PlayCursoredSequenceOnVoice, SendInstrumentAtVoiceToCollection, SelectMixVoice0, SelectMixVoice1,              \
        SelectMixVoice2, SelectMixVoice3, SelectMixVoice4, SelectMixVoice5, SelectMixVoice6, SelectMixVoice7,          \
        SelectMixFromBankSlot0, SelectMixFromBankSlot1, SelectMixFromBankSlot2, SelectMixFromBankSlot3,                \
        SelectMixFromBankSlot4, SelectMixFromBankSlot5, SelectMixFromBankSlot6, SelectMixFromBankSlot7,                \
        CycleCursoredMixByCCValue, CycleCursoredMixVoiceByCCValue, StartRecordingMix, StopRecordingMix,                \
        RecordMixWhileHolding, SendMixToMixerVoice, PlayMixOnMixerVoice, StopPlayOnMixerVoice, StartMicrophone,        \
        StopMic, MicrophoneWhileHolding, CaptureSampleSustainStart, CaptureSampleSustainEnd,                           \
        CaptureSustainWhileHolding, FinalizeSamplerInstrumentFromMic, TogglePassDirectlyToHoldOnCursoredVoice

namespace model {

// What a trigger can be mapped to; written as the entry name.
enum class MappedAction { VANTRO_MAPPED_ACTIONS_FIRST, VANTRO_MAPPED_ACTIONS_SECOND };

BOOST_DESCRIBE_ENUM_BEGIN(MappedAction)
BOOST_DESCRIBE_PP_FOR_EACH(BOOST_DESCRIBE_ENUM_ENTRY, MappedAction, VANTRO_MAPPED_ACTIONS_FIRST)
BOOST_DESCRIBE_PP_FOR_EACH(BOOST_DESCRIBE_ENUM_ENTRY, MappedAction, VANTRO_MAPPED_ACTIONS_SECOND)
BOOST_DESCRIBE_ENUM_END(MappedAction)

// Another instance actions can be forwarded to. "address" is its base URL;
// routes are appended to it unchanged.
struct PeerConfig {
    std::string address;
    std::string name;

    static constexpr std::string_view serialName = "api.PeerConfig";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("address", &PeerConfig::address),
                          codec::json::field("name", &PeerConfig::name)};
    }
    bool operator==(const PeerConfig&) const = default;
};

// One trigger bound to an action; no release action means nothing happens on release.
struct ControlMapping {
    platform::HardwareTrigger trigger;
    MappedAction action = MappedAction::CycleCursoredVoiceByCCValue;
    std::optional<MappedAction> releaseAction;

    static constexpr std::string_view serialName = "api.ControlMapping";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("trigger", &ControlMapping::trigger),
                          codec::json::field("action", &ControlMapping::action),
                          codec::json::fieldWithDefault("releaseAction", &ControlMapping::releaseAction)};
    }
    bool operator==(const ControlMapping&) const = default;
};

// The whole stored configuration. Mapping order matters: the first mapping
// whose trigger equals an event's fires. Peer n (from 1) is peers[n - 1].
struct ControlMappingConfiguration {
    std::vector<ControlMapping> mappings;
    std::vector<PeerConfig> peers;
    std::optional<std::string> masterAddress;

    static constexpr std::string_view serialName = "api.ControlMappingConfiguration";
    static constexpr auto fields() {
        using R = ControlMappingConfiguration;
        return std::tuple{codec::json::fieldWithDefault("mappings", &R::mappings),
                          codec::json::fieldWithDefault("peers", &R::peers),
                          codec::json::fieldWithDefault("masterAddress", &R::masterAddress)};
    }
    bool operator==(const ControlMappingConfiguration&) const = default;
};

// One action recorded into a macro, with the value it was carried out with.
struct MacroStep {
    MappedAction action = MappedAction::CycleCursoredVoiceByCCValue;
    std::int32_t ccValue = 0;

    static constexpr std::string_view serialName = "api.MacroStep";
    static constexpr auto fields() {
        return std::tuple{codec::json::field("action", &MacroStep::action),
                          codec::json::fieldWithDefault("ccValue", &MacroStep::ccValue)};
    }
    bool operator==(const MacroStep&) const = default;
};

// The arm state as clients see it (a recording macro's steps are not shown).
BOOST_DEFINE_ENUM_CLASS(ArmStateSnapshot, IDLE, BANK_WRITE, MACRO_RECORD)

// Cursors and modes as clients see them; the defaults are the starting state.
struct CursorState {
    std::int32_t cursoredVoiceIndex = 0;
    std::optional<std::string> cursoredInstrumentId;
    std::optional<std::string> cursoredSequenceId;
    std::int32_t cursoredPeerIndex = 0;  // 0 is this instance
    ArmStateSnapshot armState = ArmStateSnapshot::IDLE;
    std::int32_t cursoredMixVoiceIndex = 0;
    std::optional<std::string> cursoredMixId;
    bool keyboardAsMidi = false;
    std::optional<std::string> guidanceMessage;

    static constexpr std::string_view serialName = "api.CursorState";
    static constexpr auto fields() {
        using R = CursorState;
        using codec::json::fieldWithDefault;
        return std::tuple{fieldWithDefault("cursoredVoiceIndex", &R::cursoredVoiceIndex),
                          fieldWithDefault("cursoredInstrumentId", &R::cursoredInstrumentId),
                          fieldWithDefault("cursoredSequenceId", &R::cursoredSequenceId),
                          fieldWithDefault("cursoredPeerIndex", &R::cursoredPeerIndex),
                          fieldWithDefault("armState", &R::armState),
                          fieldWithDefault("cursoredMixVoiceIndex", &R::cursoredMixVoiceIndex),
                          fieldWithDefault("cursoredMixId", &R::cursoredMixId),
                          fieldWithDefault("keyboardAsMidi", &R::keyboardAsMidi),
                          fieldWithDefault("guidanceMessage", &R::guidanceMessage)};
    }
    bool operator==(const CursorState&) const = default;
};

// The four banks, each keyed by slot number in decimal text ("0" to "7"); an
// empty slot has no key. The mix bank holds mix ids, not the mixes.
struct BankState {
    codec::json::OrderedMap<std::string, InstrumentDescription> instrumentBank;
    codec::json::OrderedMap<std::string, InMemorySequence> sequenceBank;
    codec::json::OrderedMap<std::string, std::string> mixBank;
    codec::json::OrderedMap<std::string, std::vector<MacroStep>> macroBank;

    static constexpr std::string_view serialName = "api.BankState";
    static constexpr auto fields() {
        using R = BankState;
        using codec::json::fieldWithDefault;
        return std::tuple{fieldWithDefault("instrumentBank", &R::instrumentBank),
                          fieldWithDefault("sequenceBank", &R::sequenceBank), fieldWithDefault("mixBank", &R::mixBank),
                          fieldWithDefault("macroBank", &R::macroBank)};
    }
    bool operator==(const BankState&) const = default;
};

}  // namespace model

// Compiled once, in model/RecordCodecs.cpp.
extern template struct codec::json::RecordCodec<model::PeerConfig>;
extern template struct codec::json::RecordCodec<model::ControlMapping>;
extern template struct codec::json::RecordCodec<model::ControlMappingConfiguration>;
extern template struct codec::json::RecordCodec<model::MacroStep>;
extern template struct codec::json::RecordCodec<model::CursorState>;
extern template struct codec::json::RecordCodec<model::BankState>;

#undef VANTRO_MAPPED_ACTIONS_FIRST
#undef VANTRO_MAPPED_ACTIONS_SECOND
