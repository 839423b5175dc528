/*
 * Drives the native window and the fallback to the system browser. runWindow binds vantroReady,
 * loads the probe page and blocks in webview_run; the page's call arrives in webviewReadyCallback,
 * which either navigates the same window to the server or starts xdg-open and ends the loop. Both
 * share one WebviewLaunchState, which lives on runWindow's stack and is read for the result once
 * the loop has returned.
 */
#include "platform/Window.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace platform {
namespace {

using namespace webview;

// "scheme://host[:port]" of an absolute address.
std::string_view originOf(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

bool mayCall(std::string_view page, std::string_view serverUrl) {
    if (page == kProbePage) return true;
    const std::string_view origin = originOf(serverUrl);
    if (origin.empty() || page.substr(0, origin.size()) != origin) return false;
    return page.size() == origin.size() || std::strchr("/?#", page[origin.size()]) != nullptr;
}

}  // namespace

void openSystemBrowser(const std::string& url) {
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    // The browser is the user's, not ours: a session of its own (a Ctrl+C
    // meant for us spares it), no signals blocked as ours are, and none of our
    // descriptors beyond the standard three.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed) return;
    // xdg-open may wait for the browser it starts: reap it aside.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

void webviewReadyCallback(const char* id, const char* req, void* arg) {
    auto& state = *static_cast<WebviewLaunchState*>(arg);
    const char* page = webview_call_page(state.webview, id);
    if (!page || !mayCall(page, state.url)) {
        webview_return(state.webview, id, 1, "\"vantroReady is not available to this page\"");
        return;
    }
    // req is the raw text of the argument list, so the search includes the quotes; 'no-wasm' or a
    // null req takes the fallback.
    if (req && std::strstr(req, "\"ok\"")) {
        webview_navigate(state.webview, state.url.c_str());
    } else {
        openSystemBrowser(state.url);
        state.fellBack = true;
        webview_terminate(state.webview);
    }
    webview_return(state.webview, id, 0, "null");
}

WindowEnd runWindow() {
    const std::string url(kServerAddress);
    const webview_t w = webview_create(0, nullptr);
    if (!w) {
        openSystemBrowser(url);
        return WindowEnd::FellBack;
    }
    webview_set_title(w, std::string(kWindowTitle).c_str());
    webview_set_size(w, kWindowWidth, kWindowHeight, WEBVIEW_HINT_NONE);
    webview_init(w, std::string(kWindowInitScript).c_str());
    WebviewLaunchState state{w, url};
    // Bound before the first navigation, because the probe page calls vantroReady as soon as its
    // script runs.
    webview_bind(w, "vantroReady", webviewReadyCallback, &state);
    webview_navigate(w, std::string(kProbePage).c_str());
    webview_run(w);
    webview_destroy(w);
    return state.fellBack ? WindowEnd::FellBack : WindowEnd::Closed;
}

}  // namespace platform
