// Client bundle uploads through the real server: archives made here with
// libarchive's writer, a fresh storage root per case, and the whole tree under
// it compared before and after.
#include "api/Uploads.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/Pages.hpp"
#include "platform/http/HttpServer.hpp"
#include "platform/http/RequestGuard.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/OperationsAlone.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/ZipArchive.hpp"
// Last: <sys/mount.h> defines BLOCK_SIZE.
#include "support/NetworkNamespace.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::HttpReply;
using testsupport::httpRequest;

using testsupport::makeZip;
using testsupport::ZipEntry;

ZipEntry dir(std::string name) { return {std::move(name), {}, ZipEntry::Directory}; }
ZipEntry link(std::string name, std::string target) { return {std::move(name), std::move(target), ZipEntry::Link}; }

// Every entry below `top`, by relative path: a file's content, "<dir>" or "-> target".
std::map<std::string, std::string> tree(const fs::path& top) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(top, ec))) return out;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string key = fs::relative(it->path(), top).string();
        if (it->is_symlink()) {
            out[key] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[key] = "<dir>";
        } else {
            out[key] = testsupport::readFile(it->path());
        }
    }
    return out;
}

std::map<std::string, std::string> filesOnly(const std::map<std::string, std::string>& all) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : all)
        if (v != "<dir>") out[k] = v;
    return out;
}

// The caps a test can reach quickly.
constexpr api::UnpackLimits kSmallCaps{4096, 8};

void uploadModule(platform::http::Server& server, api::SideEffectCreator& operations) {
    api::registerClientPages(server, operations.stores);
    api::makeSpecialRoutes(server, operations, kSmallCaps);
}

class ClientUpload : public ::testing::Test {
protected:
    testsupport::TempStorage storage;
    testsupport::OperationsAlone alone{storage.root()};
    platform::http::Server server{"127.0.0.1", 0,
                                  [this](platform::http::Server& s) { uploadModule(s, alone.operations); }};

    void SetUp() override { server.start(false); }

    fs::path root() const { return storage.root(); }
    fs::path base() const { return storage.base().path(); }
    HttpReply upload(const std::string& zip, const std::string& query = "") {
        return httpRequest(server.port(), "POST", "/uploadClient" + query, zip, {{"Content-Type", "application/zip"}});
    }
    void freshRoot() {
        fs::remove_all(base());
        fs::create_directories(root());
    }
    void seed(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        testsupport::writeFile(path, text);
    }
    // No staging directory or file of any upload is left under the root.
    void expectNoStaging() {
        for (const auto& entry : fs::directory_iterator(root())) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with("vantro_extract_") || name.starts_with("vantro_upload_")) << name;
        }
    }
};

TEST_F(ClientUpload, PicksTheBundleDirectoryAndTheTarget) {
    const std::string ok = "Uploaded. Serving at ";
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string query;
        std::string answer;
        std::string target;
        std::map<std::string, std::string> files;  // the target's files afterwards
    };
    const Case cases[] = {
        {"index.html at the top",
         {{"index.html", "<p>top</p>"}, {"app.js", "js"}, dir("css/"), {"css/a.css", "css"}},
         "",
         ok + "/",
         "vantro_client",
         {{"index.html", "<p>top</p>"}, {"app.js", "js"}, {"css/a.css", "css"}}},
        {"one folder: its contents, not the folder",
         {dir("dist/"), {"dist/index.html", "in"}, {"dist/js/app.js", "js"}},
         "",
         ok + "/",
         "vantro_client",
         {{"index.html", "in"}, {"js/app.js", "js"}}},
        {"several folders: the first in byte order only, loose files left out",
         {{"readme.txt", "loose"}, dir("a/"), {"a/index.html", "lower"}, dir("B/"), {"B/index.html", "upper"}},
         "",
         ok + "/",
         "vantro_client",
         {{"index.html", "upper"}}},
        {"loose files without index.html or a folder",
         {{"x.js", "x"}, {"y.css", "y"}},
         "",
         ok + "/",
         "vantro_client",
         {{"x.js", "x"}, {"y.css", "y"}}},
        {"a link entry is skipped",
         {{"index.html", "i"}, link("secret", "/etc/passwd"), link("up", "..")},
         "",
         ok + "/",
         "vantro_client",
         {{"index.html", "i"}}},
        {"an empty archive", {}, "", ok + "/", "vantro_client", {}},
        {"grid slot 5",
         {{"index.html", "g"}},
         "?gridLocation=5",
         ok + "/grid/5",
         "vantro_grid_5",
         {{"index.html", "g"}}},
        {"grid slot 0",
         {{"index.html", "g"}},
         "?gridLocation=0",
         ok + "/grid/0",
         "vantro_grid_0",
         {{"index.html", "g"}}},
        {"03 names slot 3",
         {{"index.html", "g"}},
         "?gridLocation=03",
         ok + "/grid/3",
         "vantro_grid_3",
         {{"index.html", "g"}}},
        {"+3 names slot 3",
         {{"index.html", "g"}},
         "?gridLocation=%2B3",
         ok + "/grid/3",
         "vantro_grid_3",
         {{"index.html", "g"}}},
        {"slot 6", {{"index.html", "m"}}, "?gridLocation=6", ok + "/", "vantro_client", {{"index.html", "m"}}},
        {"slot -1", {{"index.html", "m"}}, "?gridLocation=-1", ok + "/", "vantro_client", {{"index.html", "m"}}},
        {"slot abc", {{"index.html", "m"}}, "?gridLocation=abc", ok + "/", "vantro_client", {{"index.html", "m"}}},
        {"a slot too long for an integer",
         {{"index.html", "m"}},
         "?gridLocation=99999999999999999999",
         ok + "/",
         "vantro_client",
         {{"index.html", "m"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshRoot();
        const auto reply = upload(makeZip(c.entries), c.query);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=UTF-8");
        EXPECT_EQ(reply.body, c.answer);
        EXPECT_TRUE(fs::is_directory(root() / c.target));
        EXPECT_EQ(filesOnly(tree(root() / c.target)), c.files);
        // Nothing but the target and the client log (none here) appears under the root.
        for (const auto& entry : fs::directory_iterator(root())) EXPECT_EQ(entry.path().filename(), c.target);
    }
}

TEST_F(ClientUpload, RefusesTheWholeArchiveAndLeavesEverythingAsItWas) {
    const std::string tooBig(kSmallCaps.bytes + 1, 'x');
    std::vector<ZipEntry> tooMany;
    for (int i = 0; i <= static_cast<int>(kSmallCaps.entries); ++i) tooMany.push_back({"f" + std::to_string(i), "."});
    std::string varied;
    for (int i = 0; i < 3000; ++i) varied += static_cast<char>('a' + (i * 7919) % 26);
    std::string damaged = makeZip({{"index.html", varied}, {"b.js", "b"}});
    damaged.resize(damaged.size() / 2);
    // The writer takes C strings: the NUL goes into its output afterwards.
    std::string withNul = makeZip({{"index.html", "new"}, {"a.jsXhidden", "n"}});
    for (std::size_t at; (at = withNul.find("a.jsXhidden")) != std::string::npos;) withNul[at + 4] = '\0';
    const std::string absolute = (fs::path(base()) / "abs.txt").string();
    struct Case {
        const char* what;
        std::string body;
        std::string messagePart;
    };
    const Case cases[] = {
        {"a name leading up", makeZip({{"index.html", "new"}, {"../x", "escaped"}}), "refused archive entry"},
        {"a name leading up from a folder", makeZip({{"index.html", "new"}, {"a/../../y", "escaped"}}),
         "refused archive entry"},
        {"an absolute name", makeZip({{"index.html", "new"}, {absolute, "escaped"}}), "refused archive entry"},
        {"a control character", makeZip({{"index.html", "new"}, {"a\x01z.js", "c"}}), "refused archive entry"},
        {"a NUL character", withNul, "refused archive entry"},
        {"a DEL character", makeZip({{"index.html", "new"}, {"a\x7Fz.js", "c"}}), "refused archive entry"},
        {"unpacked bytes over the cap", makeZip({{"index.html", "new"}, {"big.bin", tooBig}}), "more than 4096 bytes"},
        {"entries over the cap", makeZip(tooMany), "more than 8 entries"},
        {"a damaged archive", damaged, ""},
        {"a body that is no zip", "this is not an archive", "not a zip archive"},
        {"an empty body", "", "not a zip archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshRoot();
        seed(root() / "vantro_client" / "index.html", "old");
        seed(root() / "vantro_client" / "keep" / "k.js", "kept");
        const auto before = tree(base());
        const auto reply = upload(c.body);
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=UTF-8");
        EXPECT_TRUE(reply.body.starts_with("Upload failed: ")) << reply.body;
        EXPECT_NE(reply.body.find(c.messagePart), std::string::npos) << reply.body;
        EXPECT_EQ(tree(base()), before);
        EXPECT_FALSE(fs::exists(base() / "x"));
        EXPECT_FALSE(fs::exists(absolute));
    }
}

TEST_F(ClientUpload, ReplacesFilesKeepsTheRestAndServesTheNewOnes) {
    seed(root() / "vantro_client" / "index.html", "old index");
    seed(root() / "vantro_client" / "old.js", "still here");
    seed(root() / "vantro_client" / "css" / "a.css", "old css");
    const auto reply = upload(makeZip({{"index.html", "new index"}, {"css/a.css", "new css"}, {"css/b.css", "b"}}));
    EXPECT_EQ(reply.body, "Uploaded. Serving at /");
    EXPECT_EQ(
        filesOnly(tree(root() / "vantro_client")),
        (std::map<std::string, std::string>{
            {"index.html", "new index"}, {"old.js", "still here"}, {"css/a.css", "new css"}, {"css/b.css", "b"}}));
    EXPECT_EQ(httpRequest(server.port(), "GET", "/css/a.css").body, "new css");
    EXPECT_EQ(httpRequest(server.port(), "GET", "/old.js").body, "still here");
    expectNoStaging();
}

TEST_F(ClientUpload, ReplacesLinksAtDestinationsWithoutWritingThroughThem) {
    seed(base() / "outside" / "secret.txt", "secret");
    seed(base() / "outside-dir" / "a.css", "outside css");
    fs::create_directories(root() / "vantro_client");
    fs::create_symlink(base() / "outside" / "secret.txt", root() / "vantro_client" / "app.js");
    fs::create_symlink(base() / "outside-dir", root() / "vantro_client" / "css");
    fs::create_symlink(base() / "outside", root() / "vantro_client" / "index.html");

    const auto reply = upload(makeZip({{"index.html", "i"}, {"app.js", "new js"}, {"css/a.css", "new css"}}));
    EXPECT_EQ(reply.body, "Uploaded. Serving at /");
    EXPECT_EQ(testsupport::readFile(base() / "outside" / "secret.txt"), "secret");
    EXPECT_EQ(tree(base() / "outside-dir"), (std::map<std::string, std::string>{{"a.css", "outside css"}}));
    EXPECT_EQ(tree(root() / "vantro_client"),
              (std::map<std::string, std::string>{
                  {"app.js", "new js"}, {"css", "<dir>"}, {"css/a.css", "new css"}, {"index.html", "i"}}));
    expectNoStaging();
}

TEST_F(ClientUpload, ATargetDirectoryThatIsALinkFails) {
    fs::create_directories(base() / "elsewhere");
    fs::create_directories(root());
    fs::create_symlink(base() / "elsewhere", root() / "vantro_grid_2");
    seed(root() / "vantro_client", "a plain file where the client directory belongs");
    for (const std::string query : {"?gridLocation=2", ""}) {
        SCOPED_TRACE(query);
        const auto before = tree(base());
        const auto reply = upload(makeZip({{"index.html", "i"}}), query);
        EXPECT_EQ(reply.status, 500);
        EXPECT_TRUE(reply.body.starts_with("Upload failed: ")) << reply.body;
        EXPECT_NE(reply.body.find("is not a directory"), std::string::npos) << reply.body;
        EXPECT_EQ(tree(base()), before);
    }
}

TEST(ClientUploadStart, RemovesWhatAnUploadCutShortLeft) {
    testsupport::TempStorage storage;
    fs::create_directories(storage.root() / "vantro_extract_0c4e7f9a-5b1d-4c2e-9f3a-7d6b8e1a2c3d" / "dist");
    testsupport::writeFile(storage.root() / "vantro_extract_0c4e7f9a-5b1d-4c2e-9f3a-7d6b8e1a2c3d" / "dist" / "a", "a");
    fs::create_directories(storage.root() / "vantro_client");
    testsupport::OperationsAlone alone{storage.root()};
    platform::http::Server server{"127.0.0.1", 0,
                                  [&](platform::http::Server& s) { uploadModule(s, alone.operations); }};
    server.start(false);
    EXPECT_EQ(tree(storage.root()), (std::map<std::string, std::string>{{"vantro_client", "<dir>"}}));
}

TEST(CopyDirectoryContents, MergesInByteOrderAndSkipsWhatIsNoFileOrDirectory) {
    testsupport::TempDir tmp;
    const fs::path from = tmp.path() / "from";
    const fs::path to = tmp.path() / "to";
    fs::create_directories(from / "sub" / "deeper");
    fs::create_directories(to / "sub");
    testsupport::writeFile(from / ".hidden", "h");
    testsupport::writeFile(from / "sub" / "deeper" / "d.txt", "d");
    testsupport::writeFile(from / "sub" / "same.txt", "new");
    testsupport::writeFile(to / "sub" / "same.txt", "old");
    testsupport::writeFile(to / "sub" / "other.txt", "other");
    fs::create_symlink("/etc/passwd", from / "link");
    ASSERT_EQ(::mkfifo((from / "fifo").c_str(), 0600), 0);

    api::copyDirectoryContents(from, to);
    EXPECT_EQ(tree(to), (std::map<std::string, std::string>{{".hidden", "h"},
                                                            {"sub", "<dir>"},
                                                            {"sub/deeper", "<dir>"},
                                                            {"sub/deeper/d.txt", "d"},
                                                            {"sub/other.txt", "other"},
                                                            {"sub/same.txt", "new"}}));
    EXPECT_THROW(api::copyDirectoryContents(from, tmp.path() / "missing"), std::system_error);
    fs::create_symlink(to, tmp.path() / "linked");
    EXPECT_THROW(api::copyDirectoryContents(from, tmp.path() / "linked"), std::system_error);
}

TEST(IsLoopback, OnlyThisMachinesLoopbackAddresses) {
    for (const char* ip : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(platform::http::isLoopback(ip)) << ip;
    for (const char* ip : {"", "localhost", "10.78.0.1", "192.168.1.2", "128.0.0.1", "::2", "fe80::1",
                           "::ffff:10.0.0.1", "0.0.0.0", "::"})
        EXPECT_FALSE(platform::http::isLoopback(ip)) << ip;
}

// The real executable keeps an uploaded client over a restart: start-up only
// fills the client directory when it is missing.
TEST(ClientUploadRestart, TheUploadedClientIsStillServed) {
    // Port 8080 of a network of its own: never the machine's, nor another run's.
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    testsupport::PortLock lock;
    testsupport::TempDir tmp;
    const std::string page = "<html><body>uploaded client</body></html>";
    {
        testsupport::RunningServer server(tmp.str(), tmp.path() / "out1.txt");
        ASSERT_TRUE(server.waitUntilServing());
        const auto reply = httpRequest(testsupport::kServerPort, "POST", "/uploadClient",
                                       makeZip({dir("site/"), {"site/index.html", page}}));
        EXPECT_EQ(reply.body, "Uploaded. Serving at /");
        EXPECT_EQ(httpRequest(testsupport::kServerPort, "GET", "/").body, page);
        server.terminate();
    }
    testsupport::RunningServer server(tmp.str(), tmp.path() / "out2.txt");
    ASSERT_TRUE(server.waitUntilServing());
    const auto reply = httpRequest(testsupport::kServerPort, "GET", "/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, page);
    server.terminate();
}

// A caller on another address, even one of this machine's own interfaces, is
// refused before anything is read or written.
TEST(UploadsFromElsewhere, AreRefused) {
    RUN_IN_PRIVATE_NAMESPACE();
    ASSERT_TRUE(testsupport::bringUpLoopback());
    ASSERT_TRUE(testsupport::runToEnd({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"}));
    ASSERT_TRUE(testsupport::runToEnd({"ip", "addr", "add", "10.78.0.1/24", "dev", "va"}));
    ASSERT_TRUE(testsupport::runToEnd({"ip", "addr", "add", "10.78.0.2/24", "dev", "vb"}));
    ASSERT_TRUE(testsupport::runToEnd({"ip", "link", "set", "va", "up"}));
    ASSERT_TRUE(testsupport::runToEnd({"ip", "link", "set", "vb", "up"}));

    testsupport::TempStorage storage;
    testsupport::TempDir home;
    fs::create_directories(home.path() / ".cache" / "Quenmark");
    testsupport::writeFile(home.path() / ".cache" / "Quenmark" / "version", "V");
    testsupport::OperationsAlone alone{storage.root(), home.str()};
    platform::http::Server server{"0.0.0.0", 0,
                                  [&](platform::http::Server& s) { api::makeSpecialRoutes(s, alone.operations); }};
    server.start(false);

    const std::string zip = makeZip({{"index.html", "i"}});
    const std::string firmware = "--b\r\nContent-Type: application/octet-stream\r\n\r\nIMAGE\r\n--b--\r\n";
    const std::vector<std::pair<std::string, std::string>> multipart = {
        {"Content-Type", "multipart/form-data; boundary=b"}};
    const auto homeBefore = tree(home.path());
    const auto rootBefore = tree(storage.base().path());
    // A peer's address, and this machine's own non-loopback address.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"10.78.0.2", "10.78.0.1"},
                                   std::pair<std::string, std::string>{"10.78.0.1", "10.78.0.1"}}) {
        SCOPED_TRACE(from + " -> " + to);
        const auto client = testsupport::httpRequestFrom(from, to, server.port(), "POST", "/uploadClient", zip);
        EXPECT_EQ(client.status, 403);
        EXPECT_EQ(client.body, "");
        const auto image =
            testsupport::httpRequestFrom(from, to, server.port(), "POST", "/updateFirmware", firmware, multipart);
        EXPECT_EQ(image.status, 403);
        EXPECT_EQ(image.body, "");
    }
    EXPECT_EQ(tree(home.path()), homeBefore);
    EXPECT_EQ(tree(storage.base().path()), rootBefore);

    // The same requests over loopback are taken.
    EXPECT_EQ(httpRequest(server.port(), "POST", "/uploadClient", zip).body, "Uploaded. Serving at /");
    EXPECT_TRUE(httpRequest(server.port(), "POST", "/updateFirmware", firmware, multipart)
                    .body.starts_with("Firmware stored as "));
}

// The whole answer to `request`, sent over loopback to `port` by a child
// process running as `uid` (its groups dropped to `uid` too). The child makes
// only system calls, as a child forked from a process with threads must.
std::string exchangeAs(uid_t uid, unsigned short port, const std::string& request) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        const gid_t group = static_cast<gid_t>(uid);
        if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(uid) != 0) ::_exit(3);
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::write(s, request.data() + sent, request.size() - sent);
            if (n <= 0) ::_exit(5);
            sent += static_cast<std::size_t>(n);
        }
        char buffer[4096];
        for (ssize_t n; (n = ::read(s, buffer, sizeof buffer)) > 0;)
            if (::write(pipeEnds[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(6);
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeEnds[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child failed (status " + std::to_string(status) + ")";
    return answer;
}

std::string rawPost(unsigned short port, const std::string& target, const std::string& contentType,
                    const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Another account of this machine reaches the loopback port as any local
// program does; an upload from it would put its page on the engine's own
// origin. The kernel tells whose socket each connection comes from: another
// account's uploads are refused, saying why, and nothing is written; the same
// requests from the engine's own account are taken.
TEST(UploadsFromAnotherAccount, AreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process of another account here";
    constexpr uid_t kOther = 65534;
    testsupport::TempStorage storage;
    testsupport::TempDir home;
    fs::create_directories(home.path() / ".cache" / "Quenmark");
    testsupport::writeFile(home.path() / ".cache" / "Quenmark" / "version", "V");
    testsupport::ScopedEnv homeEnv("HOME", home.str());
    testsupport::OperationsAlone alone{storage.root()};
    platform::http::Server server{"127.0.0.1", 0,
                                  [&](platform::http::Server& s) { api::makeSpecialRoutes(s, alone.operations); }};
    server.start(false);

    const std::string client =
        rawPost(server.port(), "/uploadClient", "application/zip", makeZip({{"index.html", "another account's page"}}));
    const std::string firmware = rawPost(server.port(), "/updateFirmware", "multipart/form-data; boundary=b",
                                         "--b\r\nContent-Type: application/octet-stream\r\n\r\nIMAGE\r\n--b--\r\n");
    const auto homeBefore = tree(home.path());
    const auto rootBefore = tree(storage.base().path());
    for (const std::string& request : {client, firmware}) {
        SCOPED_TRACE(request.substr(0, request.find(' ', 5)));
        const std::string answer = exchangeAs(kOther, server.port(), request);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
        EXPECT_NE(answer.find("another account of this machine (uid 65534)"), std::string::npos) << answer;
    }
    EXPECT_EQ(tree(home.path()), homeBefore);
    EXPECT_EQ(tree(storage.base().path()), rootBefore);

    const std::string fromUs = exchangeAs(::geteuid(), server.port(), client);
    EXPECT_TRUE(fromUs.starts_with("HTTP/1.1 200 ")) << fromUs;
    EXPECT_TRUE(fromUs.ends_with("\r\n\r\nUploaded. Serving at /")) << fromUs;
    const std::string image = exchangeAs(::geteuid(), server.port(), firmware);
    EXPECT_NE(image.find("\r\n\r\nFirmware stored as "), std::string::npos) << image;
}

}  // namespace
