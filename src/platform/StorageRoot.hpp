#pragma once
#include <string>

namespace platform {

// Where every file of the engine lives, read from the environment on each
// call (never cached, creates nothing):
//   XDG_DATA_HOME not blank -> $XDG_DATA_HOME/VantroEngine
//   else HOME set (even empty) -> $HOME/.local/share/VantroEngine
//   else /tmp/VantroEngine
// Values are used as they are: a trailing '/' gives "//VantroEngine".
std::string storageRoot();

}  // namespace platform
