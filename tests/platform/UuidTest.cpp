/*
 * Checks that a thousand generated UUIDs have the version 4 form and are all different.
 */
#include "platform/Uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

TEST(RandomUuid, VersionFourInLowercaseHexAndNeverRepeated) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string uuid = platform::randomUuid();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    // The set drops duplicates, so one repeat would leave 999.
    EXPECT_EQ(seen.size(), 1000u);
}
