// End-to-end: the real executable on a scratch storage root, talked to as a
// client would. The executable always listens on 8080, so these tests take a
// machine-wide lock on that port.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"

extern char** environ;

namespace {

constexpr unsigned short kPort = 8080;

class PortLock {
public:
    PortLock() : fd_(::open("/tmp/vantro-test-port-8080.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) { ::flock(fd_, LOCK_EX); }
    ~PortLock() { ::close(fd_); }

private:
    int fd_;
};

class RunningServer {
public:
    RunningServer(const std::string& storageBase, const std::filesystem::path& output) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("XDG_DATA_HOME=", 0) != 0) env.emplace_back(*e);
        env.push_back("XDG_DATA_HOME=" + storageBase);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string exe = VANTRO_SERVER_EXECUTABLE;
        char* argv[] = {exe.data(), const_cast<char*>("--ignored-argument"), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RunningServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Polls until the server answers, or the process has ended.
    bool waitUntilServing() {
        for (int i = 0; i < 600; ++i) {
            try {
                testsupport::httpRequest(kPort, "GET", "/");
                return true;
            } catch (const std::exception&) {
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The exit status once the process has ended by itself, or nullopt.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(50)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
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
