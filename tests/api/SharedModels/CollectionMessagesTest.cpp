/*
 * Checks how the collection requests and answers are read from JSON and written back, without a
 * server. Each table row passes a text through decoding and encoding for one message type and
 * compares the result with either the rewritten JSON or the decoder's error message. A second test
 * covers the readable text form of the messages.
 */
#include "api/SharedModels/CollectionMessages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/Reencode.hpp"

namespace api {
namespace {

using testsupport::reencode;

// What the encoder writes for a node given only its primitive: children, transformation and
// effects appear with their defaults.
constexpr const char* SQUARE_DIAGRAM =
    R"({"id":"","name":"N","node":{"children":[],"transformation":null,"primitive":{"key":"Square"},"effects":[]}})";

TEST(CollectionMessages, ReadAndWriteEveryKey) {
    // Written keys follow the declared order, not the order received: the first place row sends
    // the voice first, as the string "7", and gets it back second, as the number 7, with the
    // unknown x dropped. Index -1 passes because decoding checks only the 32-bit range, which
    // 2147483648 exceeds by one. The error texts are compared in full, path included.
    const testsupport::ReencodeCase cases[] = {
        {"add, diagram keys filled in", reencode<AddToCollectionRequest>,
         R"({"diagram":{"id":"","name":"N","node":{"primitive":{"key":"Square"}}}})",
         std::string(R"({"diagram":)") + SQUARE_DIAGRAM + "}"},
        {"add, diagram without id", reencode<AddToCollectionRequest>, R"({"diagram":{"name":"N","node":{}}})",
         "Fields [id] are required for type with serial name 'api.DiagramDescription', but they were missing "
         "at path: $.diagram"},
        {"add without diagram", reencode<AddToCollectionRequest>, R"({"name":"N"})",
         "Fields [diagram] are required for type with serial name 'api.AddToCollectionRequest', but they were "
         "missing at path: $"},
        {"place", reencode<PlaceCollectionItemRequest>, R"({"voiceIndex":"7","collectionId":"m","x":[1]})",
         R"({"collectionId":"m","voiceIndex":7})"},
        {"place on any index", reencode<PlaceCollectionItemRequest>, R"({"collectionId":"m","voiceIndex":-1})",
         R"({"collectionId":"m","voiceIndex":-1})"},
        {"place without voice", reencode<PlaceCollectionItemRequest>, R"({"collectionId":"m"})",
         "Fields [voiceIndex] are required for type with serial name 'api.PlaceCollectionItemRequest', but they "
         "were missing at path: $"},
        {"place beyond 32 bits", reencode<PlaceCollectionItemRequest>,
         R"({"collectionId":"m","voiceIndex":2147483648})",
         "Number 2147483648 is out of range [-2147483648, 2147483647] at path: $.voiceIndex"},
        {"delete", reencode<DeleteCollectionItemRequest>, R"({"id":"a/b"})", R"({"id":"a/b"})"},
        {"delete with null id", reencode<DeleteCollectionItemRequest>, R"({"id":null})",
         "Expected a string but found null at path: $.id"},
        {"added", reencode<AddToCollectionResponse>, R"({"isSuccessful":true,"error":null})",
         R"({"isSuccessful":true,"error":null})"},
        {"not found", reencode<PlaceCollectionItemResponse>, R"({"isSuccessful":false,"error":"NOT_FOUND"})",
         R"({"isSuccessful":false,"error":"NOT_FOUND"})"},
        {"deleted, client fault", reencode<DeleteCollectionItemResponse>,
         R"({"isSuccessful":false,"error":"IO_FAULT_CLIENT"})", R"({"isSuccessful":false,"error":"IO_FAULT_CLIENT"})"},
        {"deleted, an entry it does not declare", reencode<DeleteCollectionItemResponse>,
         R"({"isSuccessful":false,"error":"NOT_FOUND"})",
         "'NOT_FOUND' is not one of [IO_FAULT_CLIENT] at path: $.error"},
    };
    // The label is printed on failure, as the row is otherwise hard to tell from the two texts.
    for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.expected) << c.label;
}

// The text form differs from JSON: strings and error entries stand without quotes, after the
// type's name.
TEST(CollectionMessages, TextForm) {
    EXPECT_EQ(codec::json::textForm(PlaceCollectionItemRequest{"m", 3}),
              "PlaceCollectionItemRequest(collectionId=m, voiceIndex=3)");
    EXPECT_EQ(codec::json::textForm(PlaceCollectionItemResponse{false, PlaceCollectionItemError::NOT_FOUND}),
              "PlaceCollectionItemResponse(isSuccessful=false, error=NOT_FOUND)");
}

}  // namespace
}  // namespace api
