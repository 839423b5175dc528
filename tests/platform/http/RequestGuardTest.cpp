#include "platform/http/RequestGuard.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(RequestGuardTest, PortIsStripped) {
    EXPECT_EQ(hostWithoutPort("example:8080"), "example");
    EXPECT_EQ(hostWithoutPort("example"), "example");
    EXPECT_EQ(hostWithoutPort("[::1]:8080"), "::1");
    EXPECT_EQ(hostWithoutPort("[fe80::1]"), "fe80::1");
    EXPECT_EQ(hostWithoutPort("::1"), "::1");
}

TEST(RequestGuardTest, IpLiterals) {
    for (const char* ip : {"127.0.0.1", "10.1.2.3", "::1", "fe80::1", "::ffff:192.168.0.1"})
        EXPECT_TRUE(isIpLiteral(ip)) << ip;
    for (const char* name : {"", "localhost", "127.0.0", "127.0.0.1.", "1.2.3.4.example", "[::1]", "256.0.0.1"})
        EXPECT_FALSE(isIpLiteral(name)) << name;
}

TEST(RequestGuardTest, OriginAndHostDecisions) {
    using O = std::optional<std::string_view>;
    struct Case {
        O origin;
        O host;
        bool allowed;
        bool postOrUpgrade = false;  // browsers always send Origin on those
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true},  // peers and tools
        {std::nullopt, "127.0.0.1:8080", true},
        {std::nullopt, "localhost", true},
        {std::nullopt, "LocalHost:1", true},
        {std::nullopt, "[::1]:8080", true},
        {std::nullopt, "mybox:8080", true},
        {std::nullopt, "MYBOX", true},
        {std::nullopt, "evil.example", false},  // a GET keeps the check
        {std::nullopt, "evil.example:8080", false},
        {std::nullopt, "localhost.evil.example", false},
        {std::nullopt, "[evil]:80", false},
        {std::nullopt, "", false},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"HTTP://LOCALHOST:8080", "localhost:8080", true},
        {"http://localhost:8080", "127.0.0.1:8080", false},
        {"http://evil.example", "127.0.0.1:8080", false},
        {"https://127.0.0.1:8080", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
        {"null", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080", std::nullopt, false},
        {"http://evil.example", "evil.example", false},  // same origin, but a rebound name
        // A POST or upgrade without Origin comes from no browser page: peers may use any name.
        {std::nullopt, "pi.local:8080", true, true},
        {std::nullopt, "evil.example", true, true},
        {std::nullopt, "", true, true},
        {"http://evil.example", "evil.example", false, true},  // a browser page keeps its checks
        {"http://evil.example", "127.0.0.1:8080", false, true},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin.value_or("<none>")) + " / " + std::string(c.host.value_or("<none>")) +
                     (c.postOrUpgrade ? " / POST" : " / GET"));
        EXPECT_EQ(browserRequestAllowed(c.origin, c.host, "mybox", c.postOrUpgrade), c.allowed);
    }
    // An unknown machine name must not let an empty-looking host through.
    EXPECT_FALSE(browserRequestAllowed(std::nullopt, std::string_view(""), ""));
}

TEST(RequestGuardTest, SameSiteDecisions) {
    using O = std::optional<std::string_view>;
    struct Case {
        O fetchSite;
        O referer;
        O host;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, true},  // peers and tools
        {std::nullopt, std::nullopt, "127.0.0.1:8080", true},
        {"cross-site", std::nullopt, "127.0.0.1:8080", false},
        {"Cross-Site", std::nullopt, std::nullopt, false},
        {"same-origin", std::nullopt, "127.0.0.1:8080", true},
        {"same-site", std::nullopt, "127.0.0.1:8080", false},  // a page on another port of this machine
        {"Same-Site", std::nullopt, std::nullopt, false},
        {"unheard-of", std::nullopt, "127.0.0.1:8080", false},
        {"none", std::nullopt, "127.0.0.1:8080", true},  // typed in the address bar
        {std::nullopt, "http://127.0.0.1:8080/", "127.0.0.1:8080", true},
        {std::nullopt, "http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {std::nullopt, "HTTP://LocalHost:8080/a?b#c", "localhost:8080", true},
        {std::nullopt, "http://127.0.0.1:8080?x", "127.0.0.1:8080", true},
        {std::nullopt, "http://127.0.0.1:8080#x", "127.0.0.1:8080", true},
        {std::nullopt, "", "127.0.0.1:8080", true},
        {std::nullopt, "http://evil.example/", "127.0.0.1:8080", false},
        {std::nullopt, "http://127.0.0.1:80801/", "127.0.0.1:8080", false},
        {std::nullopt, "http://127.0.0.1:8080.evil.example/", "127.0.0.1:8080", false},
        {std::nullopt, "http://127.0.0.1:8080@evil.example/", "127.0.0.1:8080", false},
        {std::nullopt, "https://127.0.0.1:8080/", "127.0.0.1:8080", false},
        {std::nullopt, "/relative", "127.0.0.1:8080", false},
        {std::nullopt, "http://127.0.0.1:8080/", std::nullopt, false},
        {"same-origin", "http://evil.example/", "127.0.0.1:8080", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fetchSite.value_or("<none>")) + " / " + std::string(c.referer.value_or("<none>")) +
                     " / " + std::string(c.host.value_or("<none>")));
        EXPECT_EQ(sameSiteRequest(c.fetchSite, c.referer, c.host), c.allowed);
    }
}

}  // namespace
}  // namespace platform::http
