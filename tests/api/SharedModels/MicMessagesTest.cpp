/*
 * Checks the JSON form of the microphone requests and answers by decoding each text and encoding
 * it again. The requests carry no fields, so any keys sent with them vanish. The answers need both
 * of their keys and accept only the error entries declared for their own type.
 */
#include "api/SharedModels/MicMessages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/Reencode.hpp"

namespace api {
namespace {

using testsupport::reencode;

TEST(MicMessages, RequestsHaveNoFieldsAndAnswersBothKeys) {
    // The start answer arrives with its error first and is written with isSuccessful first.
    // NOT_FOUND exists for other operations but is rejected here, with the permitted entries
    // listed in the message.
    const testsupport::ReencodeCase cases[] = {
        {"start from any object", reencode<StartSamplingFromMicRequest>, R"({"now":true})", "{}"},
        {"sustain start", reencode<CaptureSampleSustainStartRequest>, "{}", "{}"},
        {"sustain end", reencode<CaptureSampleSustainEndRequest>, "{}", "{}"},
        {"stop", reencode<StopSamplingFromMicRequest>, "{}", "{}"},
        {"send", reencode<SendMicSampleToCollectionRequest>, "{}", "{}"},
        {"start answered", reencode<StartSamplingFromMicResponse>, R"({"error":null,"isSuccessful":true})",
         R"({"isSuccessful":true,"error":null})"},
        {"send answered with its one error", reencode<SendMicSampleToCollectionResponse>,
         R"({"isSuccessful":false,"error":"IO_FAULT_CLIENT"})", R"({"isSuccessful":false,"error":"IO_FAULT_CLIENT"})"},
        {"stop answered without its error", reencode<StopSamplingFromMicResponse>, R"({"isSuccessful":true})",
         "Fields [error] are required for type with serial name 'api.StopSamplingFromMicResponse', but they were "
         "missing at path: $"},
        {"sustain end answered with another operation's error", reencode<CaptureSampleSustainEndResponse>,
         R"({"isSuccessful":false,"error":"NOT_FOUND"})",
         "'NOT_FOUND' is not one of [IO_FAULT_CLIENT] at path: $.error"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.expected) << c.label;
}

}  // namespace
}  // namespace api
