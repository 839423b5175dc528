// End-to-end: the real executable on a scratch storage root, talked to as a
// client would. The executable always listens on 8080, so these tests take a
// machine-wide lock on that port.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "api/GeneratedResources.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

constexpr unsigned short kPort = testsupport::kServerPort;
using testsupport::PortLock;
using testsupport::RunningServer;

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
                              "/vantro_client, exists = false\n[VANTRO] cache absent \u2014 extracting " +
                              std::to_string(api::GeneratedResources::files().size()) + " bundled files\n",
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
    EXPECT_NE(second.find("exists = true\n[VANTRO] cache dir already exists \u2014 skipping extraction\n" +
                          api::bundledFileKeysLine(api::GeneratedResources::files().keys()) + "\n"),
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
