/*
 * Checks the requests that submit plugin code and their answers by decoding a JSON text and
 * encoding the result again. The plain and the transformation variant share one table, with rows
 * split between them, so a change to one type should be weighed against the other.
 */
#include "api/SharedModels/PluginMessages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/Reencode.hpp"

namespace api {
namespace {

using testsupport::reencode;

TEST(PluginMessages, ReadAndWriteEveryKey) {
    // Texts containing x() use the delimiter j, since the sequence )" inside them would end an
    // ordinary R"( literal early. The further key "name" is read past and not written back.
    const testsupport::ReencodeCase cases[] = {
        {"an empty script", reencode<SubmitPluginRequest>, R"({"code":""})", R"({"code":""})"},
        {"a further key", reencode<SubmitTransformationPluginRequest>, R"j({"name":"n","code":"x()"})j",
         R"j({"code":"x()"})j"},
        {"no code", reencode<SubmitPluginRequest>, "{}", ""},
        {"a null code", reencode<SubmitTransformationPluginRequest>, R"({"code":null})", ""},
        {"a number for code", reencode<SubmitPluginRequest>, R"({"code":1})", ""},
        {"a failure", reencode<SubmitPluginResponse>, R"({"isSuccessful":false,"error":"COMPILATION_ERROR"})",
         R"({"isSuccessful":false,"error":"COMPILATION_ERROR"})"},
        {"a transformation failure", reencode<SubmitTransformationPluginResponse>,
         R"({"error":"RUNTIME_ERROR","isSuccessful":false})", R"({"isSuccessful":false,"error":"RUNTIME_ERROR"})"},
        {"no error key", reencode<SubmitPluginResponse>, R"({"isSuccessful":true})", ""},
        {"an entry in lower case", reencode<SubmitTransformationPluginResponse>,
         R"({"isSuccessful":false,"error":"runtime_error"})", ""},
    };
    testsupport::expectReencodes(cases);
}

}  // namespace
}  // namespace api
