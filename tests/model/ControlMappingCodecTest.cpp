/*
 * Checks the stored JSON form of the control mapping types, the identity of hardware triggers and
 * the order of the mapped actions. The first test decodes texts and encodes them again, from empty
 * objects up to full configurations. The second compares and hashes triggers and then uses them as
 * map keys, the way press counters need them. The third ties action names to their ordinals, so
 * that a change in the enumeration's order does not pass unnoticed.
 */
#include "model/ControlMapping.hpp"

#include <gtest/gtest.h>

#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

#include <string>
#include <unordered_map>

#include "support/Reencode.hpp"

namespace model {
namespace {

using platform::HardwareTrigger;
using platform::HardwareTriggerHash;
using platform::HidButtonTrigger;
using platform::KeyboardKeyTrigger;
using platform::MidiCCTrigger;
using platform::MidiNoteTrigger;
using testsupport::reencode;

// What an empty object turns into after one round: defaults are filled in, and unset fields are
// written as null rather than left out.
constexpr const char* DEFAULT_CURSOR_STATE =
    R"({"cursoredVoiceIndex":0,"cursoredInstrumentId":null,"cursoredSequenceId":null,"cursoredPeerIndex":0,)"
    R"("armState":"IDLE","cursoredMixVoiceIndex":0,"cursoredMixId":null,"keyboardAsMidi":false,)"
    R"("guidanceMessage":null})";
constexpr const char* EMPTY_BANKS = R"({"instrumentBank":{},"sequenceBank":{},"mixBank":{},"macroBank":{}})";
constexpr const char* EMPTY_CONFIGURATION = R"({"mappings":[],"peers":[],"masterAddress":null})";

TEST(ControlMappingCodec, ValuesReadAndWriteAsStored) {
    // Written in the encoder's key order with releaseAction spelled out as null, so that the case
    // leaving it out can expect this same text.
    const std::string mapping =
        R"({"trigger":{"type":"HidButton","code":288},"action":"StopMic","releaseAction":null})";
    // The same mapping stands here twice, because entries with equal triggers must not be merged.
    const std::string fullConfiguration =
        R"({"mappings":[)" + mapping + "," + mapping +
        R"(],"peers":[{"address":"http://10.0.0.2:8080","name":"B"}],"masterAddress":"http://10.0.0.1:8080"})";
    // Each field differs from its default, so one that got lost on the way would show. The -1 also
    // shows that an index is carried over as it stands.
    const std::string fullCursor =
        R"({"cursoredVoiceIndex":-1,"cursoredInstrumentId":"i","cursoredSequenceId":"s","cursoredPeerIndex":9,)"
        R"("armState":"MACRO_RECORD","cursoredMixVoiceIndex":3,"cursoredMixId":"m","keyboardAsMidi":true,)"
        R"("guidanceMessage":"g"})";
    // Slot numbers are quoted because the keys of a JSON object are strings. The four banks hold
    // different things: instrument entries, sequence entries, a mix id, and a list of macro steps.
    const std::string fullBanks =
        R"({"instrumentBank":{"0":{"type":"OneShot","id":"o","name":"O"},"9":{"type":"Sampler","id":"s","name":"S"}},)"
        R"("sequenceBank":{"2":{"name":"N","id":"q","sequence":{"clockTime":5,"steps":[]}}},)"
        R"("mixBank":{"7":"mix-a"},)"
        R"("macroBank":{"1":[{"action":"ArmMacroRecord","ccValue":0},{"action":"SelectVoice2","ccValue":-1}]}})";
    // A case holds a label, the round trip for its type, the input and the expected text. A
    // trigger's type may stand anywhere on input and comes first on output. The code "030" keeps
    // its leading zero because key codes are text, and a macro step without ccValue gets 0.
    const testsupport::ReencodeCase cases[] = {
        // cursor state
        {"cursor state from nothing", reencode<CursorState>, "{}", DEFAULT_CURSOR_STATE},
        {"cursor state in full", reencode<CursorState>, fullCursor, fullCursor},
        {"arm state null", reencode<CursorState>, R"({"armState":null})", ""},
        {"arm state unknown", reencode<CursorState>, R"({"armState":"ARMED"})", ""},
        // banks
        {"banks from nothing", reencode<BankState>, "{}", EMPTY_BANKS},
        {"banks in full, slot 9 kept", reencode<BankState>, fullBanks, fullBanks},
        {"a bank null", reencode<BankState>, R"({"instrumentBank":null})", ""},
        {"a slot null", reencode<BankState>, R"({"mixBank":{"0":null}})", ""},
        {"a macro step null", reencode<BankState>, R"({"macroBank":{"0":[null]}})", ""},
        // triggers
        {"type written first", reencode<HardwareTrigger>, R"({"code":"030","type":"KeyboardKey"})",
         R"({"type":"KeyboardKey","code":"030"})"},
        {"control change", reencode<HardwareTrigger>, R"({"number":7,"type":"MidiCC"})",
         R"({"type":"MidiCC","number":7})"},
        {"note", reencode<HardwareTrigger>, R"({"type":"MidiNote","number":-3})", R"({"type":"MidiNote","number":-3})"},
        {"trigger without type", reencode<HardwareTrigger>, "{}", ""},
        {"trigger of no kind", reencode<HardwareTrigger>, R"({"type":"Midi","number":7})", ""},
        {"button code as text", reencode<HardwareTrigger>, R"({"type":"HidButton","code":"x"})", ""},
        // mappings, peers, macro steps
        {"release action left out", reencode<ControlMapping>,
         R"({"action":"StopMic","trigger":{"type":"HidButton","code":288}})", mapping},
        {"release action given", reencode<ControlMapping>,
         R"({"trigger":{"type":"KeyboardKey","code":"57"},"action":"StartMicrophone","releaseAction":"StopMic"})",
         R"({"trigger":{"type":"KeyboardKey","code":"57"},"action":"StartMicrophone","releaseAction":"StopMic"})"},
        {"action spelled out", reencode<ControlMapping>,
         R"({"trigger":{"type":"HidButton","code":288},"action":"StopMicrophone"})", ""},
        {"action in other case", reencode<ControlMapping>,
         R"({"trigger":{"type":"HidButton","code":288},"action":"stopMic"})", ""},
        {"mapping from nothing", reencode<ControlMapping>, "{}", ""},
        {"peer from nothing", reencode<PeerConfig>, "{}", ""},
        {"macro step without value", reencode<MacroStep>, R"({"action":"SelectVoice3"})",
         R"({"action":"SelectVoice3","ccValue":0})"},
        {"macro step from nothing", reencode<MacroStep>, "{}", ""},
        // configuration
        {"configuration from nothing", reencode<ControlMappingConfiguration>, "{}", EMPTY_CONFIGURATION},
        {"configuration in full, equal triggers kept in order", reencode<ControlMappingConfiguration>,
         fullConfiguration, fullConfiguration},
        {"configuration with an unknown action", reencode<ControlMappingConfiguration>,
         R"({"mappings":[{"trigger":{"type":"MidiNote","number":1},"action":"StopMicrophone"}]})", ""},
        {"configuration with mappings null", reencode<ControlMappingConfiguration>, R"({"mappings":null})", ""},
    };
    testsupport::expectReencodes(cases);
}

TEST(ControlMappingCodec, TriggersMatchOnlyTheirOwnKindAndCode) {
    struct Case {
        HardwareTrigger a;
        HardwareTrigger b;
        bool equal;
    };
    // Key codes compare as text, so "030" and "+30" differ from "30" although they name the same
    // number. The kind counts as well as the code: control change 7 and note 7 are different
    // triggers, as are key "30" and button 30.
    const Case cases[] = {
        {KeyboardKeyTrigger{"30"}, KeyboardKeyTrigger{"30"}, true},
        {HidButtonTrigger{288}, HidButtonTrigger{288}, true},
        {MidiCCTrigger{7}, MidiCCTrigger{7}, true},
        {MidiNoteTrigger{60}, MidiNoteTrigger{60}, true},
        {codec::json::decode<HardwareTrigger>(R"({"type":"KeyboardKey","code":"030"})"), KeyboardKeyTrigger{"30"},
         false},
        {codec::json::decode<HardwareTrigger>(R"({"type":"KeyboardKey","code":"+30"})"), KeyboardKeyTrigger{"30"},
         false},
        {KeyboardKeyTrigger{"30"}, HidButtonTrigger{30}, false},
        {MidiCCTrigger{7}, MidiNoteTrigger{7}, false},
        {MidiCCTrigger{7}, MidiCCTrigger{8}, false},
    };
    const HardwareTriggerHash hash;
    for (const Case& c : cases) {
        const std::string label = codec::json::encode(c.a) + " vs " + codec::json::encode(c.b);
        EXPECT_EQ(c.a == c.b, c.equal) << label;
        // Equal triggers must hash alike, or a map would miss an entry it holds. Unequal ones may
        // share a hash, so nothing is asked of them.
        if (c.equal) {
            EXPECT_EQ(hash(c.a), hash(c.b)) << label;
        }
    }

    // The press counters: one count per trigger, whatever value object carries it.
    std::unordered_map<HardwareTrigger, int, HardwareTriggerHash> presses;
    // Counts the left side of the nine cases: key "30" twice, control change 7 three times, and
    // button 288, note 60, "030" and "+30" once each, which makes six entries.
    for (const Case& c : cases) ++presses[c.a];
    // Read before the lookups below, since operator[] adds a key that it does not find.
    EXPECT_EQ(presses.size(), 6u);
    EXPECT_EQ(presses[KeyboardKeyTrigger{"30"}], 2);
    EXPECT_EQ(presses[MidiCCTrigger{7}], 3);

    // The text form uses the name of the struct, while the JSON type for the same trigger is
    // MidiCC.
    EXPECT_EQ(codec::json::textForm(HardwareTrigger{MidiCCTrigger{7}}), "MidiCCTrigger(number=7)");
}

TEST(ControlMappingCodec, ActionsKeepTheirDeclarationOrder) {
    using Entries = boost::describe::describe_enumerators<MappedAction>;
    // With 87 enumerators the ordinals run from 0 to 86. An action added after the last one moves
    // none of the ordinals below, so only this count reveals it.
    EXPECT_EQ(boost::mp11::mp_size<Entries>::value, 87u);

    struct Case {
        int ordinal;
        const char* name;
    };
    // Samples from the first ordinal to the last. An action inserted or removed in between shifts
    // those after it, so at least the entry for 86 fails.
    const Case cases[] = {
        {0, "CycleCursoredVoiceByCCValue"},
        {4, "SelectVoice0"},
        {36, "ArmBankWrite"},
        {46, "ToggleMuteCursoredVoice"},
        {55, "SelectMixVoice0"},
        {80, "StopMic"},
        {86, "TogglePassDirectlyToHoldOnCursoredVoice"},
    };
    for (const Case& c : cases) {
        // An action is stored as a JSON string, so the name needs its quotes.
        const std::string text = std::string("\"") + c.name + "\"";
        // Tested in both directions, name to ordinal and ordinal to name, so a renamed action
        // fails here just as a moved one does.
        EXPECT_EQ(static_cast<int>(codec::json::decode<MappedAction>(text)), c.ordinal) << c.name;
        EXPECT_EQ(codec::json::encode(static_cast<MappedAction>(c.ordinal)), text);
    }
}

}  // namespace
}  // namespace model
