/*
 * Passes the control requests and their answers through decoding and encoding and compares the
 * text that comes out. Requests that declare no keys accept any object and are written as an empty
 * one, while required keys must be present and of the right type. The answers share one shape, so
 * a single success text serves as input and as expectation for them.
 */
#include "api/SharedModels/ControlMessages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/Reencode.hpp"

namespace api {
namespace {

using testsupport::reencode;

// What an empty configuration object becomes: its defaults are written out in full, the null
// address included.
constexpr const char* EMPTY_CONFIGURATION = R"({"mappings":[],"peers":[],"masterAddress":null})";
// The null error is spelled out because an answer lacking that key cannot be read.
constexpr const char* SUCCESS = R"({"isSuccessful":true,"error":null})";

TEST(ControlMessages, ReadAndWriteAsSent) {
    // An address beside the config is skipped and does not reach the address inside it, which
    // stays null. The peer's keys come back in declared order, address before name. A flag sent as
    // 1 is not taken for true.
    const testsupport::ReencodeCase cases[] = {
        {"mapping request", reencode<SetControlMappingRequest>, R"({"config":{}})",
         std::string(R"({"config":)") + EMPTY_CONFIGURATION + "}"},
        {"mapping request, master beside the config skipped", reencode<SetControlMappingRequest>,
         R"({"masterAddress":"http://x:8080","config":{"peers":[{"name":"B","address":"http://b:8080"}]}})",
         R"({"config":{"mappings":[],"peers":[{"address":"http://b:8080","name":"B"}],"masterAddress":null}})"},
        {"mapping request without config", reencode<SetControlMappingRequest>, "{}", ""},
        {"mapping request with config null", reencode<SetControlMappingRequest>, R"({"config":null})", ""},
        {"keyboard as MIDI", reencode<SetKeyboardAsMidiRequest>, R"({"enabled":false})", R"({"enabled":false})"},
        {"keyboard as MIDI without a flag", reencode<SetKeyboardAsMidiRequest>, "{}", ""},
        {"keyboard as MIDI with a number", reencode<SetKeyboardAsMidiRequest>, R"({"enabled":1})", ""},
        {"start learn, keys skipped", reencode<StartInputLearnRequest>, R"({"x":[1]})", "{}"},
        {"stop learn, keys skipped", reencode<StopInputLearnRequest>, R"({"x":{}})", "{}"},
        {"stop learn from an array", reencode<StopInputLearnRequest>, "[]", ""},
        {"subscribe, keys skipped", reencode<SubscribeToPeerHostRequest>, R"({"from":"a"})", "{}"},
        {"mapping answer", reencode<SetControlMappingResponse>, SUCCESS, SUCCESS},
        {"start learn answer", reencode<StartInputLearnResponse>, SUCCESS, SUCCESS},
        {"stop learn answer", reencode<StopInputLearnResponse>, SUCCESS, SUCCESS},
        {"keyboard answer", reencode<SetKeyboardAsMidiResponse>, SUCCESS, SUCCESS},
        {"subscribe answer", reencode<SubscribeToPeerHostResponse>, SUCCESS, SUCCESS},
        {"subscribe answer without error", reencode<SubscribeToPeerHostResponse>, R"({"isSuccessful":true})", ""},
        {"subscribe error on its own", reencode<SubscribeToPeerHostError>, R"("IO_FAULT_CLIENT")",
         R"("IO_FAULT_CLIENT")"},
    };
    testsupport::expectReencodes(cases);
}

}  // namespace
}  // namespace api
