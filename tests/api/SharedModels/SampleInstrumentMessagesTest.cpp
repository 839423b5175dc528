/*
 * Pins the JSON form of the messages that add, trim, remap and measure sample instruments. Each
 * row decodes an input and compares either the encoded result or the decode error as text. The
 * first test covers the add messages, where a left-out key is an error; the second covers the
 * edits, where a left-out note or error can fall back to null. Neither test looks at whether the
 * values make musical sense, because the records carry them unchecked.
 */
#include "api/SharedModels/SampleInstrumentMessages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/Reencode.hpp"

namespace api {
namespace {

using testsupport::reencode;

TEST(SampleInstrumentMessages, AddsRequireEveryKeyAndKeepTheSampleMapAsSent) {
    // The sample map keeps the order sent: notes 64, 60 and -3 come back in that sequence, so a
    // container that sorts its keys would break the row. One entry in sampleRates for three notes
    // is accepted, as the two are not compared. Note keys are JSON strings that must parse as
    // integers, hence the error for C4. sustainEndSec may be null but may not be left out, which
    // separates nullable from optional.
    const testsupport::ReencodeCase cases[] = {
        {"sampler, keys in any order", reencode<AddSamplerFromSampleRequest>,
         R"({"sampleRate":44100,"sustainEndSec":null,"sustainStartSec":-0.5,"name":"","samples":[0,0.5,-1]})",
         R"({"samples":[0.0,0.5,-1.0],"name":"","sustainStartSec":-0.5,"sustainEndSec":null,"sampleRate":44100})"},
        {"sampler without sustainEndSec", reencode<AddSamplerFromSampleRequest>,
         R"({"samples":[],"name":"n","sustainStartSec":0,"sampleRate":48000})",
         "Fields [sustainEndSec] are required for type with serial name 'api.AddSamplerFromSampleRequest', but they "
         "were missing at path: $"},
        {"sampler without name", reencode<AddSamplerFromSampleRequest>,
         R"({"samples":[],"sustainStartSec":0,"sustainEndSec":1.5,"sampleRate":48000})",
         "Fields [name] are required for type with serial name 'api.AddSamplerFromSampleRequest', but they were "
         "missing at path: $"},
        {"one-shot, notes kept in the order sent", reencode<AddOneShotInstrumentFromMapRequest>,
         R"({"name":"n","sampleRates":[48000],"sampleMap":{"64":[0.25],"60":[],"-3":[1]}})",
         R"({"sampleMap":{"64":[0.25],"60":[],"-3":[1.0]},"sampleRates":[48000],"name":"n"})"},
        {"one-shot note that is no integer", reencode<AddOneShotInstrumentFromMapRequest>,
         R"({"sampleMap":{"C4":[0.25]},"sampleRates":[],"name":"n"})",
         R"(Map key "C4" is not an integer in range at path: $.sampleMap.C4)"},
        {"one-shot without sampleRates", reencode<AddOneShotInstrumentFromMapRequest>, R"({"sampleMap":{},"name":"n"})",
         "Fields [sampleRates] are required for type with serial name 'api.AddOneShotInstrumentFromMapRequest', but "
         "they were missing at path: $"},
        {"added", reencode<AddSamplerFromSampleResponse>, R"({"isSuccessful":true,"error":null})",
         R"({"isSuccessful":true,"error":null})"},
        {"added answer without error", reencode<AddOneShotInstrumentFromMapResponse>, R"({"isSuccessful":true})",
         "Fields [error] are required for type with serial name 'api.AddOneShotInstrumentFromMapResponse', but they "
         "were missing at path: $"},
    };
    // The text compared is JSON for an accepted input and the error message for a rejected one.
    for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.expected) << c.label;
}

TEST(SampleInstrumentMessages, EditsDefaultTheNoteAndTheirAnswersTheError) {
    // Here an absent midiNote is written as null, and the trim answer needs only isSuccessful,
    // unlike the add answers above, which fail without error. Out-of-range numbers pass through:
    // trimStart -50 stays -50, and a remap from 300 to -1 is kept. A caller must therefore do its
    // own bounds checks after decoding. An amplitude answer of one key gains an empty list, a
    // count of 0 and a null error.
    const testsupport::ReencodeCase cases[] = {
        {"amplitude, no note", reencode<GetInstrumentAmplitudeRequest>,
         R"({"cacheId":"c","instrumentType":"ONE_SHOT"})",
         R"({"cacheId":"c","instrumentType":"ONE_SHOT","midiNote":null})"},
        {"amplitude, unknown kind", reencode<GetInstrumentAmplitudeRequest>,
         R"({"cacheId":"c","instrumentType":"DRUM"})",
         "'DRUM' is not one of [STANDARD, ONE_SHOT, SAMPLER] at path: $.instrumentType"},
        {"amplitude answer, defaults", reencode<GetInstrumentAmplitudeResponse>, R"({"isSuccessful":false})",
         R"({"isSuccessful":false,"amplitudes":[],"sampleCount":0,"error":null})"},
        {"trim with note", reencode<TrimInstrumentRequest>,
         R"({"cacheId":"c","instrumentType":"SAMPLER","trimStart":-50,"trimEnd":20000,"midiNote":60})",
         R"({"cacheId":"c","instrumentType":"SAMPLER","trimStart":-50,"trimEnd":20000,"midiNote":60})"},
        {"trim without end", reencode<TrimInstrumentRequest>,
         R"({"cacheId":"c","instrumentType":"SAMPLER","trimStart":0})",
         "Fields [trimEnd] are required for type with serial name 'api.TrimInstrumentRequest', but they were missing "
         "at path: $"},
        {"trim answer without error", reencode<TrimInstrumentResponse>, R"({"isSuccessful":true})",
         R"({"isSuccessful":true,"error":null})"},
        {"remap, any notes", reencode<RemapOneShotNoteRequest>, R"({"toNote":-1,"fromNote":300,"cacheId":"c"})",
         R"({"cacheId":"c","fromNote":300,"toNote":-1})"},
        {"remap answer", reencode<RemapOneShotNoteResponse>, R"({"isSuccessful":false,"error":"NOTE_NOT_FOUND"})",
         R"({"isSuccessful":false,"error":"NOTE_NOT_FOUND"})"},
    };
    // Labels are unique within the table, so a failure points to one row.
    for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.expected) << c.label;
}

}  // namespace
}  // namespace api
