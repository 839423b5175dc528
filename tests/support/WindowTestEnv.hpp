#pragma once
// Window tests: an X display of the test process's own (Xvfb on a free display
// number, one 1280x800x24 screen), and driving a webview's loop from a test.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/webview/Webview.hpp"

namespace testsupport {

class XvfbDisplay {
public:
    // Started at the first call and kept for the whole test process; nullptr
    // when Xvfb cannot run here. From then on the process's DISPLAY names it.
    static XvfbDisplay* shared() {
        static const std::unique_ptr<XvfbDisplay> display = start();
        return display.get();
    }
    const std::string& name() const { return name_; }
    // The test's own connection. It stays open until the process ends, and
    // Xvfb (-terminate) ends when its last connection closes: no Xvfb outlives
    // the tests, even a crashed run.
    Display* connection() const { return connection_; }

    XvfbDisplay(std::string name, Display* connection) : name_(std::move(name)), connection_(connection) {}

private:
    static std::unique_ptr<XvfbDisplay> start() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
        // Xvfb writes its display number on fd 3 once it accepts clients.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb",        "-displayfd", "3",   "-screen",    "0",
                              "1280x800x24", "-nolisten",  "tcp", "-terminate", nullptr};
        pid_t pid = -1;
        const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        for (char c; spawned == 0 && ::poll(&ready, 1, 20000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n';)
            number += c;
        ::close(fds[0]);
        if (spawned != 0) return nullptr;
        const std::string name = ":" + number;
        Display* connection = number.empty() ? nullptr : XOpenDisplay(name.c_str());
        if (!connection) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return nullptr;
        }
        ::setenv("DISPLAY", name.c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        return std::make_unique<XvfbDisplay>(name, connection);
    }

    std::string name_;
    Display* connection_ = nullptr;
};

// A data: address holding `html`, fully escaped so that the address the page
// sees is the one navigated to.
inline std::string dataPage(std::string_view html) {
    std::string out = "data:text/html,";
    constexpr char hex[] = "0123456789ABCDEF";
    for (const unsigned char c : html) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Runs the loop until `done` holds or the loop ends by itself; the limit only
// keeps a broken test from hanging.
inline bool runUntil(platform::webview::webview_t w, const std::function<bool()>& done,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    struct Watch {
        platform::webview::webview_t w;
        const std::function<bool()>& done;
        std::chrono::steady_clock::time_point end;
    } watch{w, done, std::chrono::steady_clock::now() + limit};
    const guint source = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            auto& watch = *static_cast<Watch*>(data);
            if (watch.done() || std::chrono::steady_clock::now() > watch.end)
                platform::webview::webview_terminate(watch.w);
            return G_SOURCE_CONTINUE;
        },
        &watch);
    platform::webview::webview_run(w);
    g_source_remove(source);
    return done();
}

}  // namespace testsupport
