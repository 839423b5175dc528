#pragma once
// Standard output captured in a file, to read the hub's console lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/StorageTestEnv.hpp"

namespace testsupport {

// Standard output goes to a file until finish(), so that the hub's console
// lines can be read (and waited for) as they come. Whatever else was printed
// meanwhile, test failures included, is passed on at the end.
class StdoutCapture {
public:
    StdoutCapture() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutCapture() { finish(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // The "[VANTRO] ws " lines printed so far.
    std::vector<std::string> hubLines() const {
        std::istringstream text(testsupport::readFile(file_));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);)
            if (line.rfind("[VANTRO] ws ", 0) == 0) lines.push_back(line);
        return lines;
    }
    // Every line printed so far.
    std::vector<std::string> lines() const {
        std::istringstream text(testsupport::readFile(file_));
        std::vector<std::string> all;
        for (std::string line; std::getline(text, line);) all.push_back(line);
        return all;
    }
    bool waitForLines(std::size_t count) const {
        return testsupport::waitUntil([&] { return hubLines().size() >= count; });
    }

    // Standard output as it was; the hub's lines printed until now.
    std::vector<std::string> finish() {
        if (saved_ < 0) return {};
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
        std::istringstream text(testsupport::readFile(file_));
        for (std::string line; std::getline(text, line);)
            if (line.rfind("[VANTRO] ws ", 0) != 0) std::cout << line << '\n';
        return hubLines();
    }

private:
    testsupport::TempDir dir_;
    std::filesystem::path file_ = dir_.path() / "stdout";
    int saved_ = -1;
};

}  // namespace testsupport
