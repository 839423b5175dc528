/*
 * Checks that a default-built macro answer reports success and writes its null error explicitly.
 */
#include "api/SharedModels/TreeBuilderMacroMessages.hpp"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(TreeBuilderMacroMessages, TheAnswerIsWrittenInFull) {
    EXPECT_EQ(codec::json::encode(AddTreeBuilderMacroResponse{}), R"({"isSuccessful":true,"error":null})");
}

}  // namespace
}  // namespace api
