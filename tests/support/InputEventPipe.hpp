#pragma once
// A named pipe standing in for /dev/input/eventN: opened read-only and
// non-blocking, it behaves as an idle device until records are written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testsupport {

// A 24-byte input_event as 64-bit Linux writes it (time stamp left zero).
inline std::string inputRecord(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    std::string bytes(24, '\0');
    const auto put = [&](int at, std::uint32_t v, int width) {
        for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(16, type, 2);
    put(18, code, 2);
    put(20, static_cast<std::uint32_t>(value), 4);
    return bytes;
}

// The test holds a read end of its own, so records can be written before
// the reader opens the pipe.
class InputEventPipe {
public:
    static constexpr std::uint16_t kKey = 1;

    explicit InputEventPipe(std::filesystem::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        holder_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (holder_ < 0 || writer_ < 0) throw std::runtime_error("open fifo");
    }
    ~InputEventPipe() {
        ::close(writer_);
        ::close(holder_);
    }
    InputEventPipe(const InputEventPipe&) = delete;
    InputEventPipe& operator=(const InputEventPipe&) = delete;

    std::string path() const { return path_.string(); }
    void write(const std::string& bytes) {
        if (::write(writer_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write fifo");
    }
    // Value 1 presses, 0 releases, 2 repeats.
    void key(std::uint16_t code, std::int32_t value) { write(inputRecord(kKey, code, value)); }

private:
    std::filesystem::path path_;
    int holder_ = -1;
    int writer_ = -1;
};

}  // namespace testsupport
