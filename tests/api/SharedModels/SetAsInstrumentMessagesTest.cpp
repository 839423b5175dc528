/*
 * Checks the request that puts an instrument on a voice, and its answer, in two renderings: JSON
 * and the readable text form. The JSON test builds most inputs and expected errors from small
 * helpers, decodes and encodes them, and compares the result as text. The other test starts from
 * values built in code and looks only at the text form. The instrument inside a request is chosen
 * by its "type" key, so errors can come from the request or from the instrument nested in it.
 */
#include "api/SharedModels/SetAsInstrumentMessages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/Reencode.hpp"

namespace api {
namespace {

using testsupport::reencode;

// Both instrument texts are already in the form the encoder writes, 440.0 and not 440, so they can
// stand on the expected side unchanged.
constexpr const char* SAMPLER =
    R"({"type":"Sampler","table":[0.0,0.5],"fundamentalHz":440.0,"sustainStart":0,"sustainEnd":null})";
constexpr const char* ONE_SHOT = R"({"type":"OneShot","sampleMap":{"60":[0.0,0.25]}})";

// Builds the error for absent keys. Several keys go in as one comma-separated string, and path is
// what follows the $: an empty one means the top object, ".concreteInstrumentSpec" the nested
// instrument.
std::string missing(std::string_view keys, std::string_view type, std::string_view path) {
    return "Fields [" + std::string(keys) + "] are required for type with serial name '" + std::string(type) +
           "', but they were missing at path: $" + std::string(path);
}

TEST(SetAsInstrumentMessages, ReadAndWriteAsSent) {
    // Both arguments are pasted in as raw JSON, so a string id must bring its own quotes, as in
    // R"("c")", while null is passed bare.
    const auto request = [](std::string id, std::string spec) {
        return R"({"id":)" + id + R"(,"instrumentType":"SAMPLER","concreteInstrumentSpec":)" + spec +
               R"(,"voiceIndex":3})";
    };
    // The instrument's kind is not matched with instrumentType: a one-shot is accepted under
    // SAMPLER. A voiceIndex sent as the text "3" is read as a number and written back as 3. When
    // several keys are absent, one error lists them all in declaration order. A nested failure
    // names the nested type, api.SamplerInstrumentSpec, along with the path to it.
    const testsupport::ReencodeCase cases[] = {
        {"request by id, nothing sent", reencode<SetAsInstrumentRequest>, request("null", "null"),
         request("null", "null")},
        {"request with id and spec", reencode<SetAsInstrumentRequest>, request(R"("c")", ONE_SHOT),
         request(R"("c")", ONE_SHOT)},
        {"request voice index as text", reencode<SetAsInstrumentRequest>,
         R"({"voiceIndex":"3","concreteInstrumentSpec":null,"instrumentType":"SAMPLER","id":null})",
         request("null", "null")},
        {"request without id", reencode<SetAsInstrumentRequest>,
         std::string(R"({"instrumentType":"SAMPLER","concreteInstrumentSpec":)") + SAMPLER + R"(,"voiceIndex":3})",
         missing("id", "api.SetAsInstrumentRequest", "")},
        {"request with nothing", reencode<SetAsInstrumentRequest>, "{}",
         missing("id, instrumentType, concreteInstrumentSpec, voiceIndex", "api.SetAsInstrumentRequest", "")},
        {"request with null type", reencode<SetAsInstrumentRequest>,
         R"({"id":null,"instrumentType":null,"concreteInstrumentSpec":null,"voiceIndex":0})",
         "Expected an enumeration name but found null at path: $.instrumentType"},
        {"request with null voice", reencode<SetAsInstrumentRequest>,
         R"({"id":null,"instrumentType":"STANDARD","concreteInstrumentSpec":null,"voiceIndex":null})",
         "Expected an integer but found null at path: $.voiceIndex"},
        {"request with a type in lower case", reencode<SetAsInstrumentRequest>,
         R"({"id":null,"instrumentType":"one_shot","concreteInstrumentSpec":null,"voiceIndex":0})",
         "'one_shot' is not one of [STANDARD, ONE_SHOT, SAMPLER] at path: $.instrumentType"},
        {"request, its sampler lacking sustainEnd", reencode<SetAsInstrumentRequest>,
         R"({"id":null,"instrumentType":"SAMPLER","concreteInstrumentSpec":{"type":"Sampler","table":[],"fundamentalHz":1,"sustainStart":0},"voiceIndex":0})",
         missing("sustainEnd", "api.SamplerInstrumentSpec", ".concreteInstrumentSpec")},
        {"request, its instrument without type", reencode<SetAsInstrumentRequest>,
         R"({"id":null,"instrumentType":"SAMPLER","concreteInstrumentSpec":{"sampleMap":{}},"voiceIndex":0})",
         R"(Missing "type" for api.ConcreteInstrumentSpec at path: $.concreteInstrumentSpec)"},
        {"problem answered", reencode<SetAsInstrumentResponse>, R"({"error":"PROBLEM","isSuccessful":false})",
         R"({"isSuccessful":false,"error":"PROBLEM"})"},
        {"response without error", reencode<SetAsInstrumentResponse>, R"({"isSuccessful":true})",
         missing("error", "api.SetAsInstrumentResponse", "")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.expected) << c.label;
}

TEST(SetAsInstrumentMessages, TextFormsNameTheRequestAndEveryField) {
    // Leaves id and sustainEnd unset so that absent optionals show up as null in the text.
    const SetAsInstrumentRequest request{std::nullopt, model::InstrumentType::ONE_SHOT,
                                         model::SamplerInstrumentSpec{{0.0f, 0.5f}, 440.0f, 0, std::nullopt}, 2};
    // The instrument prints under its own type name, with no mention of the variant around it, and
    // floats keep a fraction, as in 440.0.
    EXPECT_EQ(codec::json::textForm(request),
              "SetAsInstrumentRequest(id=null, instrumentType=ONE_SHOT, concreteInstrumentSpec=SamplerInstrumentSpec("
              "table=[0.0, 0.5], fundamentalHz=440.0, sustainStart=0, sustainEnd=null), voiceIndex=2)");
    EXPECT_EQ(codec::json::textForm(SetAsInstrumentResponse{false, SetAsInstrumentError::PROBLEM}),
              "SetAsInstrumentResponse(isSuccessful=false, error=PROBLEM)");
}

}  // namespace
}  // namespace api
