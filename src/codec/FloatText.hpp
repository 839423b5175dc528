#pragma once
// The one float formatter of the system: the shortest digits that read back to
// the same value at the value's own precision, laid out as "440.0", "0.8",
// "1.0E7", "2.5E-4". Non-finite values print as "NaN", "Infinity", "-Infinity".
#include <cstddef>
#include <string>

namespace codec::json {

std::string formatFloat(float v);
std::string formatDouble(double v);
void appendFloat(std::string& out, float v);
void appendDouble(std::string& out, double v);

// Room needed by writeFloat/writeDouble: the longest text is 24 bytes
// ("-2.2250738585072014E-308"), the rest lets digits be moved in fixed-size
// blocks.
inline constexpr std::size_t maxNumberText = 48;

// Writes the text at `first`, which must have maxNumberText bytes of room,
// and returns the end.
char* writeFloat(char* first, float v);
char* writeDouble(char* first, double v);

}  // namespace codec::json
