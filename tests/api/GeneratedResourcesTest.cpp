/*
 * Checks the client bundle that is built into the program, the base64 decoder, and the extraction
 * of the bundle into a vantro_client directory below a storage root. The extraction tests capture
 * standard output, compare the printed lines with the bundle's keys in their order, and then look
 * at what is on disk. They cover a first run, a later run that finds something already there, and
 * runs in which all files or just one cannot be written. The last of them also asks for the index
 * page, which must then come from the bundle.
 */
#include "api/GeneratedResources.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include "api/Pages.hpp"
#include "platform/StorageRoot.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"

namespace {

// Built with an explicit length, so NUL bytes in fonts or scripts do not cut the text short.
std::string text(const api::Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// A final newline adds no empty line: "a\nb\n" gives two lines, and empty output gives none. The
// counts checked below depend on this.
std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Files of this process may not grow past `bytes` (EFBIG instead of a
// signal): a real write failure that binds root too.
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops, since its default action would end the
    // process. Only the soft limit is lowered; the hard one stays, so the destructor may raise it
    // again without privileges. Both settings hold for the whole process, including the file that
    // captures standard output, so keep the scope short and the limit well above what is printed.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // The struct keyword is needed because a function of the same name hides the type.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &oldAction_);
        const rlimit limit{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::sigaction(SIGXFSZ, &oldAction_, nullptr);
    }
    // A copy would put the old limit and handler back a second time, possibly in the middle of
    // another scope.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    struct sigaction oldAction_ {};
};

}  // namespace

TEST(Base64, DecodesStandardTextAndRefusesBadInput) {
    // The inputs cover two, one and no padding characters. The last one uses both symbols of the
    // standard alphabet: + is 62, / is 63 and 8 is 60, which gives the bits 11111011 11111111 and
    // two zero bits left over, so FB FF.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"+/8=", "\xFB\xFF"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text(api::decodeBase64(in)), out) << in;
    // In turn: a length that is not a multiple of four, a group with a single data character, a
    // character outside the alphabet, and padding at the front.
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9"})
        EXPECT_THROW(api::decodeBase64(bad), std::invalid_argument) << bad;
}

TEST(GeneratedResources, HoldsTheClientInBundleOrder) {
    const auto& files = api::GeneratedResources::files();
    const auto keys = files.keys();
    // Compared as an ordered list, so adding, removing or moving a bundled file means changing it
    // here as well. The lookups further down dereference their results on the strength of this
    // check.
    const std::vector<std::string> expected{"index.html",
                                            "app.js",
                                            "app.css",
                                            "body-worker.js",
                                            "plugin_api.js",
                                            "EffectPlugin.html",
                                            "TransformationPlugin.html",
                                            "plugin-editor.css",
                                            "plugin-editor.js",
                                            "monaco/vs/loader.js",
                                            "monaco/vs/editor/editor.main.js",
                                            "monaco/vs/editor/editor.main.css",
                                            "monaco/vs/editor/editor.main.nls.js",
                                            "monaco/vs/base/worker/workerMain.js",
                                            "monaco/vs/base/common/worker/simpleWorker.nls.js",
                                            "monaco/vs/base/browser/ui/codicons/codicon/codicon.ttf",
                                            "monaco/vs/basic-languages/javascript/javascript.js",
                                            "monaco/vs/basic-languages/typescript/typescript.js",
                                            "monaco/vs/language/typescript/tsMode.js",
                                            "monaco/vs/language/typescript/tsWorker.js"};
    ASSERT_EQ(keys, expected);
    EXPECT_EQ(files.size(), expected.size());
    // The editor component arrives whole (its main script is megabytes).
    EXPECT_GT(files.find("monaco/vs/editor/editor.main.js")->size(), 1000000u);
    ASSERT_NE(files.find("index.html"), nullptr);
    // Keys are matched exactly: a request path with its leading slash finds nothing.
    EXPECT_EQ(files.find("/index.html"), nullptr);
    EXPECT_NE(text(*files.find("index.html")).find("<html"), std::string::npos);
    // The plugin host's view is the same decoded bytes.
    EXPECT_EQ(&api::GeneratedResources::pluginApiScript(), files.find("plugin_api.js"));
    EXPECT_NE(text(api::GeneratedResources::pluginApiScript()).find("function getSawtoothWave"), std::string::npos);
}

TEST(ClientCacheExtraction, WritesTheBundleOnceThenSkips) {
    testsupport::TempDir tmp;
    // Two levels are missing, so the extraction has to create the parents as well.
    const std::string root = tmp.str() + "/fresh/VantroEngine";  // nothing exists yet
    const std::string dir = root + "/vantro_client";

    testing::internal::CaptureStdout();
    api::extractClientCache(root);
    const auto first = lines(testing::internal::GetCapturedStdout());
    const auto& files = api::GeneratedResources::files();
    // The whole output is compared: two opening lines, one for each file and a closing one, which
    // makes 23 for 20 files.
    std::vector<std::string> expected{
        "[VANTRO] clientCacheDir = " + dir + ", exists = false",
        "[VANTRO] cache absent \u2014 extracting " + std::to_string(files.size()) + " bundled files"};
    for (const auto& [key, bytes] : files) {
        expected.push_back("[VANTRO] extracted: " + key + " (" + std::to_string(bytes->size()) + " bytes)");
        EXPECT_EQ(testsupport::readFile(dir + "/" + key), text(*bytes)) << key;
    }
    expected.push_back("[VANTRO] cache extraction complete");
    EXPECT_EQ(first, expected);
    // Nothing but the finished client is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 1);

    // Shows that the second run looks only at whether the directory exists: it neither notices the
    // missing file nor writes it again.
    std::filesystem::remove(dir + "/index.html");
    testing::internal::CaptureStdout();
    api::extractClientCache(root);
    EXPECT_EQ(lines(testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"[VANTRO] clientCacheDir = " + dir + ", exists = true",
                                        "[VANTRO] cache dir already exists \u2014 skipping extraction",
                                        api::bundledFileKeysLine(files.keys())}));
    EXPECT_FALSE(std::filesystem::exists(dir + "/index.html"));  // never refreshed
}

// The bundle's own two keys are already in order; these are not.
TEST(ClientCacheExtraction, TheSkippingLineListsTheKeysInByteOrder) {
    // Sorting is by byte value, not by alphabet: 'A' (0x41) comes before '_' (0x5F), and that
    // before 'a' (0x61). "a" precedes the longer names it begins, and "a.js" precedes "a/z.css"
    // because '.' is 0x2E and '/' is 0x2F. An empty list leaves just the label with its trailing
    // space.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, ""},
        {{"plugin_api.js", "index.html"}, "index.html, plugin_api.js"},
        {{"b.js", "a/z.css", "_x.js", "A.html", "a.js", "a"}, "A.html, _x.js, a, a.js, a/z.css, b.js"},
        {{"img/logo.svg", "index.html", "assets/main-4f2.js", "assets/main-1c9.css", "favicon.ico"},
         "assets/main-1c9.css, assets/main-4f2.js, favicon.ico, img/logo.svg, index.html"},
    };
    for (const auto& [keys, listed] : cases)
        EXPECT_EQ(api::bundledFileKeysLine(keys), "[VANTRO] bundled file keys: " + listed)
            << ::testing::PrintToString(keys);
}

TEST(ClientCacheExtraction, ARegularFileCountsAsPresent) {
    testsupport::TempDir tmp;
    // Anything at that path counts as a cache, even if it is no directory, and must be left as it
    // is.
    testsupport::writeFile(tmp.path() / "vantro_client", "x");
    testing::internal::CaptureStdout();
    api::extractClientCache(tmp.str());
    const auto out = lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], "[VANTRO] cache dir already exists \u2014 skipping extraction");
    EXPECT_EQ(testsupport::readFile(tmp.path() / "vantro_client"), "x");
}

TEST(ClientCacheExtraction, AnUnwritableRootReportsEachFileAndGoesOn) {
    testsupport::TempDir tmp;
    testsupport::writeFile(tmp.path() / "blocker", "x");
    // The root lies below a plain file, so no directory can be created there, whatever rights the
    // test runs with.
    const std::string root = (tmp.path() / "blocker" / "VantroEngine").string();
    testing::internal::CaptureStdout();
    api::extractClientCache(root);
    const auto out = lines(testing::internal::GetCapturedStdout());
    const auto keys = api::GeneratedResources::files().keys();
    const std::string count = std::to_string(keys.size());
    // Two opening lines, one error for each file, the summary and the closing line. With 20 files
    // that is 24, with the errors at 2 to 21 and the summary at 22.
    ASSERT_EQ(out.size(), keys.size() + 4);
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(out[2 + i].rfind("[VANTRO] ERROR extracting " + keys[i] + ": ", 0), 0u) << out[2 + i];
    EXPECT_EQ(out[keys.size() + 2], "[VANTRO] client cache not kept: " + count + " of " + count +
                                        " files could not be written; the embedded client is served");
    EXPECT_EQ(out[keys.size() + 3], "[VANTRO] cache extraction complete");
}

TEST(ClientCacheExtraction, AFileThatCannotBeWrittenLeavesNoCacheAndTheBundleIsServed) {
    namespace fs = std::filesystem;
    testsupport::TempStorage storage;
    const std::string root = platform::storageRoot();
    // What a start killed half-way through its extraction leaves behind.
    const std::string stale = root + "/vantro_client.partial-12345";
    // This creates the storage root too, so the extraction starts with a root that exists but has
    // no client in it.
    fs::create_directories(stale + "/composeResources");
    testsupport::writeFile(stale + "/index.html", "<p>half</p>");

    // Only the largest file outgrows the limit; the others are written.
    const auto& files = api::GeneratedResources::files();
    // The test needs a single largest file. If two shared that size, both would outgrow the limit
    // and the "1 of" in the summary would not hold.
    const auto largest = std::max_element(
        files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second->size() < b.second->size(); });
    testing::internal::CaptureStdout();
    {
        // One byte less than the largest file needs: a file of 1000 bytes would get a limit of 999
        // and fail at its last byte. The block ends before the output is read, so the checks run
        // with the old limit.
        FileSizeLimit limit(largest->second->size() - 1);
        api::extractClientCache(root);
    }
    const auto out = lines(testing::internal::GetCapturedStdout());

    EXPECT_NE(std::find(out.begin(), out.end(), "[VANTRO] removed unfinished client extraction " + stale), out.end());
    // Ends in "write ", so the failure must come from writing the file and not from creating it.
    const std::string failure = "[VANTRO] ERROR extracting " + largest->first + ": write ";
    const auto failed =
        std::find_if(out.begin(), out.end(), [&](const std::string& l) { return l.starts_with(failure); });
    ASSERT_NE(failed, out.end()) << testing::PrintToString(out);
    EXPECT_TRUE(failed->ends_with(std::string(": ") + std::strerror(EFBIG))) << *failed;  // the OS reason
    // Guards the subtraction below, which would wrap for a shorter list.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], "[VANTRO] client cache not kept: 1 of " + std::to_string(files.size()) +
                                       " files could not be written; the embedded client is served");
    EXPECT_EQ(out.back(), "[VANTRO] cache extraction complete");
    // Neither a partial client nor a staging directory is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), {}), 0);

    // With nothing left in the root, the page can only match if it is taken from the bundle.
    const auto page = api::serveIndexPage(root);
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.body, text(*files.find("index.html")));
}
