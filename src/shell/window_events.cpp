#include "shell/window_events.hpp"

#include "logging/log.hpp"
#include "shell/main_thread.hpp"
#include "shell/ui_scheme.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>

namespace pellora::shell {
namespace {

const logging::Logger log{"shell"};

constexpr const char* emit_function =
    "const ipc = window.__PELLORA_IPC__;\n"
    "if (ipc) ipc.__emit(event, payload);";

}  // namespace

void deliver_event(WebKitWebView* view, const std::string& event, const std::string& payload_json) {
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !is_ui_uri(uri)) return;  // a foreign document never hears core events
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(
        view, emit_function, -1, g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<std::string> name(static_cast<std::string*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            if (error) {
                log.debug("Event not delivered", {{"event", *name}, {"error", error->message}});
                g_error_free(error);
                return;
            }
            log.debug("Event delivered", {{"event", *name}});
        },
        new std::string(event));
}

void WindowEvents::emit(std::string_view event, nlohmann::json payload) {
    // Replacing invalid UTF-8 keeps the text a valid GVariant string; the page sees U+FFFD.
    auto text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    post_to_main([self = shared_from_this(), name = std::string(event), text = std::move(text)] {
        self->deliver(name, text);
    });
}

void WindowEvents::add_view(WebKitWebView* view) { views_.push_back(view); }

void WindowEvents::remove_view(WebKitWebView* view) { std::erase(views_, view); }

void WindowEvents::deliver(const std::string& event, const std::string& payload) const {
    for (auto* view : views_) deliver_event(view, event, payload);
}

}  // namespace pellora::shell
