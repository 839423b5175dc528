// The one test file compiled with the checkout's and the build's absolute
// paths (see BuildPaths.hpp). Each call builds its path afresh, with no static
// of its own, so that namespace-scope initialisers elsewhere may call these.
#include "support/BuildPaths.hpp"

namespace testsupport {

std::filesystem::path sourceDir() { return VANTRO_SOURCE_DIR; }

std::filesystem::path serverExecutable() { return VANTRO_SERVER_EXECUTABLE; }

#ifdef VANTRO_DESKTOP_EXECUTABLE
std::filesystem::path desktopExecutable() { return VANTRO_DESKTOP_EXECUTABLE; }
#endif

}  // namespace testsupport
