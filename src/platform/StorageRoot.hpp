#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.hpp"

namespace platform {

// Where every file of the engine lives, read from the environment on each
// call (never cached, creates nothing):
//   XDG_DATA_HOME not blank -> $XDG_DATA_HOME/VantroEngine
//   else HOME set (even empty) -> $HOME/.local/share/VantroEngine
//   else <TMPDIR, else /tmp>/VantroEngine-<uid>: a directory of this user
//   only, so that nobody else can make it first
// Values are used as they are: a trailing '/' gives "//VantroEngine".
std::string storageRoot();

// The home of the firmware launcher's files, read from the environment on each
// call: HOME, else USERPROFILE, each only as an absolute path (an empty HOME
// would aim at "/.cache"); nothing when neither is one. main reads it once.
std::optional<std::string> launcherHome();

// Makes the root when it is missing (mode 0700, missing parents as mkdir -p
// makes them) and checks it: nothing, or why it must not be used - it is a
// symbolic link, no directory, owned by another user, or writable by others
// or by a group other than this user's own. Run once at start, before anything is written under it.
std::optional<std::string> prepareStorageRoot(const std::string& root);

// The storage root `root` opened as a directory; a symbolic link at its own
// name is not followed. With `create` a missing root is made first, as
// prepareStorageRoot makes it. Throws std::system_error (ENOENT: missing).
FileDescriptor openStorageRoot(const std::string& root, bool create);

// Opens `relative` ('/'-separated, no ".." segment) below the open directory
// `dir` one component at a time and follows no symbolic link on the way:
// the directories with O_PATH | O_DIRECTORY, the last component with
// `flags` (and `mode` when it creates), both with O_NOFOLLOW | O_CLOEXEC.
// With `makeDirectories` missing directories on the way are made (0755).
// -1 with errno set on failure (ELOOP or ENOTDIR for a link on the way).
int openBelow(int dir, std::string_view relative, int flags, mode_t mode = 0, bool makeDirectories = false);

}  // namespace platform
