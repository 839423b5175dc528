#include "platform/http/Routing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform::http {
namespace {

const std::vector<std::string> kPatterns = {
    "/{staticPath...}", "/serverTree", "/grid/{n}", "/grid/{n}/",       "/grid/all",
    "/files/{rest...}", "/a/{x}/c",    "/a/b/{y}",  "/a/{x}/{tail...}",
};

struct MatchCase {
    std::string path;
    std::string pattern;  // "" for no match
    StringPairs params;
};

std::string lookup(const RouteTable<std::string>& table, const std::string& path, StringPairs& params) {
    auto segments = splitPath(path);
    if (!segments) return "<bad path>";
    const std::string* found = table.match(*segments, params);
    return found ? *found : "";
}

TEST(RoutingTest, NarrowestPatternWinsWhateverTheRegistrationOrder) {
    const std::vector<MatchCase> cases = {
        {"/serverTree", "/serverTree", {}},
        {"/other", "/{staticPath...}", {{"staticPath", "other"}}},
        {"/", "/{staticPath...}", {{"staticPath", ""}}},
        {"/grid/3", "/grid/{n}", {{"n", "3"}}},
        {"/grid/3/", "/grid/{n}/", {{"n", "3"}}},
        {"/grid/all", "/grid/all", {}},
        // A one-segment param needs a non-empty segment.
        {"/grid/", "/{staticPath...}", {{"staticPath", "grid/"}}},
        {"/grid/3/4", "/{staticPath...}", {{"staticPath", "grid/3/4"}}},
        {"/files/a/b%20c/d", "/files/{rest...}", {{"rest", "a/b c/d"}}},
        {"/files/", "/files/{rest...}", {{"rest", ""}}},
        {"/files", "/{staticPath...}", {{"staticPath", "files"}}},
        // An encoded slash stays inside its segment.
        {"/grid/a%2Fb", "/grid/{n}", {{"n", "a/b"}}},
        {"/grid/%2E%2E", "/grid/{n}", {{"n", ".."}}},
        {"/a/b/c", "/a/b/{y}", {{"y", "c"}}},
        {"/a/z/c", "/a/{x}/c", {{"x", "z"}}},
        {"/a/z/d/e", "/a/{x}/{tail...}", {{"x", "z"}, {"tail", "d/e"}}},
    };
    std::vector<std::string> order = kPatterns;
    for (int pass = 0; pass < 2; ++pass) {
        RouteTable<std::string> table;
        for (const auto& p : order) table.add(p, p);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + " pass " + std::to_string(pass));
            StringPairs params;
            EXPECT_EQ(lookup(table, c.path, params), c.pattern);
            EXPECT_EQ(params, c.params);
        }
        std::reverse(order.begin(), order.end());
    }
}

TEST(RoutingTest, NoMatchAndEqualShapes) {
    RouteTable<std::string> table;
    table.add("/api/{a}", "first");
    table.add("/api/{b}", "second");
    table.add("/api/x/y", "deep");
    StringPairs params;
    EXPECT_EQ(lookup(table, "/api/q", params), "first");
    EXPECT_EQ(lookup(table, "/api", params), "");
    EXPECT_EQ(lookup(table, "/api/x", params), "first");
    EXPECT_EQ(lookup(table, "/api/x/z", params), "");
    EXPECT_EQ(lookup(table, "/other", params), "");
}

TEST(RoutingTest, MalformedPatternsAreRejected) {
    for (const char* bad : {"", "no-slash", "/{rest...}/x", "/{}", "/{...}", "/a{b}", "/{a}b", "/{a{b}}"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(PathPattern{bad}, std::invalid_argument);
    }
    EXPECT_NO_THROW(PathPattern{"/"});
    EXPECT_NO_THROW(PathPattern{"/a/{b}/{c...}"});
}

TEST(RoutingTest, PercentDecoding) {
    struct Case {
        std::string in;
        bool plusIsSpace;
        std::optional<std::string> out;
    };
    const std::vector<Case> cases = {
        {"plain", false, "plain"},
        {"%41b%7a", false, "Abz"},
        {"%e2%82%AC", false, "\xe2\x82\xac"},
        {"a+b", false, "a+b"},
        {"a+b", true, "a b"},
        {"%2B", true, "+"},
        {"%00x", false, std::string("\0x", 2)},
        {"%", false, std::nullopt},
        {"ab%4", false, std::nullopt},
        {"%zz", false, std::nullopt},
        {"%g0", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percentDecode(c.in, c.plusIsSpace), c.out);
    }
}

TEST(RoutingTest, PathSplitting) {
    using Segments = std::vector<std::string>;
    EXPECT_EQ(splitPath("/"), Segments{""});
    EXPECT_EQ(splitPath("/a//b/"), (Segments{"a", "", "b", ""}));
    EXPECT_EQ(splitPath("/x%2Fy/%2e%2e"), (Segments{"x/y", ".."}));
    EXPECT_EQ(splitPath("relative"), std::nullopt);
    EXPECT_EQ(splitPath(""), std::nullopt);
    EXPECT_EQ(splitPath("/ok/bad%G1"), std::nullopt);
}

TEST(RoutingTest, QueryParsing) {
    EXPECT_EQ(parseQuery("a=1&b=x+y%26z&c&&=v&a=2"),
              (StringPairs{{"a", "1"}, {"b", "x y&z"}, {"c", ""}, {"", "v"}, {"a", "2"}}));
    EXPECT_EQ(parseQuery("k%20ey=v=w"), (StringPairs{{"k ey", "v=w"}}));
    EXPECT_EQ(parseQuery(""), StringPairs{});
    EXPECT_EQ(parseQuery("a=%ZZ"), std::nullopt);
    EXPECT_EQ(parseQuery("%4=1"), std::nullopt);
}

TEST(RoutingTest, TargetParsing) {
    auto t = parseTarget("/p%20q/r%2Fs?x=1+2&y");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->path, "/p q/r/s");
    EXPECT_EQ(t->segments, (std::vector<std::string>{"p q", "r/s"}));
    EXPECT_EQ(t->query, (StringPairs{{"x", "1 2"}, {"y", ""}}));

    EXPECT_FALSE(parseTarget("/a%zz?x=1"));
    EXPECT_FALSE(parseTarget("/a?x=%"));
    EXPECT_FALSE(parseTarget("http://host/a"));
    EXPECT_FALSE(parseTarget("*"));
}

}  // namespace
}  // namespace platform::http
