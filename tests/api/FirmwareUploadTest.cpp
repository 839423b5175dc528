// Firmware uploads through the real server, with a scratch home holding the
// launcher's version file and a fresh storage root. The environment's HOME
// names another scratch home, which an upload must never use.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/Uploads.hpp"
#include "platform/http/HttpServer.hpp"
#include "support/HttpTestClient.hpp"
#include "support/OperationsAlone.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::HttpReply;
using namespace std::string_literals;

constexpr std::string_view kUnparsable = "Could not parse file content from raw stream.";
constexpr std::string_view kStored = "Firmware stored as ";

// A match needs a non-empty pattern, a start of at least 0 and enough bytes left after it;
// otherwise the expected index is -1. Looking for "bc" in "abc" from 2 gives -1, because only "c"
// remains there. The index counts from the front of the haystack, not from start: "bc" in "abcbc"
// from 2 is found at 3.
TEST(FindSubarrayIndex, FindsTheFirstMatchAtOrAfterStart) {
    struct Case {
        std::string haystack, pattern;
        std::ptrdiff_t start, index;
    };
    // The s suffix keeps the NUL bytes, which would otherwise end the text, so a search that stops
    // at a NUL fails here. "aaab" with "aab" needs a restart one byte on after a partial match at
    // 0.
    const Case cases[] = {
        {"abc", "", 0, -1},    {"abc", "b", -1, -1}, {"abc", "bc", 2, -1},       {"abcbc", "bc", 2, 3},
        {"abcbc", "bc", 0, 1}, {"abc", "abc", 0, 0}, {"abc", "abcd", 0, -1},     {"abc", "c", 3, -1},
        {"abc", "c", 2, 2},    {"", "a", 0, -1},     {"a\0b\0b"s, "\0b"s, 2, 3}, {"aaab", "aab", 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api::findSubarrayIndex(c.haystack, c.pattern, c.start), c.index)
            << c.haystack << " / " << c.pattern << " / " << c.start;
}

// A body as a browser sends one file field.
std::string browserBody(const std::string& boundary, const std::string& image, const std::string& preamble = "") {
    // The image starts right after the blank line and ends before the CR LF that belongs to the
    // closing delimiter. With kBoundary the framing adds 192 bytes to the image, and the preamble
    // comes on top.
    return preamble + "--" + boundary + "\r\n" +
           "Content-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n" +
           "Content-Type: application/octet-stream\r\n\r\n" + image + "\r\n--" + boundary + "--\r\n";
}

// The boundary has four dashes of its own, so a delimiter line in the body starts with six. It
// must stay above kMultipart, which is built from it during static initialization.
const std::string kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;

// Every file below `top` by relative path, with its content ("-> target" for a link).
std::map<std::string, std::string> files(const fs::path& top) {
    std::map<std::string, std::string> out;
    // With the error code a missing or unreadable `top` yields an empty map instead of an
    // exception, so an empty result alone does not prove that the directory exists.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        // The link test comes first because is_directory() follows links. Directories get no
        // entry, so an empty one does not show up in a comparison.
        const std::string key = fs::relative(it->path(), top).string();
        if (it->is_symlink())
            out[key] = "-> " + fs::read_symlink(it->path()).string();
        else if (!it->is_directory())
            out[key] = testsupport::readFile(it->path());
    }
    return out;
}

// Runs the upload route on a real server with port 0, so the system picks a free port. Member
// order matters: the directories and the environment are set up before the operations, and these
// before the server whose routes refer to them. Destruction runs the other way, so the server goes
// first.
class FirmwareUpload : public ::testing::Test {
protected:
    testsupport::TempStorage storage;
    testsupport::TempDir home;
    testsupport::TempDir otherHome;
    testsupport::ScopedEnv homeEnv{"HOME", otherHome.str()};
    testsupport::ScopedEnv profileEnv{"USERPROFILE", otherHome.str()};
    testsupport::OperationsAlone alone{storage.root(), home.str()};
    platform::http::Server server{"127.0.0.1", 0,
                                  [this](platform::http::Server& s) { api::makeSpecialRoutes(s, alone.operations); }};

    void SetUp() override {
        fs::create_directories(storage.root());
        // Both homes start with the same version file, "V", so a write to the wrong one shows up
        // as a changed content and not as a missing file.
        for (const fs::path& h : {home.path(), otherHome.path()}) {
            fs::create_directories(h / ".cache" / "Quenmark");
            testsupport::writeFile(h / ".cache" / "Quenmark" / "version", "V");
        }
        server.start(false);
    }
    static fs::path versionFile(const fs::path& h) { return h / ".cache" / "Quenmark" / "version"; }

    // Without a content type this adds no such header, which is how the missing-header case is
    // made.
    HttpReply post(const std::string& body, std::optional<std::string> contentType = std::nullopt) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (contentType) headers.emplace_back("Content-Type", *contentType);
        return testsupport::httpRequest(server.port(), "POST", "/updateFirmware", body, headers);
    }
    // The UUID of a stored image, from the answer.
    static std::string uuidOf(const HttpReply& reply) {
        // Empty when the answer is anything but a success. Check it before calling imageOf(),
        // which would otherwise build a path with no file name.
        return reply.body.starts_with(kStored) ? reply.body.substr(kStored.size()) : "";
    }
    std::string imageOf(const HttpReply& reply) { return testsupport::readFile(storage.root() / uuidOf(reply)); }
};

TEST_F(FirmwareUpload, TakesExactlyThePartsBytes) {
    // Near misses of the closing delimiter: the boundary followed by a single dash, and the
    // boundary followed by CR. Cutting the image at either would lose bytes. The s suffix keeps
    // the NUL in the middle.
    const std::string tricky = "\r\n\r\n--" + kBoundary + "-\r\n--\x00\xff\r\n"s + "--" + kBoundary + "\r";
    struct Case {
        const char* what;
        std::string body;
        std::string image;
    };
    // The literal is split after \x7F because a hex escape takes every hex digit that follows, and
    // the E of "ELF" is one.
    const Case cases[] = {
        {"a browser-style body",
         browserBody(kBoundary,
                     "\x7F"
                     "ELF\x01\x00 image"s),
         "\x7F"
         "ELF\x01\x00 image"s},
        {"after a preamble", browserBody(kBoundary, "IMG", "this is a preamble\r\n"), "IMG"},
        {"a one-byte image", browserBody(kBoundary, "x"), "x"},
        {"an image holding CR LF CR LF and dashes", browserBody(kBoundary, tricky), tricky},
    };
    // Grows in upload order, as each post returns before the next is sent. After four uploads it
    // is "V" and four times "***" plus a UUID: 1 + 4 * 39 = 157 bytes.
    std::string chain = "V";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = post(c.body, kMultipart);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=UTF-8");
        // A UUID in text form is 32 hex digits and 4 hyphens. It has to hold before the image is
        // read by that name.
        ASSERT_EQ(uuidOf(reply).size(), 36u) << reply.body;
        EXPECT_EQ(imageOf(reply), c.image);
        chain += "***" + uuidOf(reply);
    }
    // Each upload appends to the version file, nothing else.
    EXPECT_EQ(testsupport::readFile(versionFile(home.path())), chain);
}

TEST_F(FirmwareUpload, AnswersUnparsableBodiesAndStoresNothing) {
    const std::string full = browserBody(kBoundary, "IMAGE");
    // Each case breaks one thing in an otherwise valid upload. The second is cut just before the
    // CR LF of the closing delimiter, so its body ends with "IMAGE".
    const std::pair<const char*, std::pair<std::string, std::optional<std::string>>> cases[] = {
        {"an empty part", {browserBody(kBoundary, ""), kMultipart}},
        {"no close delimiter", {full.substr(0, full.find("\r\n--" + kBoundary + "--")), kMultipart}},
        {"no Content-Type", {full, std::nullopt}},
        {"a quoted boundary", {full, "multipart/form-data; boundary=\"" + kBoundary + "\""}},
        {"a boundary that is not the body's", {full, "multipart/form-data; boundary=other"}},
        {"an empty body", {"", kMultipart}},
    };
    for (const auto& [what, request] : cases) {
        SCOPED_TRACE(what);
        const auto reply = post(request.first, request.second);
        // A refusal also has status 200; only the body tells it from a success.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, kUnparsable);
    }
    // Not even a log file may appear in the storage root.
    EXPECT_TRUE(files(storage.root()).empty());
    EXPECT_EQ(testsupport::readFile(versionFile(home.path())), "V");
}

TEST_F(FirmwareUpload, LogsTheSizesAndChangesNothingElse) {
    const std::string image(700, '\xA5');
    std::string body = browserBody(kBoundary, image);
    // Pads the body to a round size. Without a preamble it has 192 + 700 = 892 bytes, so 106 times
    // 'p' and a CR LF make 1000. The subtraction is unsigned: an image of more than 806 bytes
    // would wrap it.
    body = browserBody(kBoundary, image, std::string(1000 - body.size() - 2, 'p') + "\r\n");
    ASSERT_EQ(body.size(), 1000u);

    auto homeBefore = files(home.path());
    // The walk starts at the base, one level above the storage root, so that files dropped beside
    // the root are noticed too.
    auto rootBefore = files(storage.base().path());
    const auto reply = post(body, kMultipart);
    const std::string uuid = uuidOf(reply);
    ASSERT_FALSE(uuid.empty()) << reply.body;

    const auto logged = testsupport::readFile(storage.root() / "logs");
    EXPECT_NE(logged.find("\nreceived 1000 bytes and extracted 700 bytes"), std::string::npos) << logged;
    // A walk of both trees: the image, the version file and the log are all that changed.
    homeBefore[".cache/Quenmark/version"] = "V***" + uuid;
    rootBefore["VantroEngine/" + uuid] = image;
    auto rootAfter = files(storage.base().path());
    // The log was checked above and its other lines are not fixed here, so it is left out of the
    // comparison.
    rootAfter.erase("VantroEngine/logs");
    EXPECT_EQ(files(home.path()), homeBefore);
    EXPECT_EQ(rootAfter, rootBefore);
}

TEST_F(FirmwareUpload, AnnouncesUnderTheHomeItWasGivenElseNowhere) {
    const std::string body = browserBody(kBoundary, "IMG");
    // The home handed in, whatever the environment says at upload time.
    const auto given = post(body, kMultipart);
    EXPECT_EQ(testsupport::readFile(versionFile(home.path())), "V***" + uuidOf(given));

    // Operations without a home store the image and leave every version file alone.
    const fs::path bareRoot = storage.base().path() / "bare";
    fs::create_directories(bareRoot);
    // Declared before its server, so that it outlives the routes that use it.
    testsupport::OperationsAlone bare{bareRoot};
    platform::http::Server bareServer{"127.0.0.1", 0,
                                      [&](platform::http::Server& s) { api::makeSpecialRoutes(s, bare.operations); }};
    bareServer.start(false);
    const auto reply =
        testsupport::httpRequest(bareServer.port(), "POST", "/updateFirmware", body, {{"Content-Type", kMultipart}});
    EXPECT_EQ(uuidOf(reply).size(), 36u) << reply.body;
    EXPECT_EQ(testsupport::readFile(bareRoot / uuidOf(reply)), "IMG");
    // Still only the first UUID: the second server's upload did not reach this home.
    EXPECT_EQ(testsupport::readFile(versionFile(home.path())), "V***" + uuidOf(given));
    EXPECT_EQ(testsupport::readFile(versionFile(otherHome.path())), "V");
}

TEST_F(FirmwareUpload, AVersionFileMissingOrALinkIsNotTouchedButTheImageStays) {
    const std::string body = browserBody(kBoundary, "IMG");
    // The upload must report the missing file, not create it. The symlink made below relies on
    // that, since create_symlink throws if the path exists.
    fs::remove(versionFile(home.path()));
    auto reply = post(body, kMultipart);
    EXPECT_EQ(reply.body, "Error updating version file: No such file or directory");
    EXPECT_FALSE(fs::exists(versionFile(home.path())));

    // Appending through the link would change the other home's file, which is read below to rule
    // that out.
    fs::create_symlink(versionFile(otherHome.path()), versionFile(home.path()));
    reply = post(body, kMultipart);
    EXPECT_TRUE(reply.body.starts_with("Error updating version file: ")) << reply.body;
    EXPECT_EQ(testsupport::readFile(versionFile(otherHome.path())), "V");

    // Both images are stored all the same.
    const auto stored = files(storage.root());
    // Counted by content, because the error answers carry no UUID to look the images up by.
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](const auto& f) { return f.second == "IMG"; }), 2);
}

TEST_F(FirmwareUpload, AnImageThatCannotBeWrittenIsAnsweredAndNotAnnounced) {
    fs::remove_all(storage.root());
    // A file in place of the directory makes the write fail for root as well, which missing
    // permissions would not.
    testsupport::writeFile(storage.root(), "a plain file where the storage root belongs");
    const auto reply = post(browserBody(kBoundary, "IMG"), kMultipart);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "Error writing file: Not a directory");
    EXPECT_EQ(testsupport::readFile(versionFile(home.path())), "V");
}

TEST_F(FirmwareUpload, ConcurrentUploadsKeepEveryUuid) {
    constexpr int kUploads = 8;
    // Sized up front, so each thread writes only its own element and no lock is needed.
    std::vector<std::string> uuids(kUploads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i)
        threads.emplace_back(
            [&, i] { uuids[i] = uuidOf(post(browserBody(kBoundary, "IMG" + std::to_string(i)), kMultipart)); });
    for (auto& t : threads) t.join();
    const std::string version = testsupport::readFile(versionFile(home.path()));
    // One byte for "V" and 39 for each upload, 313 in all. Two appends that overwrote each other
    // would leave it shorter.
    EXPECT_EQ(version.size(), 1u + kUploads * (3u + 36u));
    for (int i = 0; i < kUploads; ++i) {
        ASSERT_EQ(uuids[i].size(), 36u);
        EXPECT_NE(version.find("***" + uuids[i]), std::string::npos) << uuids[i];
        EXPECT_EQ(testsupport::readFile(storage.root() / uuids[i]), "IMG" + std::to_string(i));
    }
}

}  // namespace
