#pragma once
// Decodes a document as T and writes it again, so that one table row shows
// both how an input is read and exactly what the system writes for it.
#include <string>
#include <string_view>

#include "api/SharedModels/Json.hpp"

namespace testsupport {

// The written text, or the codec's message when decoding fails.
template <class T>
std::string reencode(std::string_view text) {
    try {
        return api::json::encode(api::json::decode<T>(text));
    } catch (const api::json::DecodeError& error) {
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

}  // namespace testsupport
