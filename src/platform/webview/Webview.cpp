/*
 * Wraps a GTK window and a WebKit view behind C-style calls, and lets page scripts call native
 * functions. One struct per window holds the widgets, the bound functions and the calls still
 * waiting for an answer. A page call enters through the message signal, is stored under a fresh id
 * and passed to its callback, and leaves when webview_return is given that id, during the callback
 * or later. Scripts and bindings are gathered on the native side and laid down again whenever the
 * set grows, so they belong in place before the navigation that needs them.
 */
#include "platform/webview/Webview.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// How a bound function reaches native code. The page's world holds only the
// bound names; each call is handed, as a DOM event, to a script in a world of
// our own, which the page cannot reach or tamper with. That script adds the
// page's address as the browser knows it and posts the call to the message
// channel, which exists only in our world; the channel's reply settles the
// call and goes back to the page as another DOM event.

namespace platform::webview {
namespace {

// The message channel and the script that uses it must name the same world, otherwise
// kOwnWorldBridge finds no channel to post to.
constexpr const char* kWorld = "vantro-webview";
// The same word is spelled out in kOwnWorldBridge and in the signal detail "::call", so a change
// here has to be made in all three places.
constexpr const char* kChannel = "call";

// NAMES is a placeholder that refreshScripts replaces with a JSON array of the bound names. Each
// call gets the next number, starting at 1, and parks its resolve and reject under it until an
// answer carries that number back. The arguments are encoded twice, so the inner JSON text can
// pass through to the callback unparsed. A result that is not valid JSON rejects the Promise with
// the parse error.
constexpr std::string_view kPageBridge = R"JS((() => {
  const waiting = new Map();
  let last = 0;
  document.addEventListener('vantro-webview-answer', (event) => {
    let answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    const call = waiting.get(answer && answer.seq);
    if (!call) return;
    waiting.delete(answer.seq);
    let value;
    try { value = JSON.parse(answer.result); } catch (e) { call.reject(e); return; }
    if (answer.status === 0) call.resolve(value); else call.reject(value);
  });
  for (const name of NAMES) {
    window[name] = (...args) => new Promise((resolve, reject) => {
      const seq = ++last;
      waiting.set(seq, {resolve, reject});
      document.dispatchEvent(new CustomEvent('vantro-webview-call',
        {detail: JSON.stringify({seq, name, args: JSON.stringify(args)})}));
    });
  }
})();)JS";

// A malformed call event is ignored. A reply is expected as the array [status, result]; anything
// else, or a failed post, becomes status 1 with a JSON string as the result, so the page's Promise
// is rejected instead of staying open.
constexpr std::string_view kOwnWorldBridge = R"JS((() => {
  const channel = window.webkit.messageHandlers.call;
  document.addEventListener('vantro-webview-call', (event) => {
    let call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    if (!call || typeof call.name !== 'string' || typeof call.args !== 'string') return;
    const answer = (status, result) => document.dispatchEvent(new CustomEvent('vantro-webview-answer',
      {detail: JSON.stringify({seq: call.seq, status, result})}));
    channel.postMessage({name: call.name, args: call.args, page: location.href}).then(
      (reply) => Array.isArray(reply) ? answer(reply[0], reply[1]) : answer(1, '"the call was dropped"'),
      (error) => answer(1, JSON.stringify(String(error && error.message || error))));
  });
})();)JS";

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};

// Keeps one unanswered call alive after the signal handler has returned. Both pointers hold
// references of their own, given back when the entry is destroyed.
struct PendingCall {
    std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
    std::unique_ptr<JSCContext, GObjectUnref> context;  // the reply's values are made in it
    std::string page;
};

struct Binding {
    std::string name;
    webview_bind_fn fn;
    void* arg;
};

// A JavaScript string literal holding `text`.
std::string jsString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[(c >> 4) & 0xF];
            out += hex[c & 0xF];
        } else {
            out += c;
        }
    }
    return out + '"';
}

// Gives an empty string when the property is missing or is not a string, so callers need no
// separate error path.
std::string stringProperty(JSCValue* object, const char* name) {
    std::unique_ptr<JSCValue, GObjectUnref> value(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get())) return {};
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value.get()), g_free);
    return text ? std::string(text.get()) : std::string();
}

// The array is what kOwnWorldBridge reads as reply[0] and reply[1]. A null result is sent as the
// text "null", which the page parses to the value null.
void reply(WebKitScriptMessageReply* reply, JSCContext* context, int status, const char* result) {
    std::unique_ptr<JSCValue, GObjectUnref> value(
        jsc_value_new_array(context, G_TYPE_INT, status, G_TYPE_STRING, result ? result : "null", G_TYPE_NONE));
    webkit_script_message_reply_return_value(reply, value.get());
}

void addScript(WebKitUserContentManager* content, const std::string& source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager holds its own reference once the script is added, so ours is given back
    // here.
    webkit_user_script_unref(script);
}

}  // namespace

// The signal handlers are connected with this object's address, so it must stay where it is until
// webview_destroy has disconnected them.
struct Webview {
    GtkWidget* window = nullptr;
    bool ownsWindow = false;
    WebKitUserContentManager* content = nullptr;  // owned reference
    WebKitWebView* view = nullptr;                // owned by the window
    bool running = false;
    std::vector<std::string> initScripts;
    std::vector<Binding> bindings;
    std::map<std::string, PendingCall> pending;
    unsigned long long lastId = 0;

    // User scripts apply to pages loaded after they are added: the whole set
    // is laid down again, in order, whenever it changes.
    void refreshScripts() {
        // This also removes the bridge scripts, which is why both are added again below along with
        // the init scripts.
        webkit_user_content_manager_remove_all_scripts(content);
        for (const auto& script : initScripts) addScript(content, script, nullptr);
        if (bindings.empty()) return;
        std::string names = "[";
        for (const auto& b : bindings) {
            // The size is 1 while only the opening bracket is there, so the first name gets no
            // comma: open and save give ["open","save"].
            if (names.size() > 1) names += ',';
            names += jsString(b.name);
        }
        names += "]";
        std::string bridge(kPageBridge);
        bridge.replace(bridge.find("NAMES"), 5, names);
        addScript(content, bridge, nullptr);
        addScript(content, std::string(kOwnWorldBridge), kWorld);
    }

    static gboolean onCall(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* message_reply,
                           gpointer data) {
        auto* self = static_cast<Webview*>(data);
        const std::string name = stringProperty(message, "name");
        const std::string args = stringProperty(message, "args");
        JSCContext* context = jsc_value_get_context(message);
        const Binding* binding = nullptr;
        for (const auto& b : self->bindings)
            if (b.name == name) binding = &b;
        // webview_bind keeps names unique, so the loop finds at most one match. An unknown name is
        // answered at once with status 1 and never enters pending.
        if (!binding) {
            reply(message_reply, context, 1, "\"no such function\"");
            return TRUE;
        }
        const std::string id = std::to_string(++self->lastId);
        PendingCall call;
        // The call may be answered long after this handler returns, so the reply and the context
        // each need a reference of their own.
        call.reply.reset(webkit_script_message_reply_ref(message_reply));
        call.context.reset(JSC_CONTEXT(g_object_ref(context)));
        call.page = stringProperty(message, "page");
        // Stored before the callback runs, so that webview_return and webview_call_page already
        // find the id from inside it.
        self->pending.emplace(id, std::move(call));
        // The callback may answer at once, rebind, navigate or end the loop.
        const Binding chosen = *binding;
        // The binding was copied because a webview_bind inside the callback can reallocate the
        // vector. The id and argument texts are locals of this handler: a callback that answers
        // later must copy the id.
        chosen.fn(id.c_str(), args.c_str(), chosen.arg);
        return TRUE;
    }

    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
        // Closing ends the loop; webview_destroy takes the window down.
        webview_terminate(static_cast<Webview*>(data));
        // TRUE stops GTK's default handling, which would destroy the window while w->window still
        // points to it.
        return TRUE;
    }
};

webview_t webview_create(int debug, void* window) {
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    auto w = std::make_unique<Webview>();
    // Decides what webview_destroy takes down: a window made here goes as a whole, while a
    // caller's window loses only the view.
    w->ownsWindow = window == nullptr;
    w->window = window ? GTK_WIDGET(window) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kChannel, kWorld);
    g_signal_connect(w->content, "script-message-with-reply-received::call", G_CALLBACK(Webview::onCall), w.get());
    w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(w->content));
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w->view), debug != 0);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(Webview::onDelete), w.get());
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return w.release();
}

void webview_destroy(webview_t w) {
    if (!w) return;
    std::unique_ptr<Webview> owned(w);
    // Disconnected first, so nothing that happens during the teardown calls back into an object
    // about to be freed.
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_signal_handlers_disconnect_by_data(w->window, w);
    // Drops the held replies and contexts while the view they came from still exists.
    w->pending.clear();
    gtk_widget_destroy(w->ownsWindow ? w->window : GTK_WIDGET(w->view));
    g_object_unref(w->content);
    // Let the window leave the screen and the browser's helpers wind down even
    // if no event loop runs afterwards.
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {}
    gdk_display_flush(gdk_display_get_default());
}

void webview_run(webview_t w) {
    gtk_widget_show_all(w->window);
    // Set before the loop starts, because webview_terminate does nothing while this is false; a
    // terminate made before the run is therefore not remembered.
    w->running = true;
    gtk_main();
    w->running = false;
}

void webview_terminate(webview_t w) {
    if (w->running) {
        // Cleared at once, so a second call before gtk_main returns does not also quit an outer
        // GTK loop.
        w->running = false;
        gtk_main_quit();
    }
}

void webview_set_title(webview_t w, const char* title) { gtk_window_set_title(GTK_WINDOW(w->window), title); }

void webview_set_size(webview_t w, int width, int height, webview_hint hints) {
    GtkWindow* window = GTK_WINDOW(w->window);
    if (hints == WEBVIEW_HINT_FIXED) {
        // A GTK 3 window that cannot be resized takes its size from the size request, so the size
        // is set there and not with gtk_window_resize.
        gtk_window_set_resizable(window, FALSE);
        gtk_widget_set_size_request(w->window, width, height);
    } else {
        gtk_window_set_resizable(window, TRUE);
        // A size request is also a minimum. Clearing it lets the window shrink again after an
        // earlier WEBVIEW_HINT_FIXED.
        gtk_widget_set_size_request(w->window, -1, -1);
        gtk_window_resize(window, width, height);
    }
}

void webview_navigate(webview_t w, const char* url) { webkit_web_view_load_uri(w->view, url); }

void webview_init(webview_t w, const char* js) {
    w->initScripts.emplace_back(js);
    w->refreshScripts();
}

void webview_bind(webview_t w, const char* name, webview_bind_fn fn, void* arg) {
    for (auto& b : w->bindings) {
        // The scripts contain only names, so a new callback for a known name needs no refresh and
        // also serves the page already loaded.
        if (b.name == name) {
            b.fn = fn;
            b.arg = arg;
            return;
        }
    }
    w->bindings.push_back({name, fn, arg});
    w->refreshScripts();
}

void webview_return(webview_t w, const char* id, int status, const char* result) {
    const auto found = w->pending.find(id);
    if (found == w->pending.end()) return;
    // Moved out and erased before replying, so an id is answered at most once. The references are
    // released when this local goes out of scope.
    const PendingCall call = std::move(found->second);
    w->pending.erase(found);
    reply(call.reply.get(), call.context.get(), status, result);
}

const char* webview_call_page(webview_t w, const char* id) {
    const auto found = w->pending.find(id);
    // The pointer leads into the map entry itself; entries of a std::map do not move when other
    // calls are added or removed.
    return found == w->pending.end() ? nullptr : found->second.page.c_str();
}

}  // namespace platform::webview
