// The route that adds a tree-builder macro, on the real server of an engine.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <utility>

#include "Module.hpp"
#include "codec/Json.hpp"
#include "model/TreeBuilderMacro.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"

namespace reporters {
namespace {

// Lower-case hex in groups of 8-4-4-4-12. `regex_match` must cover the whole id, so the client's
// own "x" would fail.
const std::regex UUID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

// Decodes the node with the codec's own JSON decoder, so the stored macro can be compared as a
// whole with ==, members the text leaves out included.
model::TreeBuilderMacro sent(std::string id, std::string name, std::string_view node) {
    return {std::move(id), std::move(name), codec::json::decode<model::TreeBuilderMacroNodeDescription>(node)};
}

// The real server of an engine on a free loopback port.
class AddTreeBuilderMacroRoute : public ::testing::Test {
protected:
    testsupport::TempStorage storage;
    // Declared after `storage`, so it is destroyed first, while the storage still exists. Port 0
    // asks the system for a free port, which `port()` reads back from the server.
    Engine engine{storage.root().string(), "127.0.0.1", 0};
    platform::http::Server& server = engine.server();

    void SetUp() override { engine.start(); }
    unsigned short port() const { return server.port(); }
};

TEST_F(AddTreeBuilderMacroRoute, StoresUnderANewIdOrAnswers400) {
    auto& store = engine.stores().macros;
    const std::size_t before = store.macros()->size();

    const auto reply = testsupport::postJson(port(), "/addTreeBuilderMacro",
                                             R"({"macro":{"id":"x","name":"M","node":{"primitive":{"key":"Sine"}}}})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})");
    const auto macros = store.macros();
    ASSERT_EQ(macros->size(), before + 1);
    // The new macro is expected at the end; `id` and `macro` refer into the list held by `macros`.
    const auto& [id, macro] = *(macros->end() - 1);
    EXPECT_TRUE(std::regex_match(id, UUID)) << id;
    EXPECT_EQ(macro, sent(id, "M", R"({"primitive":{"key":"Sine"}})"));

    // Refused in turn: null children, no macro id, no macro at all, and a transformation given by
    // its key alone.
    for (const char* body :
         {R"({"macro":{"id":"x","name":"M","node":{"children":null}}})", R"({"macro":{"name":"M","node":{}}})", R"({})",
          R"({"macro":{"id":"x","name":"M","node":{"transformation":{"key":"FM"}}}})"}) {
        EXPECT_EQ(testsupport::postJson(port(), "/addTreeBuilderMacro", body).status, 400) << body;
    }
    EXPECT_EQ(store.macros()->size(), before + 1);
}

}  // namespace
}  // namespace reporters
