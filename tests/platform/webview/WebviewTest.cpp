// The webview layer on a real WebKitGTK window under a private Xvfb: bound
// functions, their answers, init scripts, and what a page can and cannot reach.
#include <gtest/gtest.h>

#ifdef VANTRO_HAS_DESKTOP

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/Webview.hpp"
#include "support/WindowTestEnv.hpp"

using namespace platform::webview;
using testsupport::dataPage;
using testsupport::runUntil;

namespace {

struct Call {
    std::string id;
    std::string req;
    std::string page;
};

// Native side of a bound function: records each call and answers it with
// `status`/`result`, at once or from the loop afterwards, or never.
struct Recorder {
    enum class Answer { Now, Later, Never };
    webview_t w = nullptr;
    Answer answer = Answer::Now;
    int status = 0;
    std::string result = "null";
    std::vector<Call> calls;
    std::function<void(Recorder&)> after;  // runs after each call is answered

    static void bound(const char* id, const char* req, void* arg) {
        auto& self = *static_cast<Recorder*>(arg);
        const char* page = webview_call_page(self.w, id);
        self.calls.push_back({id, req ? req : "", page ? page : ""});
        if (self.answer == Answer::Now) {
            webview_return(self.w, id, self.status, self.result.c_str());
            // A second answer to the same call is ignored.
            webview_return(self.w, id, 0, "\"again\"");
        } else if (self.answer == Answer::Later) {
            g_idle_add(
                [](gpointer data) -> gboolean {
                    auto& self = *static_cast<Recorder*>(data);
                    webview_return(self.w, self.calls.back().id.c_str(), self.status, self.result.c_str());
                    return G_SOURCE_REMOVE;
                },
                &self);
        }
        if (self.after) self.after(self);
    }
};

class WebviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::XvfbDisplay::shared())
            GTEST_SKIP() << "Xvfb is not installed: no display for the window tests";
        w_ = webview_create(0, nullptr);
        ASSERT_NE(w_, nullptr);
        report_.w = w_;
        webview_bind(w_, "report", Recorder::bound, &report_);
    }
    void TearDown() override {
        if (w_) webview_destroy(w_);
    }

    webview_t w_ = nullptr;
    Recorder report_;
};

TEST_F(WebviewTest, BoundCallsReceiveTheirArgumentsAndSettleWithTheAnswer) {
    struct Case {
        const char* call;
        Recorder::Answer answer;
        int status;
        const char* result;
        const char* expectedReq;
        const char* expectedReport;
    };
    const Case cases[] = {
        {R"(echo(1, "two", {x: 3}, [true, null]))", Recorder::Answer::Now, 0, R"({"got":[1,2]})",
         R"([1,"two",{"x":3},[true,null]])", R"(["resolved {\"got\":[1,2]}"])"},
        {"echo()", Recorder::Answer::Now, 0, "null", "[]", R"(["resolved null"])"},
        {"echo(undefined)", Recorder::Answer::Later, 0, "\"later\"", "[null]", R"(["resolved \"later\""])"},
        {R"(echo("a\"ok\"\u00e9"))", Recorder::Answer::Now, 1, "\"refused\"", "[\"a\\\"ok\\\"\xC3\xA9\"]",
         R"(["rejected \"refused\""])"},
        {"echo(0)", Recorder::Answer::Later, 3, R"({"code":3})", "[0]", R"(["rejected {\"code\":3}"])"},
    };
    Recorder echo;
    echo.w = w_;
    webview_bind(w_, "echo", Recorder::bound, &echo);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        echo.calls.clear();
        report_.calls.clear();
        echo.answer = c.answer;
        echo.status = c.status;
        echo.result = c.result;
        const std::string page = dataPage(std::string("<script>") + c.call +
                                          ".then(v => report('resolved ' + JSON.stringify(v)),"
                                          " e => report('rejected ' + JSON.stringify(e)))</script>");
        webview_navigate(w_, page.c_str());
        ASSERT_TRUE(runUntil(w_, [&] { return !report_.calls.empty(); }));
        ASSERT_EQ(echo.calls.size(), 1u);
        EXPECT_EQ(echo.calls[0].req, c.expectedReq);
        EXPECT_EQ(echo.calls[0].page, page);
        EXPECT_EQ(report_.calls[0].req, c.expectedReport);
    }
}

TEST_F(WebviewTest, InitScriptsRunInOrderBeforeEveryPagesOwnScripts) {
    webview_init(w_, "document.documentElement.style.backgroundColor='#28221A'");
    webview_init(w_, "window.order = (window.order || []).concat('second')");
    const std::string script =
        "<script>report(getComputedStyle(document.documentElement).backgroundColor + ' ' + "
        "window.order.join())</script>";
    const std::string first = dataPage(script + "<!-- first -->");
    const std::string second = dataPage(script + "<!-- second -->");
    report_.after = [&](Recorder& r) {
        if (r.calls.size() == 1) webview_navigate(w_, second.c_str());
    };
    webview_navigate(w_, first.c_str());
    ASSERT_TRUE(runUntil(w_, [&] { return report_.calls.size() == 2; }));
    EXPECT_EQ(report_.calls[0].req, R"(["rgb(40, 34, 26) second"])");
    EXPECT_EQ(report_.calls[0].page, first);
    EXPECT_EQ(report_.calls[1].req, R"(["rgb(40, 34, 26) second"])");
    EXPECT_EQ(report_.calls[1].page, second);
}

TEST_F(WebviewTest, APageCannotReachTheChannelNorForgeItsAddress) {
    // The page posts a call event of its own, claiming another address.
    const std::string page = dataPage(
        "<script>"
        "document.dispatchEvent(new CustomEvent('vantro-webview-call', {detail: JSON.stringify("
        "  {seq: 1, name: 'report', args: '[\"forged\"]', page: 'http://localhost:8080/'})}));"
        "report(typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.call));"
        "</script>");
    webview_navigate(w_, page.c_str());
    ASSERT_TRUE(runUntil(w_, [&] { return report_.calls.size() == 2; }));
    EXPECT_EQ(report_.calls[0].req, R"(["forged"])");
    EXPECT_EQ(report_.calls[1].req, R"(["undefined"])");
    for (const auto& call : report_.calls) EXPECT_EQ(call.page, page);
}

TEST_F(WebviewTest, DestroyingTheWindowDropsUnansweredCalls) {
    Recorder silent;
    silent.w = w_;
    silent.answer = Recorder::Answer::Never;
    webview_bind(w_, "silent", Recorder::bound, &silent);
    webview_navigate(w_, dataPage("<script>silent(1); silent(2)</script>").c_str());
    ASSERT_TRUE(runUntil(w_, [&] { return silent.calls.size() == 2; }));
    webview_destroy(w_);
    w_ = nullptr;
    // Answers after the calls were dropped, on a new window, reach nothing.
    w_ = webview_create(0, nullptr);
    ASSERT_NE(w_, nullptr);
    webview_return(w_, silent.calls[0].id.c_str(), 0, "null");
    EXPECT_EQ(webview_call_page(w_, silent.calls[1].id.c_str()), nullptr);
}

}  // namespace

#else

TEST(WebviewTest, NeedsWebKitGtk) {
    GTEST_SKIP() << "WebKitGTK 4.1 is not installed: the desktop flavour is not built";
}

#endif
