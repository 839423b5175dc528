#pragma once
// The desktop flavour's native window: a probe page checks the embedded
// browser for WebAssembly, then the window shows the client from the local
// server; without a window, or without WebAssembly, the client opens in the
// user's default browser instead.
#include <string>
#include <string_view>

#include "platform/webview/Webview.hpp"

namespace platform {

inline constexpr std::string_view kServerAddress = "http://localhost:8080";
inline constexpr std::string_view kWindowTitle = "Vantro";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 800;
// Paints every page dark before it paints itself.
inline constexpr std::string_view kWindowInitScript = "document.documentElement.style.backgroundColor='#28221A'";
// Calls vantroReady('ok') when the browser has WebAssembly, vantroReady('no-wasm') otherwise.
inline constexpr std::string_view kProbePage =
    "data:text/html,<script>if(typeof WebAssembly==='object'){vantroReady('ok')}else{vantroReady('no-wasm')}</script>";

// Handed to the bound `vantroReady`; outlives the window.
struct WebviewLaunchState {
    webview::webview_t webview = nullptr;
    std::string url;        // the local server's address
    bool fellBack = false;  // the client went to the system browser and the loop was ended
};

// `vantroReady`'s native side (`arg` is the WebviewLaunchState). Acts only for
// the probe page and pages of the server's own origin: an argument list
// holding the string "ok" loads the server's address, anything else opens the
// system browser and ends the window's loop. Other pages' calls are refused.
void webviewReadyCallback(const char* id, const char* req, void* arg);

// Starts `xdg-open url` (no shell) and does not wait for it; failures are not
// reported, the caller goes on either way.
void openSystemBrowser(const std::string& url);

enum class WindowEnd { Closed, FellBack };

// The window sequence, on the main thread after the server has started.
// Returns Closed when the user closed the window, FellBack when the client was
// handed to the system browser instead.
WindowEnd runWindow();

}  // namespace platform
