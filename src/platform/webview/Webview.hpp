#pragma once
// A thin embedded-browser window over WebKitGTK 4.1 and GTK 3, with the few
// C-style calls the window code needs. GTK stays inside Webview.cpp.
//
// Every call runs on the thread that made the window (the main thread); the
// bound functions' callbacks run inside webview_run, on that thread.

namespace platform::webview {

struct Webview;
using webview_t = Webview*;

enum webview_hint {
    WEBVIEW_HINT_NONE,   // an ordinary resizable window of the given initial size
    WEBVIEW_HINT_FIXED,  // the user cannot resize it
};

// Native side of a bound function. `id` names the call for webview_return;
// `req` is the call's arguments as a JSON array text; `arg` is the pointer
// given to webview_bind.
using webview_bind_fn = void (*)(const char* id, const char* req, void* arg);

// Makes a window holding a web view. `debug` enables the inspector; `window`
// is a GtkWindow* to fill, or nullptr for a new top-level window. Returns
// nullptr when no window is possible (no display).
webview_t webview_create(int debug, void* window);
// Closes the window and frees everything; calls still unanswered are dropped.
// Not from inside a bound function's callback.
void webview_destroy(webview_t w);

// Shows the window and runs its event loop until the user closes the window
// or webview_terminate is called.
void webview_run(webview_t w);
// Ends a running webview_run; a no-op outside it.
void webview_terminate(webview_t w);

void webview_set_title(webview_t w, const char* title);
void webview_set_size(webview_t w, int width, int height, webview_hint hints);
void webview_navigate(webview_t w, const char* url);

// Adds a script that runs at the start of every later page of the top frame,
// before the page's own scripts.
void webview_init(webview_t w, const char* js);

// Makes `name` a global function of every later page of the top frame. A call
// returns a Promise, reaches `fn` with its arguments as JSON, and is settled
// by webview_return. Binding a name again replaces its callback.
void webview_bind(webview_t w, const char* name, webview_bind_fn fn, void* arg);

// Settles call `id`: status 0 resolves its Promise with the JSON value
// `result`, any other status rejects it with that value. An unknown id (already
// answered, or dropped) is ignored.
void webview_return(webview_t w, const char* id, int status, const char* result);

// The address of the page that made the pending call `id`, as the browser
// itself reports it (a page cannot forge it), or nullptr for an unknown id.
// Valid until the call is answered.
const char* webview_call_page(webview_t w, const char* id);

}  // namespace platform::webview
