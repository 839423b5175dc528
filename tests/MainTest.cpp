// End-to-end: the real executable on a scratch storage root, talked to as a
// client would. The executable always listens on 8080, so these tests take a
// machine-wide lock on that port.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/HttpTestClient.hpp"
#include "support/ProcessTestEnv.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

constexpr unsigned short kPort = 8080;

using testsupport::PortLock;

class RunningServer : public testsupport::ChildProcess {
public:
    RunningServer(const std::string& storageBase, const std::filesystem::path& output)
        : ChildProcess(VANTRO_SERVER_EXECUTABLE, {"--ignored-argument"}, {{"XDG_DATA_HOME", storageBase}}, output) {}
};

}  // namespace

TEST(Executable, FirstStartExtractsThenSecondStartSkips) {
    PortLock lock;
    testsupport::TempDir tmp;
    const std::string root = tmp.str() + "/VantroEngine";
    {
        RunningServer server(tmp.str(), tmp.path() / "first.txt");
        ASSERT_TRUE(server.waitUntilServing());
        const auto reply = testsupport::postJson(kPort, "/insertLog", R"({"message":"hello"})");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"isSuccessful":true,"error":null})");
        const int status = server.terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string first = testsupport::readFile(tmp.path() / "first.txt");
    EXPECT_EQ(first.rfind("[VANTRO] storageRoot = " + root + "\n[VANTRO] clientCacheDir = " + root +
                              "/vantro_client, exists = false\n[VANTRO] cache absent \u2014 extracting 2 bundled files\n",
                          0),
              0u)
        << first;
    EXPECT_NE(first.find("[VANTRO] cache extraction complete\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/vantro_client/index.html"));
    EXPECT_TRUE(std::regex_match(testsupport::readFile(root + "/logs"), std::regex("LOGS START\n\nhello[0-9]+\n")));

    {
        RunningServer server(tmp.str(), tmp.path() / "second.txt");
        ASSERT_TRUE(server.waitUntilServing());
        server.terminate();
    }
    const std::string second = testsupport::readFile(tmp.path() / "second.txt");
    EXPECT_NE(second.find("exists = true\n[VANTRO] cache dir already exists \u2014 skipping extraction\n"
                          "[VANTRO] bundled file keys: index.html, plugin_api.js\n"),
              std::string::npos)
        << second;
}

TEST(Executable, ABusyPortEndsStartUpWithAFailure) {
    PortLock lock;
    testsupport::TempDir tmp;
    RunningServer first(tmp.str(), tmp.path() / "first.txt");
    ASSERT_TRUE(first.waitUntilServing());
    RunningServer second(tmp.str(), tmp.path() / "second.txt");
    const auto status = second.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
}
