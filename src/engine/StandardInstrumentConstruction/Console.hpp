#pragma once
// Console lines of synthesis: plain lines on standard output, each written in
// a single write so that lines from concurrent renders do not mix.
#include <iostream>
#include <string>
#include <string_view>

namespace engine::StandardInstrumentConstruction {

inline void printLine(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    std::cout << text << std::flush;
}

}  // namespace engine::StandardInstrumentConstruction
