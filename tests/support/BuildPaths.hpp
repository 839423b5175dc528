#pragma once
// Where the checkout and the built programs lie. Only BuildPaths.cpp carries
// these absolute paths, so that every other test file compiles the same in
// any clone and a compiler cache shared between clones serves it.
#include <filesystem>

namespace testsupport {

// The checkout's root: client/, src/, tests/.
std::filesystem::path sourceDir();
// The vantro-server executable of this build.
std::filesystem::path serverExecutable();
// The desktop executable, vantro; defined only in builds that make it (VANTRO_HAS_DESKTOP).
std::filesystem::path desktopExecutable();

}  // namespace testsupport
