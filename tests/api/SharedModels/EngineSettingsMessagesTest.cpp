/*
 * Checks the JSON form of the engine settings' requests and answers. Each row decodes a text as
 * one message type and encodes it again, expecting either the rewritten JSON or the exact error
 * message. Unknown keys are ignored, but a request without its own key fails, even if it carries a
 * key that belongs to another setting.
 */
#include "api/SharedModels/EngineSettingsMessages.hpp"

#include <gtest/gtest.h>

#include "support/Reencode.hpp"

namespace api {
namespace {

using testsupport::reencode;

TEST(EngineSettingsMessages, EachRequestHasOneRequiredKey) {
    // The messages tell a missing key, reported at the object's path "$", from a null one,
    // reported at the key's own path such as "$.on". A cutoff of -5 decodes unchanged, so limits
    // on the value are no part of decoding; only the 32-bit range is, and 2147483648 lies one
    // above it.
    const testsupport::ReencodeCase cases[] = {
        {"adjust on, unknown key ignored", reencode<SetAdjustDynamicallyRequest>, R"({"on":true,"x":1})",
         R"({"on":true})"},
        {"adjust missing", reencode<SetAdjustDynamicallyRequest>, R"({})",
         "Fields [on] are required for type with serial name 'api.SetAdjustDynamicallyRequest', but they were "
         "missing at path: $"},
        {"adjust null", reencode<SetAdjustDynamicallyRequest>, R"({"on":null})",
         "Expected a boolean but found null at path: $.on"},
        {"vector paths off", reencode<SetSIMDOptimizationRequest>, R"({"on":false})", R"({"on":false})"},
        {"vector paths missing", reencode<SetSIMDOptimizationRequest>, R"({"value":1})",
         "Fields [on] are required for type with serial name 'api.SetSIMDOptimizationRequest', but they were "
         "missing at path: $"},
        {"cutoff beyond the limits decodes", reencode<SetPolyphonyCutoffRequest>, R"({"value":-5})", R"({"value":-5})"},
        {"cutoff missing", reencode<SetPolyphonyCutoffRequest>, R"({"on":true})",
         "Fields [value] are required for type with serial name 'api.SetPolyphonyCutoffRequest', but they were "
         "missing at path: $"},
        {"cutoff null", reencode<SetPolyphonyCutoffRequest>, R"({"value":null})",
         "Expected an integer but found null at path: $.value"},
        {"cutoff outside 32 bits", reencode<SetPolyphonyCutoffRequest>, R"({"value":2147483648})", ""},
        {"answer", reencode<SetPolyphonyCutoffResponse>, R"({"isSuccessful":true,"error":null})",
         R"({"isSuccessful":true,"error":null})"},
        {"the one error entry", reencode<SetSIMDOptimizationResponse>,
         R"({"isSuccessful":false,"error":"IO_FAULT_CLIENT"})", R"({"isSuccessful":false,"error":"IO_FAULT_CLIENT"})"},
        {"answer without error", reencode<SetAdjustDynamicallyResponse>, R"({"isSuccessful":true})",
         "Fields [error] are required for type with serial name 'api.SetAdjustDynamicallyResponse', but they were "
         "missing at path: $"},
    };
    testsupport::expectReencodes(cases);
}

}  // namespace
}  // namespace api
