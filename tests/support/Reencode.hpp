#pragma once
// Decodes a document as T and writes it again, so that one table row shows
// both how an input is read and exactly what the system writes for it.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "codec/Json.hpp"

namespace testsupport {

// The written text, or the codec's message when decoding fails.
template <class T>
std::string reencode(std::string_view text) {
    try {
        return codec::json::encode(codec::json::decode<T>(text));
    } catch (const codec::json::DecodeError& error) {
        return error.what();
    }
}

// One table row: what to decode as which type, and the text or message expected.
struct ReencodeCase {
    const char* label;
    std::string (*reencode)(std::string_view);
    std::string input;
    std::string expected;
};

// Each row: an empty `expected` means the input must not decode.
inline void expectReencodes(std::span<const ReencodeCase> cases) {
    for (const auto& c : cases) {
        const std::string written = c.reencode(c.input);
        if (c.expected.empty()) {
            EXPECT_TRUE(written.find("path: $") != std::string::npos) << c.label << ": " << written;
        } else {
            EXPECT_EQ(written, c.expected) << c.label;
        }
    }
}

}  // namespace testsupport
