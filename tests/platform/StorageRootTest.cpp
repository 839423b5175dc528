/*
 * Sets environment variables and plants directories, links and files on disk, then checks which
 * storage root and launcher home come out and whether the root is accepted. The first tests deal
 * with names only: the variables go in, a path comes out, and the disk stays untouched. The later
 * ones hand a path to prepareStorageRoot, which answers with nothing when the root may be used and
 * with a full sentence when it is refused. Giving a directory to another user or group takes
 * privileges, so those tests skip themselves where chown fails.
 */
#include "platform/StorageRoot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/StorageTestEnv.hpp"

namespace {

// In each optional, nullopt stands for an unset variable and "" for one that is set but empty; the
// two can lead to different roots. tmpdir comes last with a default, so rows that leave it out run
// with TMPDIR unset.
struct RootCase {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
    std::optional<std::string> tmpdir = std::nullopt;
};

namespace fs = std::filesystem;

// Reads the mode of the entry itself: symlink_status does not follow a link, so a link cannot pass
// off its target's mode as its own.
fs::perms modeOf(const fs::path& path) { return fs::symlink_status(path).permissions(); }

}  // namespace

// The rows share one process, so a root remembered from an earlier call would fail at the next row
// that expects another. Values are joined as they are: "/data/" plus "/VantroEngine" gives
// "/data//VantroEngine". Only a blank value counts as unset, and an empty HOME still yields
// "/.local/share/VantroEngine".
TEST(StorageRootTest, FollowsTheEnvironmentOnEveryCall) {
    const std::string uid = std::to_string(::geteuid());
    const RootCase cases[] = {
        {"xdg set", "/data", "/home/u", "/data/VantroEngine"},
        {"xdg trailing slash kept", "/data/", "/home/u", "/data//VantroEngine"},
        {"xdg not trimmed", " /data ", "/home/u", " /data /VantroEngine"},
        {"xdg empty", "", "/home/u", "/home/u/.local/share/VantroEngine"},
        {"xdg blank", " \t\n", "/home/u", "/home/u/.local/share/VantroEngine"},
        {"xdg unset", std::nullopt, "/home/u", "/home/u/.local/share/VantroEngine"},
        {"home trailing slash kept", std::nullopt, "/home/u/", "/home/u//.local/share/VantroEngine"},
        {"home empty", std::nullopt, "", "/.local/share/VantroEngine"},
        {"blank xdg, home empty", "  ", "", "/.local/share/VantroEngine"},
        {"xdg set, home unset", "/data", std::nullopt, "/data/VantroEngine"},
        // The shared fallback is this user's own name, so nobody else can make it first.
        {"nothing set", std::nullopt, std::nullopt, "/tmp/VantroEngine-" + uid},
        {"nothing set but TMPDIR", std::nullopt, std::nullopt, "/scratch/VantroEngine-" + uid, "/scratch"},
        {"TMPDIR blank", std::nullopt, std::nullopt, "/tmp/VantroEngine-" + uid, " "},
        {"TMPDIR only for the fallback", "/data", std::nullopt, "/data/VantroEngine", "/scratch"},
    };
    for (const RootCase& c : cases) {
        // All three variables are set or unset for each row, so what the surrounding shell exports
        // cannot decide a result.
        testsupport::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        testsupport::ScopedEnv home("HOME", c.home);
        testsupport::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(platform::storageRoot(), c.expected) << c.name;
    }
}

// Stricter than the storage root: an empty or relative HOME is passed over here, and USERPROFILE
// must be absolute too. With neither usable the answer is nullopt, not a made-up path.
TEST(StorageRootTest, LauncherHomeIsAnAbsoluteHomeElseUserProfile) {
    struct Case {
        const char* name;
        std::optional<std::string> home, profile, expected;
    };
    const Case cases[] = {
        {"home", "/home/u", "/profile", "/home/u"},
        {"home unset", std::nullopt, "/profile", "/profile"},
        {"home empty", "", "/profile", "/profile"},
        {"home relative", "home/u", "/profile", "/profile"},
        {"home trailing slash kept", "/home/u/", std::nullopt, "/home/u/"},
        {"profile relative", std::nullopt, "profile", std::nullopt},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        testsupport::ScopedEnv home("HOME", c.home);
        testsupport::ScopedEnv profile("USERPROFILE", c.profile);
        EXPECT_EQ(platform::launcherHome(), c.expected) << c.name;
    }
}

// Asking for the root must leave no directory behind; making it is the work of prepareStorageRoot.
TEST(StorageRootTest, CreatesNothing) {
    testsupport::TempStorage storage;
    EXPECT_EQ(platform::storageRoot(), storage.root().string());
    EXPECT_FALSE(std::filesystem::exists(storage.root()));
}

// A root that others could reach into is refused with the reason; a missing
// one is made for this user only; the usual sticky shared parent is no reason.
TEST(StorageRootTest, PreparingMakesAMissingRootPrivateAndRefusesOneOthersCanReach) {
    struct Case {
        const char* what;
        // Brings the disk into the state under test before the root is prepared. `outside` is an
        // existing empty directory beside the root's parent, for links to point at.
        std::function<void(const fs::path& root, const fs::path& outside)> plant;
        std::string refusal;  // empty: accepted
    };
    // The mode is set in a second step because the umask trims what directory creation asks for:
    // under umask 022 a wanted 0757 would end up as 0755, and the case would no longer be writable
    // by others.
    const auto dirWithMode = [](fs::perms mode) {
        return [mode](const fs::path& root, const fs::path&) {
            fs::create_directories(root);
            fs::permissions(root, mode);
        };
    };
    const Case cases[] = {
        {"missing, parents too", [](const fs::path&, const fs::path&) {}, ""},
        {"a private directory", dirWithMode(fs::perms(0700)), ""},
        {"readable by all", dirWithMode(fs::perms(0755)), ""},
        {"in a sticky world-writable parent",
         [](const fs::path& root, const fs::path&) {
             fs::create_directories(root.parent_path());
             // The leading 1 is the sticky bit: in such a directory an ordinary user cannot rename
             // or remove entries owned by someone else, so the root cannot be swapped.
             fs::permissions(root.parent_path(), fs::perms(01777));
             fs::create_directory(root);
             fs::permissions(root, fs::perms(0700));
         },
         ""},
        {"a link to a directory",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_directories(root.parent_path());
             fs::create_directory_symlink(outside, root);
         },
         "it is a symbolic link (to "},
        {"a dangling link",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_directories(root.parent_path());
             // The target does not exist, so a check that follows links would see nothing there
             // and take the root for a missing one.
             fs::create_directory_symlink(outside / "absent", root);
         },
         "it is a symbolic link (to "},
        {"a file",
         [](const fs::path& root, const fs::path&) {
             fs::create_directories(root.parent_path());
             testsupport::writeFile(root, "x");
         },
         "it is not a directory"},
        {"writable by others", dirWithMode(fs::perms(0757)), "it is writable by others (mode 0757)"},
        {"writable by this user's own group", dirWithMode(fs::perms(0770)), ""},
    };
    for (const Case& c : cases) {
        testsupport::TempDir tmp;
        // "base" is not created here. Each plant that needs it makes it, and the first case leaves
        // it out to show that missing parents are made as well.
        const fs::path root = tmp.path() / "base" / "VantroEngine";
        const fs::path outside = tmp.path() / "outside";
        fs::create_directory(outside);
        c.plant(root, outside);
        const auto refusal = platform::prepareStorageRoot(root.string());
        if (c.refusal.empty()) {
            // The message is built only when the expectation fails, which is when refusal holds a
            // value, so dereferencing it here is sound.
            EXPECT_FALSE(refusal) << c.what << ": " << *refusal;
            ASSERT_TRUE(fs::is_directory(fs::symlink_status(root))) << c.what;
            // Only a root made by the call itself must have 0700; accepted existing ones keep
            // wider modes such as 0755.
            if (c.what == std::string("missing, parents too")) {
                EXPECT_EQ(modeOf(root), fs::perms(0700));
            }
        } else {
            ASSERT_TRUE(refusal) << c.what;
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // rest of the reason, such as the link's target, is left open.
            EXPECT_EQ(refusal->rfind("refusing the storage root " + root.string() + ": " + c.refusal, 0), 0u)
                << c.what << ": " << *refusal;
            // For the link cases this shows that a refused root was not written through the link
            // first.
            EXPECT_TRUE(fs::is_empty(outside)) << c.what;
        }
    }
}

TEST(StorageRootTest, PreparingRefusesARootOfAnotherUser) {
    testsupport::TempDir tmp;
    const fs::path root = tmp.path() / "VantroEngine";
    fs::create_directory(root);
    // The owner has to differ from whoever runs the test, so a run as 65534 takes 65533 instead.
    // The group argument of -1 leaves the group alone.
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    if (::chown(root.c_str(), other, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "only root can give a directory to another user here";
    const auto refusal = platform::prepareStorageRoot(root.string());
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "refusing the storage root " + root.string() + ": it is owned by uid " + std::to_string(other) +
                            ", not by this user (uid " + std::to_string(::geteuid()) +
                            "), who could then not keep others out of it");
}

TEST(StorageRootTest, PreparingRefusesARootWritableByAnotherGroup) {
    testsupport::TempDir tmp;
    const fs::path root = tmp.path() / "VantroEngine";
    fs::create_directory(root);
    fs::permissions(root, fs::perms(0770));
    // Only the group changes, and the owner stays this user. The same mode 0770 is accepted above
    // with the user's own group, so the group alone must cause the refusal.
    const gid_t other = ::getegid() == 65534 ? 65533 : 65534;
    if (::chown(root.c_str(), static_cast<uid_t>(-1), other) != 0)
        GTEST_SKIP() << "only root can give a directory to another group here";
    fs::permissions(root, fs::perms(0770));  // chown may clear mode bits
    const auto refusal = platform::prepareStorageRoot(root.string());
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "refusing the storage root " + root.string() +
                            ": it is writable by another group (mode 0770), so others could plant files and links "
                            "in it; chmod go-w it");
}
