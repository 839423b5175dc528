#pragma once
// Console lines of synthesis: plain lines on standard output, each written in
// a single write so that lines from concurrent renders do not mix. A part of
// a parallel render collects its lines instead (consoleBuffer), and the
// render prints them in the order a serial render would.
#include <iostream>
#include <string>
#include <string_view>

namespace engine::StandardInstrumentConstruction {

// Where this thread's console lines go: standard output when null.
inline thread_local std::string* consoleBuffer = nullptr;

// Lines already ended by '\n', as one write (or appended to the buffer).
inline void printText(std::string_view text) {
    if (text.empty()) return;
    if (consoleBuffer) {
        consoleBuffer->append(text);
        return;
    }
    std::cout << text << std::flush;
}

inline void printLine(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    printText(text);
}

}  // namespace engine::StandardInstrumentConstruction
