// vantroReady's native side on a real window under a private Xvfb, with pages
// from a loopback server of the test's own and a stand-in xdg-open that
// records what it is asked to open.
#include <gtest/gtest.h>

#ifdef VANTRO_HAS_DESKTOP

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Window.hpp"
#include "platform/http/HttpServer.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WindowTestEnv.hpp"

using namespace platform::webview;
using platform::http::Method;
using platform::http::Request;
using platform::http::Response;

namespace {

// Serves "/landing" (counting its loads) and "/call" (the page under test).
class PageServer {
public:
    PageServer()
        : server_("127.0.0.1", 0, [this](platform::http::Server& s) {
              s.route(Method::GET, "/landing", [this](const Request&) {
                  ++landings_;
                  return Response::bytes("<p>landing</p>", "text/html");
              });
              s.route(Method::GET, "/call", [this](const Request&) {
                  std::lock_guard lock(mutex_);
                  return Response::bytes(page_, "text/html");
              });
          }) {
        server_.start(false);
    }
    void setPage(std::string html) {
        std::lock_guard lock(mutex_);
        page_ = std::move(html);
    }
    std::string address(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(server_.port()) + path;
    }
    int landings() const { return landings_; }
    void resetLandings() { landings_ = 0; }

private:
    std::mutex mutex_;
    std::string page_;
    std::atomic<int> landings_{0};
    platform::http::Server server_;
};

// xdg-open as found first on PATH: records its arguments, one per line.
class RecordingOpener {
public:
    RecordingOpener() : path_("PATH", dir_.str() + ":" + std::getenv("PATH")) {
        testsupport::writeFile(dir_.path() / "xdg-open",
                               "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record().string() + "'\n");
        ::chmod((dir_.path() / "xdg-open").c_str(), 0755);
    }
    std::filesystem::path record() const { return dir_.path() / "opened"; }
    std::string opened() const { return testsupport::readFile(record()); }
    void clear() const { std::filesystem::remove(record()); }

private:
    testsupport::TempDir dir_;
    testsupport::ScopedEnv path_;
};

enum class Outcome { Navigated, FellBack, Refused, NothingYet };

std::ostream& operator<<(std::ostream& out, Outcome outcome) {
    constexpr const char* names[] = {"Navigated", "FellBack", "Refused", "NothingYet"};
    return out << names[static_cast<int>(outcome)];
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::XvfbDisplay::shared())
            GTEST_SKIP() << "Xvfb is not installed: no display for the window tests";
    }

    struct Run {
        Outcome outcome;
        std::string report;  // the page's own account of a refused call
    };

    // Opens a window bound as the real one is, shows `page`, and waits for
    // the callback's effect: a load of the server address, the fallback, or a
    // refusal the page reports.
    Run show(const std::string& page) {
        pages_.resetLandings();
        opener_.clear();
        const webview_t w = webview_create(0, nullptr);
        if (!w) {
            ADD_FAILURE() << "no window on the test display";
            return {Outcome::NothingYet, ""};
        }
        platform::WebviewLaunchState state{w, pages_.address("127.0.0.1", "/landing")};
        webview_bind(w, "vantroReady", platform::webviewReadyCallback, &state);
        struct Reports {
            webview_t w;
            std::vector<std::string> texts;
        } reports{w, {}};
        webview_bind(
            w, "report",
            [](const char* id, const char* req, void* arg) {
                auto& reports = *static_cast<Reports*>(arg);
                reports.texts.push_back(req);
                webview_return(reports.w, id, 0, "null");
            },
            &reports);
        webview_navigate(w, page.c_str());
        testsupport::runUntil(w, [&] { return pages_.landings() > 0 || !reports.texts.empty(); });
        webview_destroy(w);
        if (state.fellBack) return {Outcome::FellBack, ""};
        if (pages_.landings() > 0) return {Outcome::Navigated, ""};
        return {reports.texts.empty() ? Outcome::NothingYet : Outcome::Refused,
                reports.texts.empty() ? "" : reports.texts[0]};
    }

    // The page under test calls vantroReady(args) and reports only a refusal.
    std::string callingPage(const std::string& host, const std::string& args) {
        pages_.setPage("<script>vantroReady(" + args + ").catch(e => report('rejected ' + e))</script>");
        return pages_.address(host, "/call");
    }

    PageServer pages_;
    RecordingOpener opener_;
};

TEST_F(WindowTest, TheProbePageLoadsTheServerAddress) {
    const Run run = show(std::string(platform::kProbePage));
    EXPECT_EQ(run.outcome, Outcome::Navigated);
    EXPECT_EQ(opener_.opened(), "");
}

TEST_F(WindowTest, CallsFromTheServersOwnOriginLoadItOrFallBack) {
    struct Case {
        const char* args;
        Outcome expected;
    };
    // The test is the quoted word "ok" anywhere in the argument list.
    const Case cases[] = {
        {"'ok'", Outcome::Navigated},  {"'x', 'ok'", Outcome::Navigated}, {"{ok: 1}", Outcome::Navigated},
        {"'look'", Outcome::FellBack}, {"", Outcome::FellBack},           {"'no-wasm'", Outcome::FellBack},
        {"'OK'", Outcome::FellBack},   {"'ok ', 1", Outcome::FellBack},
    };
    const std::string serverAddress = pages_.address("127.0.0.1", "/landing");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Run run = show(callingPage("127.0.0.1", c.args));
        EXPECT_EQ(run.outcome, c.expected);
        if (c.expected == Outcome::FellBack) {
            // One argument, the server address: no shell ever sees it.
            EXPECT_TRUE(testsupport::waitUntil([&] { return opener_.opened() == serverAddress + "\n"; }))
                << opener_.opened();
        } else {
            EXPECT_EQ(opener_.opened(), "");
        }
    }
}

TEST_F(WindowTest, OtherPagesAreRefused) {
    const std::string refusal = R"(["rejected vantroReady is not available to this page"])";
    const std::string otherPages[] = {
        callingPage("localhost", "'ok'"),  // same server, another origin
        testsupport::dataPage("<script>vantroReady('ok').catch(e => report('rejected ' + e))</script>"),
    };
    for (const auto& page : otherPages) {
        SCOPED_TRACE(page);
        const Run run = show(page);
        EXPECT_EQ(run.outcome, Outcome::Refused);
        EXPECT_EQ(run.report, refusal);
        EXPECT_EQ(opener_.opened(), "");
    }
    // A refused page's other answers take no effect either.
    const Run run = show(callingPage("localhost", "'no-wasm'"));
    EXPECT_EQ(run.outcome, Outcome::Refused);
}

}  // namespace

#else

TEST(WindowTest, NeedsWebKitGtk) { GTEST_SKIP() << "WebKitGTK 4.1 is not installed: the desktop flavour is not built"; }

#endif
