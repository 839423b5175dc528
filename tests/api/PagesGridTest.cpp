// The client files and the grid slots through the real server, from real files
// under a temporary storage root.
#include "api/Pages.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "api/GeneratedResources.hpp"
#include "support/BrowserDriver.hpp"
#include "support/BuildPaths.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LiveTreeServer.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::httpRequest;
using testsupport::writeFile;

const std::string kText = "text/plain; charset=UTF-8";

// A key that is not bundled yields the text <missing> instead of dereferencing a null pointer, so
// a comparison with a served body fails with something readable.
std::string bundled(std::string_view key) {
    const api::Bytes* bytes = api::GeneratedResources::file(key);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string("<missing>");
}

// The rule is one optional sign, then digits only, with a value from 0 to 5. Length alone does not
// refuse a text: many zeros before a 4 still give 4, and -0 counts as 0 while -1 is out of range.
// 2147483653 is 2147483648 + 5, beyond a 32-bit int, so the parser has to notice overflow rather
// than keep the low bits. Spaces, hex prefixes and digits outside ASCII give no slot.
TEST(GridSlot, IsASignedDecimalFromZeroToFive) {
    const std::pair<std::string, std::optional<int>> cases[] = {
        {"0", 0},
        {"5", 5},
        {"03", 3},
        {"+3", 3},
        {"-0", 0},
        {"000000000000000000004", 4},
        {"6", {}},
        {"-1", {}},
        {"abc", {}},
        {"", {}},
        {"+", {}},
        {"-", {}},
        {"3a", {}},
        {" 3", {}},
        {"3 ", {}},
        {"+-3", {}},
        {"0x3", {}},
        {"2147483653", {}},
        {"99999999999999999999999", {}},
        {"-99999999999999999999999", {}},
        {"\xD9\xA3", {}},  // an Arabic-Indic three
    };
    for (const auto& [text, slot] : cases) EXPECT_EQ(api::gridSlot(text), slot) << text;
}

class ClientFiles : public testsupport::LiveTreeServer {
protected:
    fs::path cacheDir() const { return library.root() / std::string(api::CLIENT_CACHE_DIR); }
    fs::path slotDir(int n) const { return library.root() / ("vantro_grid_" + std::to_string(n)); }
    // A sibling of the storage root. A path reaches it only by climbing above the root or by
    // following a link.
    fs::path outside() const { return library.root().parent_path() / "outside"; }
    // Missing parent directories are made first, so a test can name a nested file such as
    // deep/x.JS directly.
    static void put(const fs::path& file, const std::string& content) {
        fs::create_directories(file.parent_path());
        writeFile(file, content);
    }
};

// Every file answer, served or refused: status, content type and body, no caching
// headers, and not one open of the files outside the directories.
TEST_F(ClientFiles, AnswerEachPathAsGiven) {
    put(cacheDir() / "plugin_api.js", "cached script");
    put(cacheDir() / "a.JS", "upper");
    // The explicit length keeps the leading NUL byte. Built from the bare literal, the string
    // would end before its first character.
    put(cacheDir() / "x.wasm", std::string("\0asm", 4));
    // This file really exists, so a server that cut the name at the NUL in /nul.js%00 would answer
    // 200 with this content instead of 404.
    put(cacheDir() / "nul.js", "nul");
    put(cacheDir() / "inside.js", "inside");
    fs::create_directories(cacheDir() / "sub");
    put(slotDir(3) / "index.html", "<p>slot three</p>");
    put(slotDir(3) / "app.js", "js");
    put(slotDir(3) / "s.css", "css");
    put(slotDir(3) / "i.png", "png");
    put(slotDir(3) / "v.svg", "svg");
    put(slotDir(3) / "m.wasm", "wasm");
    put(slotDir(3) / "f.ttf", "ttf");
    put(slotDir(3) / "deep/x.JS", "deep");
    fs::create_directories(slotDir(3) / "dir");
    // Slot 0 exists but is empty, while slot 1 is never created. The table expects the same answer
    // for the index of both.
    fs::create_directories(slotDir(0));
    put(outside() / "secret", "outside");
    put(outside() / "dir/secret.js", "outside dir");
    fs::create_symlink(outside() / "secret", cacheDir() / "link.js");
    fs::create_symlink(outside() / "dir", cacheDir() / "linkdir");
    // A relative link resolves from the directory that holds it: one step up from slot 3 is the
    // storage root, the second its parent, where outside lies.
    fs::create_symlink("../../outside/secret", slotDir(3) / "rel.js");
    fs::create_symlink(cacheDir() / "inside.js", cacheDir() / "alias.js");  // leads back inside

    // The watch starts after the files are written, so the opens of the setup itself do not count.
    // Non-blocking mode matters at the end of the test, where a read of an empty queue must return
    // at once instead of hanging.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const auto& file : {outside() / "secret", outside() / "dir/secret.js", outside() / "dir"})
        ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_ACCESS), 0) << file;

    struct Case {
        std::string target;
        int status;
        std::string contentType;
        std::string body;
        // Rows that leave this out expect an empty Location header, so a redirect where none
        // belongs also fails.
        std::string location = {};
    };
    // The missing slash is handled before the slot is checked: /grid/7 redirects, and only
    // /grid/7/ is refused. The redirect encodes the decoded name again, so a CR LF in it stays
    // %0D%0A and cannot begin a new header line. A slot's page is text/html under the bare
    // directory address but application/octet-stream when asked for as index.html. The lengths 18
    // and 22 count the NUL: 11 for the prefix, 6 for nul.js, 1 for the NUL and, in the second, 4
    // for .css.
    const Case cases[] = {
        {"/plugin_api.js", 200, "application/javascript", "cached script"},
        {"/index.html", 200, "application/octet-stream", bundled("index.html")},
        {"/a.JS", 200, "application/octet-stream", "upper"},
        {"/x.wasm", 200, "application/wasm", std::string("\0asm", 4)},
        {"/alias.js", 200, "application/javascript", "inside"},
        {"/missing.js", 404, kText, "Not found: missing.js"},
        {"/%2E%2E/outside/secret", 404, kText, "Not found: ../outside/secret"},
        {"/a%2F..%2F..%2F..%2Foutside%2Fsecret", 404, kText, "Not found: a/../../../outside/secret"},
        {"/nul.js%00", 404, kText, std::string("Not found: nul.js\0", 18)},
        {"/nul.js%00.css", 404, kText, std::string("Not found: nul.js\0.css", 22)},
        {"/link.js", 404, kText, "Not found: link.js"},
        {"/linkdir/secret.js", 404, kText, "Not found: linkdir/secret.js"},
        {"/sub", 500, "", ""},
        {"/sub/", 500, "", ""},

        {"/grid/7", 302, "", "", "/grid/7/"},
        {"/grid/7/", 400, kText, "Invalid grid location"},
        {"/grid/abc/", 400, kText, "Invalid grid location"},
        {"/grid/-1/x.js", 400, kText, "Invalid grid location"},
        {"/grid/99999999999999999999/", 400, kText, "Invalid grid location"},
        {"/grid/99999999999999999999/x.js", 400, kText, "Invalid grid location"},
        {"/grid/%2B3", 302, "", "", "/grid/%2B3/"},
        {"/grid/a%0D%0ASet-Cookie:%20x=1", 302, "", "", "/grid/a%0D%0ASet-Cookie%3A%20x%3D1/"},
        {"/grid/%2E%2E%2F1", 302, "", "", "/grid/..%2F1/"},
        {"/grid/+3/", 200, "text/html", "<p>slot three</p>"},
        {"/grid/03/", 200, "text/html", "<p>slot three</p>"},
        {"/grid/3/app.js", 200, "application/javascript", "js"},
        {"/grid/3/s.css", 200, "text/css", "css"},
        {"/grid/3/i.png", 200, "image/png", "png"},
        {"/grid/3/v.svg", 200, "image/svg+xml", "svg"},
        {"/grid/3/m.wasm", 200, "application/wasm", "wasm"},
        {"/grid/3/f.ttf", 200, "application/octet-stream", "ttf"},
        {"/grid/3/index.html", 200, "application/octet-stream", "<p>slot three</p>"},
        {"/grid/3/deep/x.JS", 200, "application/octet-stream", "deep"},
        {"/grid/3/dir", 500, "", ""},
        {"/grid/3/rel.js", 404, kText, "Not found"},
        {"/grid/3/%2E%2E/%2E%2E/outside/secret", 404, kText, "Not found"},
        {"/grid/3/..%2Fvantro_client%2Fa.JS", 404, kText, "Not found"},
        {"/grid/3/app.js%00.css", 404, kText, "Not found"},
        {"/grid/0/", 404, kText, "N"},
        {"/grid/0/x.js", 404, kText, "Not found"},
        {"/grid/1/", 404, kText, "N"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = httpRequest(server.port(), "GET", c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), c.contentType);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("Location"), c.location);
        // Set-Cookie is in the list because of the row whose slot name carries a line break
        // followed by that header.
        for (const char* name : {"Cache-Control", "ETag", "Last-Modified", "Expires", "Set-Cookie"})
            EXPECT_EQ(reply.header(name), "") << name;
    }

    // The buffer must have room for a whole event. With one too small, read would fail with
    // EINVAL, and the check below would pass although a file had been opened.
    std::vector<char> events(4096);
    // With no event queued the read fails with -1. One open of a watched file makes it return a
    // positive byte count.
    EXPECT_LT(::read(watch, events.data(), events.size()), 0) << "a file outside the directories was opened";
    ::close(watch);
}

// As a new user would: a browser opens a slot whose page, placed where an upload
// puts it, loads a script and a style sheet of its own.
TEST_F(ClientFiles, ABrowserRunsTheScriptOfAGridSlot) {
    if (!testsupport::browserAtHand()) GTEST_SKIP() << testsupport::kBrowserMissing;
    const fs::path clientDir = testsupport::clientSourceDir();
    const auto chromium = testsupport::findProgram("chromium");
    const auto node = testsupport::findProgram("node");

    // Both references are relative, so they depend on the trailing slash: from /grid/4/ the script
    // resolves to /grid/4/js/app.js, from /grid/4 it would be /grid/js/app.js.
    put(slotDir(4) / "index.html",
        "<!DOCTYPE html><html><head><link rel=\"stylesheet\" href=\"style/main.css\"></head>"
        "<body><p id=\"out\">waiting</p><script src=\"js/app.js\"></script></body></html>");
    put(slotDir(4) / "style/main.css", "#out { color: rgb(1, 2, 3); }");
    // One line of text proves both files arrived: the script has to run to replace the word
    // waiting, and the colour it reads comes from the style sheet.
    put(slotDir(4) / "js/app.js",
        "var out = document.getElementById('out');\n"
        "out.textContent = 'script ran at ' + location.pathname + ' colour ' + getComputedStyle(out).color;\n");

    const fs::path dump = library.root().parent_path() / "grid-page.txt";
    // The address is given without its final slash, so the browser has to follow the redirect as
    // well.
    testsupport::ChildProcess driver(
        {node->string(), (testsupport::sourceDir() / "tests/browser/grid_page.mjs").string(), clientDir.string(),
         chromium->string(), "http://127.0.0.1:" + std::to_string(server.port()) + "/grid/4"},
        testsupport::ChildOptions{{}, dump, dump});
    ASSERT_TRUE(driver.started());
    const auto status = driver.waitForExit(std::chrono::minutes(2));
    ASSERT_TRUE(status.has_value()) << "the browser driver did not finish";
    const std::string page = testsupport::readFile(dump);
    // The exit code means something only if the process exited normally, so WIFEXITED is tested
    // first. The page text is printed on failure.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << page;
    // The newline closes the match, so the final address must end exactly at the slash added by
    // the redirect.
    EXPECT_NE(page.find("url: http://127.0.0.1:" + std::to_string(server.port()) + "/grid/4/\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("<p id=\"out\">script ran at /grid/4/ colour rgb(1, 2, 3)</p>"), std::string::npos) << page;
}

}  // namespace
