#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>

// GTK and WebKit in tests: one main loop on the test thread, spun until a condition holds.
namespace pellora::shell::testing_support {

inline void ensure_gtk() {
    static const bool ready = gtk_init_check(nullptr, nullptr);
    if (!ready) throw std::runtime_error("no display: run under xvfb-run");
}

// Spins the default main context until `done()`; the limit only keeps a broken case from hanging.
template <class Done>
bool spin_until(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// Runs `body` as an async function in the page's main world and returns what it returns, which must
// be a string (tests wrap values in JSON.stringify). An exception comes back as "throw: <text>".
inline std::optional<std::string> run_js(WebKitWebView* view, const std::string& body) {
    struct Outcome {
        bool done = false;
        std::optional<std::string> text;
    };
    // Shared with the callback, which may still come after a case has given up waiting.
    auto* outcome = new std::shared_ptr<Outcome>(std::make_shared<Outcome>());
    const auto mine = *outcome;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* shared = static_cast<std::shared_ptr<Outcome>*>(data);
            auto& out = **shared;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                out.text = text;
                g_free(text);
                g_object_unref(value);
            } else {
                out.text = std::string("throw: ") + (error ? error->message : "?");
                if (error) g_error_free(error);
            }
            out.done = true;
            delete shared;
        },
        outcome);
    if (!spin_until([&] { return mine->done; })) return std::nullopt;
    return mine->text;
}

}  // namespace pellora::shell::testing_support
