#pragma once
// Test helpers: a fresh temporary directory, environment variables restored
// on scope exit, and a bounded wait for background work.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/VantroLog.hpp"

namespace testsupport {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantro-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Sets (or with std::nullopt unsets) a variable; the old value comes back on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

// Log lines also go to "vantro.log" in `folder` while it lives, as main sends
// the executable's to its storage root; the folder before comes back after.
class LogFolder {
public:
    explicit LogFolder(const std::filesystem::path& folder) : previous_(platform::setLogFolder(folder.string())) {}
    ~LogFolder() { platform::setLogFolder(previous_); }
    LogFolder(const LogFolder&) = delete;
    LogFolder& operator=(const LogFolder&) = delete;

private:
    std::string previous_;
};

// A storage root of its own: XDG_DATA_HOME points to a fresh temporary
// directory, and the log file is kept in the root below it.
class TempStorage {
public:
    TempStorage() : env_("XDG_DATA_HOME", dir_.str()), log_(root()) {}
    std::filesystem::path root() const { return dir_.path() / "VantroEngine"; }
    const TempDir& base() const { return dir_; }

private:
    TempDir dir_;
    ScopedEnv env_;
    LogFolder log_;
};

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The messages logged under one tag so far in the root's vantro.log.
inline std::vector<std::string> loggedLines(const std::filesystem::path& root, const std::string& tag) {
    std::istringstream text(readFile(root / "vantro.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
        if (line.rfind("[" + tag + "] ", 0) == 0) lines.push_back(line.substr(tag.size() + 3));
    return lines;
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Polls pred until it holds; the limit only stops a broken test from hanging.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace testsupport
