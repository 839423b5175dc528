// End-to-end: the desktop executable on a scratch storage root, on a private
// Xvfb or with no display at all, looked at as a user would: the window on the
// screen, what the system browser is asked to open, the server answering.
#include <gtest/gtest.h>

#ifdef VANTRO_HAS_DESKTOP

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/BuildPaths.hpp"
#include "support/ChildProcess.hpp"
#include "support/HttpTestClient.hpp"
#include "support/StorageTestEnv.hpp"
#include "support/WindowTestEnv.hpp"
// Last: <sys/mount.h> defines BLOCK_SIZE.
#include "support/NetworkNamespace.hpp"

namespace {

using namespace std::chrono_literals;

constexpr unsigned short kPort = 8080;
constexpr unsigned long kPageBackground = 0x28221A;
constexpr unsigned long kClientText = 0xEDE3D1;  // the client's text colour (client/src/app.css)

struct XFreeDeleter {
    void operator()(void* p) const { XFree(p); }
};

// Windows of another client can vanish between two requests: while it lives,
// such errors are ignored instead of ending the test process.
class IgnoreXErrors {
public:
    explicit IgnoreXErrors(Display* display)
        : display_(display), previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
    ~IgnoreXErrors() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    IgnoreXErrors(const IgnoreXErrors&) = delete;
    IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;

private:
    Display* display_;
    XErrorHandler previous_;
};

// A viewable top-level window of that title, if any.
std::optional<Window> findWindow(Display* display, const std::string& title) {
    const IgnoreXErrors ignore(display);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return std::nullopt;
    const std::unique_ptr<Window, XFreeDeleter> owned(children);
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes;
        if (!XFetchName(display, children[i], &name)) continue;
        const std::unique_ptr<char, XFreeDeleter> ownedName(name);
        if (title == name && XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable)
            return children[i];
    }
    return std::nullopt;
}

struct ColourCount {
    int matching = 0;
    int total = 0;
};

// The window's pixels, on a grid of `step` pixels, that have `colour`.
ColourCount countColour(Display* display, Window window, unsigned long colour, int step) {
    const IgnoreXErrors ignore(display);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return {};
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return {};
    ColourCount count;
    for (int y = 0; y < attributes.height; y += step) {
        for (int x = 0; x < attributes.width; x += step, ++count.total)
            count.matching += (XGetPixel(image, x, y) & 0xFFFFFF) == colour;
    }
    XDestroyImage(image);
    return count;
}

// The share of the window's pixels, on a 16-pixel grid, that have `colour`.
double shareOfColour(Display* display, Window window, unsigned long colour) {
    const ColourCount count = countColour(display, window, colour, 16);
    return count.total ? double(count.matching) / count.total : 0;
}

// What a window manager sends when the user closes a window.
void askToClose(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// A script that records its arguments, one per line, in `record`.
std::string writeRecorder(const std::filesystem::path& script, const std::filesystem::path& record) {
    testsupport::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    return script.string();
}

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    for (std::string_view rest = path ? path : ""; !rest.empty();) {
        const auto colon = rest.find(':');
        const std::filesystem::path dir(std::string(rest.substr(0, colon)));
        if (::access((dir / program).c_str(), X_OK) == 0) return true;
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    }
    return false;
}

bool exitedWithZero(std::optional<int> status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

// On port 8080 of a network of its own: never the machine's, nor another
// run's. Each case starts with RUN_IN_PRIVATE_NAMESPACE(); outside, only its
// re-run is started.
class DesktopExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::inPrivateNamespace()) return;
        ASSERT_TRUE(testsupport::bringUpLoopback());
        lock_.emplace();
    }

    // A desktop session as plain as CI's: no desktop environment for
    // xdg-open to find, the storage root in the scratch directory.
    testsupport::EnvOverrides baseEnv() const {
        return {{"XDG_DATA_HOME", tmp_.str()},         {"WAYLAND_DISPLAY", std::nullopt},
                {"XDG_CURRENT_DESKTOP", std::nullopt}, {"DESKTOP_SESSION", std::nullopt},
                {"KDE_FULL_SESSION", std::nullopt},    {"GNOME_DESKTOP_SESSION_ID", std::nullopt}};
    }
    std::filesystem::path opened() const { return tmp_.path() / "opened"; }

    std::optional<testsupport::PortLock> lock_;
    testsupport::TempDir tmp_;
};

TEST_F(DesktopExecutable, TheWindowShowsTheClientAndClosingItEndsTheProcess) {
    RUN_IN_PRIVATE_NAMESPACE();
    const auto* xvfb = testsupport::XvfbDisplay::shared();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed: no display for the window tests";
    Display* display = xvfb->connection();
    auto env = baseEnv();
    env.push_back({"DISPLAY", xvfb->name()});
    env.push_back({"BROWSER", writeRecorder(tmp_.path() / "browser", opened())});
    testsupport::ChildProcess desktop({testsupport::desktopExecutable().string()},
                                      {env, tmp_.path() / "out.txt", std::nullopt});
    ASSERT_TRUE(desktop.waitUntilServing(kPort));

    std::optional<Window> window;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (window = findWindow(display, "Vantro")).has_value(); }, 60s));
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(display, *window, &attributes));  // it stays while the process runs
    EXPECT_EQ(attributes.width, 1280);
    EXPECT_EQ(attributes.height, 800);
    // The page painted itself: the init script's background fills most of the
    // window (the view is white until a page paints; the client's on-screen
    // keyboard covers about a fifth of it).
    EXPECT_TRUE(testsupport::waitUntil([&] { return shareOfColour(display, *window, kPageBackground) > 0.6; }, 60s))
        << shareOfColour(display, *window, kPageBackground);
    // The probe page paints that background too, and nothing else. Only the
    // client draws text (in its own colour), and only the client's script
    // reports to the engine's client log that it started, with the title its
    // header shows once rendered: together they say the window moved on from
    // the probe to the client and the client's own page is what it shows.
    const auto clientLog = tmp_.path() / "VantroEngine" / "logs";
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            return testsupport::readFile(clientLog).find("\nclient started, showing \"Vantro\"") != std::string::npos;
        },
        60s))
        << testsupport::readFile(clientLog);
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return countColour(display, *window, kClientText, 1).matching > 100; }, 60s))
        << countColour(display, *window, kClientText, 1).matching << " pixels in the client's text colour";
    // The probe answered "ok": the window stays, no browser was asked for.
    EXPECT_TRUE(desktop.running());
    EXPECT_FALSE(std::filesystem::exists(opened()));

    askToClose(display, *window);
    EXPECT_TRUE(exitedWithZero(desktop.waitForExit(30s)));
    EXPECT_FALSE(findWindow(display, "Vantro").has_value());
    EXPECT_FALSE(std::filesystem::exists(opened()));
}

TEST_F(DesktopExecutable, WithoutADisplayTheSystemBrowserShowsTheClient) {
    RUN_IN_PRIVATE_NAMESPACE();
    if (!onPath("xdg-open")) GTEST_SKIP() << "xdg-open (xdg-utils) is not installed";
    auto env = baseEnv();
    env.push_back({"DISPLAY", std::nullopt});
    env.push_back({"BROWSER", writeRecorder(tmp_.path() / "browser", opened())});
    testsupport::ChildProcess desktop({testsupport::desktopExecutable().string()},
                                      {env, tmp_.path() / "out.txt", std::nullopt});
    ASSERT_TRUE(desktop.waitUntilServing(kPort));
    EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::readFile(opened()) == "http://localhost:8080\n"; }))
        << testsupport::readFile(opened());
    // Still serving after the fallback, until stopped from outside.
    EXPECT_EQ(testsupport::postJson(kPort, "/insertLog", R"({"message":"after fallback"})").status, 200);
    EXPECT_TRUE(desktop.running());
    const int status = desktop.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(DesktopExecutable, WithoutWebAssemblyTheWindowGivesWayToTheSystemBrowser) {
    RUN_IN_PRIVATE_NAMESPACE();
    const auto* xvfb = testsupport::XvfbDisplay::shared();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed: no display for the window tests";
    // With a display, xdg-open would prefer a desktop's registered browser:
    // a stand-in first on PATH records the call instead.
    std::filesystem::create_directory(tmp_.path() / "bin");
    writeRecorder(tmp_.path() / "bin" / "xdg-open", opened());
    auto env = baseEnv();
    env.push_back({"DISPLAY", xvfb->name()});
    env.push_back({"PATH", (tmp_.path() / "bin").string() + ":" + std::getenv("PATH")});
    env.push_back({"JSC_useWasm", "false"});
    testsupport::ChildProcess desktop({testsupport::desktopExecutable().string()},
                                      {env, tmp_.path() / "out.txt", std::nullopt});
    ASSERT_TRUE(desktop.waitUntilServing(kPort));
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return testsupport::readFile(opened()) == "http://localhost:8080\n"; }, 60s))
        << testsupport::readFile(opened());
    EXPECT_TRUE(testsupport::waitUntil([&] { return !findWindow(xvfb->connection(), "Vantro"); }));
    EXPECT_EQ(testsupport::postJson(kPort, "/insertLog", R"({"message":"after fallback"})").status, 200);
    EXPECT_TRUE(desktop.running());
}

}  // namespace

#else

TEST(DesktopExecutable, NeedsWebKitGtk) {
    GTEST_SKIP() << "WebKitGTK 4.1 is not installed: the desktop executable is not built";
}

#endif
