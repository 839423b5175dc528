/*
 * Checks that vantroLog writes "[tag] message" and a newline both to stdout and to vantro.log. The
 * function takes no path, so each test first arranges the log folder through a TempStorage or
 * LogFolder object, then captures stdout around the call and compares both outputs. The later
 * tests cover many threads writing at once, a folder that cannot be created and no folder at all.
 */
#include "platform/VantroLog.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/StorageTestEnv.hpp"

using testsupport::LogFolder;
using testsupport::readFile;

TEST(VantroLogTest, WritesTheLineToStdoutAndToANewLogFile) {
    // Tag and message go out as they are: a "]" in the tag, quotes and line breaks are not
    // escaped, and empty ones still give "[] ".
    const struct {
        std::string tag, message, line;
    } cases[] = {
        {"VANTRO", "started", "[VANTRO] started\n"},
        {"", "", "[] \n"},
        {"a]b", "two\nlines \"quoted\"", "[a]b] two\nlines \"quoted\"\n"},
    };
    for (const auto& c : cases) {
        testsupport::TempStorage storage;  // the root does not exist yet
        testing::internal::CaptureStdout();
        platform::vantroLog(c.tag, c.message);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(readFile(storage.root() / "vantro.log"), c.line);
    }
}

TEST(VantroLogTest, AppendsToAnExistingLog) {
    testsupport::TempStorage storage;
    std::filesystem::create_directories(storage.root());
    testsupport::writeFile(storage.root() / "vantro.log", "[OLD] kept\n");
    testing::internal::CaptureStdout();
    platform::vantroLog("NEW", "added");
    // The text is not needed here, but the call ends the capture, and GoogleTest allows only one
    // stdout capture at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(storage.root() / "vantro.log"), "[OLD] kept\n[NEW] added\n");
}

TEST(VantroLogTest, ConcurrentWritersLoseNoLine) {
    testsupport::TempStorage storage;
    constexpr int kThreads = 8;
    constexpr int kLines = 250;
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                platform::vantroLog(std::string("T").append(std::to_string(t)),
                                    std::string("line ").append(std::to_string(i)));
        });
    }
    // All writers must have finished before the capture ends and the file is read, or late lines
    // would be missing.
    for (auto& th : threads) th.join();
    const std::string out = testing::internal::GetCapturedStdout();

    for (const std::string& text : {out, readFile(storage.root() / "vantro.log")}) {
        std::istringstream in(text);
        std::set<std::string> lines;
        std::string line;
        int count = 0;
        while (std::getline(in, line)) {
            ++count;
            lines.insert(line);
        }
        // The count of 8 * 250 = 2000 catches missing or extra lines; the set size catches a line
        // that was written twice in place of another.
        EXPECT_EQ(count, kThreads * kLines);
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
        EXPECT_TRUE(lines.contains("[T7] line 249"));
    }
}

TEST(VantroLogTest, UnwritableRootStillPrintsAndStaysSilent) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.path() / "plain", "not a directory");
    // The parent of this folder is a regular file, so creating the folder fails whatever the
    // user's permissions are.
    const LogFolder folder(dir.path() / "plain" / "below");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    platform::vantroLog("TAG", "still shown");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[TAG] still shown\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(readFile(dir.path() / "plain"), "not a directory");
}

TEST(VantroLogTest, WithoutAFolderOnlyStdoutGetsTheLineAndTheEnvironmentIsNotRead) {
    testsupport::TempDir dir;
    const testsupport::ScopedEnv env("XDG_DATA_HOME", dir.str());  // names a root the log must not use
    // An empty folder turns the file off. The directory named by XDG_DATA_HOME must stay empty,
    // which shows that the log does not fall back to it.
    const LogFolder none("");
    testing::internal::CaptureStdout();
    platform::vantroLog("TAG", "printed only");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[TAG] printed only\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}
