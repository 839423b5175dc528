/*
 * Checks how sequences, their steps and the requests that edit, play or record them travel through
 * JSON. Most of the work is a table of texts that are decoded and encoded again, with a decode
 * error compared in full when the input is refused. A second test leaves text behind and looks at
 * the decoded records themselves, where equality depends on which sequence object is held.
 * Together they show that two records can have the same JSON and still be unequal.
 */
#include "api/SharedModels/SequenceMessages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/Reencode.hpp"

namespace api {
namespace {

using testsupport::reencode;

// The full form an empty sequence object is written in. It carries only its own braces, so a row
// appends the ones that close its surroundings: one for a record, two for a record inside an add
// request.
const std::string EMPTY_SEQUENCE = R"({"clockTime":0,"steps":[]})";

TEST(SequenceMessages, ReadAndWriteEveryKey) {
    // Defaults are filled in at depth: a step sent as {} gains startTime 0, no children and restMs
    // 0. Times need more than 32 bits, as 1700000000123 shows, whereas stepIndex stops at
    // 2147483647, so 2147483648 is refused by one. A missing-key path names the object that lacks
    // the key, down to the list position, while a bad value's path ends in the key itself. Key
    // names are case-sensitive: "step" counts as unknown, leaving "Step" missing. STEP_NOT_FOUND
    // is valid only for answers whose own enumeration has it.
    const testsupport::ReencodeCase cases[] = {
        {"record keys in order, an empty sequence in full", reencode<model::InMemorySequence>,
         R"({"sequence":{},"id":"a","name":"N"})", R"({"name":"N","id":"a","sequence":)" + EMPTY_SEQUENCE + "}"},
        {"an empty step in full", reencode<model::InMemorySequence>,
         R"({"name":"N","id":"a","sequence":{"steps":[{}]}})",
         R"({"name":"N","id":"a","sequence":{"clockTime":0,"steps":[{"startTime":0,"children":[],"restMs":0}]}})"},
        {"thirteen-digit times, unknown keys skipped at every level", reencode<model::InMemorySequence>,
         R"({"x":1,"name":"N","id":"a","sequence":{"clockTime":1700000000123,"y":[],"steps":[)"
         R"({"startTime":1700000000456,"z":{},"children":[{"durationMs":-5,"midiNote":60,"w":null}],"restMs":7}]}})",
         R"({"name":"N","id":"a","sequence":{"clockTime":1700000000123,"steps":[)"
         R"({"startTime":1700000000456,"children":[{"midiNote":60,"durationMs":-5}],"restMs":7}]}})"},
        {"a note without its duration", reencode<model::InMemorySequence>,
         R"({"name":"N","id":"a","sequence":{"steps":[{"children":[{"midiNote":60}]}]}})",
         "Fields [durationMs] are required for type with serial name 'sequences.StepChild', but they were missing "
         "at path: $.sequence.steps[0].children[0]"},
        {"a record without its sequence", reencode<model::InMemorySequence>, R"({"name":"N","id":"a"})",
         "Fields [sequence] are required for type with serial name 'api.InMemorySequence', but they were missing "
         "at path: $"},
        {"a null sequence", reencode<model::InMemorySequence>, R"({"name":"N","id":"a","sequence":null})",
         "Expected an object but found null at path: $.sequence"},
        {"add", reencode<AddSequenceRequest>, R"({"sequence":{"name":"","id":"","sequence":{}}})",
         R"({"sequence":{"name":"","id":"","sequence":)" + EMPTY_SEQUENCE + "}}"},
        {"add step, empty step in full", reencode<AddStepRequest>, R"({"Step":{},"sequenceId":"s"})",
         R"({"sequenceId":"s","Step":{"startTime":0,"children":[],"restMs":0}})"},
        {"add step spelled in lower case", reencode<AddStepRequest>,
         R"({"sequenceId":"s","step":{"startTime":0,"children":[],"restMs":0}})",
         "Fields [Step] are required for type with serial name 'api.AddStepRequest', but they were missing at "
         "path: $"},
        {"set rest, keys in declaration order", reencode<SetRestRequest>, R"({"ms":-3,"stepIndex":2,"sequenceId":"s"})",
         R"({"sequenceId":"s","stepIndex":2,"ms":-3})"},
        {"replace child", reencode<ReplaceStepChildRequest>,
         R"({"durationMs":9,"note":61,"childIndex":-1,"stepIndex":0,"sequenceId":"s"})",
         R"({"sequenceId":"s","stepIndex":0,"childIndex":-1,"note":61,"durationMs":9})"},
        {"step index beyond 32 bits", reencode<PlayStepOneShotRequest>,
         R"({"sequenceId":"s","stepIndex":2147483648,"voiceIndex":0})",
         "Number 2147483648 is out of range [-2147483648, 2147483647] at path: $.stepIndex"},
        {"recording stop into a new sequence", reencode<RecordingControlRequest>,
         R"({"start":false,"voiceIndex":0,"sequenceId":null})", R"({"start":false,"voiceIndex":0,"sequenceId":null})"},
        {"recording without sequenceId", reencode<RecordingControlRequest>, R"({"start":true,"voiceIndex":0})",
         "Fields [sequenceId] are required for type with serial name 'api.RecordingControlRequest', but they were "
         "missing at path: $"},
        {"play with a null id", reencode<PlaySequenceRequest>, R"({"sequenceId":null,"voiceIndex":0})",
         "Expected a string but found null at path: $.sequenceId"},
        {"created", reencode<CreateSequenceResponse>, R"({"error":null,"sequenceId":"i","isSuccessful":true})",
         R"({"isSuccessful":true,"sequenceId":"i","error":null})"},
        {"a declared entry", reencode<PlaySequenceOnVoiceFromStepResponse>,
         R"({"isSuccessful":false,"error":"STEP_NOT_FOUND"})", R"({"isSuccessful":false,"error":"STEP_NOT_FOUND"})"},
        {"an entry the enumeration lacks", reencode<AddStepChildResponse>,
         R"({"isSuccessful":false,"error":"STEP_NOT_FOUND"})",
         "'STEP_NOT_FOUND' is not one of [SEQUENCE_NOT_FOUND, IO_FAULT_CLIENT] at path: $.error"},
        {"a response without error", reencode<SetRestResponse>, R"({"isSuccessful":true})",
         "Fields [error] are required for type with serial name 'api.SetRestResponse', but they were missing at "
         "path: $"},
    };
    // Rows are independent, so one failing does not hide the rest.
    for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.expected) << c.label;
}

// Records hold their sequence by identity: equal texts are not equal records.
TEST(SequenceMessages, RecordsAreEqualOnlyOverTheSameSequence) {
    // Two decodes of one text build two separate sequence objects, which is what makes the records
    // differ below.
    const auto a = codec::json::decode<model::InMemorySequence>(R"({"name":"N","id":"a","sequence":{}})");
    const auto b = codec::json::decode<model::InMemorySequence>(R"({"name":"N","id":"a","sequence":{}})");
    EXPECT_NE(a, b);
    // Reusing a.sequence gives the new record the same object, so with equal name and id it
    // compares equal. The parentheses around the braces are required, because the preprocessor
    // would otherwise split the macro argument at the commas.
    EXPECT_EQ(a, (model::InMemorySequence{"N", "a", a.sequence}));
    // The text form is a separate rendering from JSON: type name, then fields as name=value
    // without quotes.
    EXPECT_EQ(codec::json::textForm(model::StepChild{60, 500}), "StepChild(midiNote=60, durationMs=500)");
}

}  // namespace
}  // namespace api
