/*
 * Carries a command from the page to its handler and the answer back. on_message turns the posted
 * JSON text into a shared Invocation whose responder holds the WebKit reply and its script
 * context. A "plugin:" command goes to framework_command, any other to the application's own
 * handler. The answer may come later and from another thread, so the responder goes through
 * on_main_thread before it touches WebKit objects.
 */
#include "desktop/webview/gtk/gtk_app.hpp"

#include "core/common/json_reader.hpp"

#include <cstdio>

namespace ternivaldo::webview::gtk {

// Runs `fn` on the GTK main thread (at once when already there).
void on_main_thread(std::function<void()> fn) {
    // The closure moves to the heap because it may run after this call returned; the destroy
    // notify below frees it once the source is done.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkApp::on_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    // The reply and the context must outlive this handler, since a command may answer later. The
    // responder releases both references, so it may run once per message; it relies on Invocation
    // ignoring later answers.
    webkit_script_message_reply_ref(reply);
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto responder = [reply, ctx](bool ok, std::string json) {
        on_main_thread([reply, ctx, ok, json = std::move(json)] {
            std::string envelope = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"value\":" + json + "}";
            JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            g_object_unref(ctx);
            webkit_script_message_reply_unref(reply);
        });
    };
    nlohmann::json message;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        if (auto parsed = common::parse_json(text)) message = std::move(*parsed);
        g_free(text);
    }
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        Invocation("", {}, window.label, "", false, responder).reject("malformed command message");
        return;
    }
    nlohmann::json args = message.value("args", nlohmann::json::object());
    // "args": null or a list becomes {}, which keeps the promise that Invocation::args() is an
    // object.
    if (!args.is_object()) args = nlohmann::json::object();
    const char* uri = webkit_web_view_get_uri(window.view);
    std::string page = uri ? uri : "";
    // Only the top frame's bridge world can post here, so every call comes from the main frame.
    auto call = std::make_shared<Invocation>(message["cmd"].get<std::string>(), std::move(args), window.label, page,
                                             true, responder);
    // A fault in one command ends that call, never the event loop.
    try {
        if (call->command().starts_with("plugin:")) {
            framework_command(*call);
            return;
        }
        // The handler gets the shared pointer, so it can keep the call and answer after returning
        // true.
        if (!definition_.commands || !definition_.commands(*this, call))
            call->reject(unknown_command_message(call->command()));
    } catch (const std::exception& e) {
        // The exception text goes to stderr; the page gets a general message without it.
        std::fprintf(stderr, "command %s failed: %s\n", call->command().c_str(), e.what());
        call->reject("command " + call->command() + " failed");
    }
}

}  // namespace ternivaldo::webview::gtk
