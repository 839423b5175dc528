#include "platform/StorageRoot.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/StorageTestEnv.hpp"

namespace {

struct RootCase {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
};

}  // namespace

TEST(StorageRootTest, FollowsTheEnvironmentOnEveryCall) {
    const RootCase cases[] = {
        {"xdg set", "/data", "/home/u", "/data/VantroEngine"},
        {"xdg trailing slash kept", "/data/", "/home/u", "/data//VantroEngine"},
        {"xdg not trimmed", " /data ", "/home/u", " /data /VantroEngine"},
        {"xdg empty", "", "/home/u", "/home/u/.local/share/VantroEngine"},
        {"xdg blank", " \t\n", "/home/u", "/home/u/.local/share/VantroEngine"},
        {"xdg unset", std::nullopt, "/home/u", "/home/u/.local/share/VantroEngine"},
        {"home trailing slash kept", std::nullopt, "/home/u/", "/home/u//.local/share/VantroEngine"},
        {"home empty", std::nullopt, "", "/.local/share/VantroEngine"},
        {"blank xdg, home empty", "  ", "", "/.local/share/VantroEngine"},
        {"nothing set", std::nullopt, std::nullopt, "/tmp/VantroEngine"},
        {"xdg set, home unset", "/data", std::nullopt, "/data/VantroEngine"},
    };
    for (const RootCase& c : cases) {
        testsupport::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        testsupport::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(platform::storageRoot(), c.expected) << c.name;
    }
}

TEST(StorageRootTest, CreatesNothing) {
    testsupport::TempStorage storage;
    EXPECT_EQ(platform::storageRoot(), storage.root().string());
    EXPECT_FALSE(std::filesystem::exists(storage.root()));
}
