#include "shell/ipc_bridge.hpp"

#include "json/document.hpp"
#include "logging/log.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_thread.hpp"
#include "shell/notifications.hpp"
#include "shell/ui_scheme.hpp"

#include <webkit2/webkit2.h>

namespace pellora::shell {
namespace {

const logging::Logger log{"shell"};

// One outstanding page promise. Answered once, on the main thread.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const std::string& text) {
        JSCValue* value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

std::string failure_text(std::string message) { return reply_text(commands::CommandAnswer::failure(std::move(message))); }

const std::string null_reply = R"({"ok":true,"value":null})";

}  // namespace

std::string reply_text(const commands::CommandAnswer& answer) {
    return answer.ok ? R"({"ok":true,"value":)" + answer.text() + "}" : R"({"ok":false,"error":)" + answer.text() + "}";
}

struct IpcBridge::Handler {
    WebKitWebView* view;
    WebKitUserContentManager* content;
    const commands::CommandDispatcher& registry;
    WindowOperations& window;
    DesktopOperations* desktop;
    gulong signal = 0;

    bool from_our_document() const {
        const char* uri = webkit_web_view_get_uri(view);
        return uri && is_ui_uri(uri);
    }

    void invoke(json::Document message, std::shared_ptr<PendingReply> reply) {
        const auto name = message.root().find("cmd");
        const auto args = message.root().find("args");
        if (name == message.root().end() || !name->is_string() || args == message.root().end() || !args->is_object()) {
            reply->answer(failure_text("Malformed IPC request"));
            return;
        }
        const auto command = name->get<std::string>();
        log.debug("Command received", {{"command", command}});
        // Moved, never copied, and with its repeated keys still known to the argument decoding.
        registry.dispatch(command, std::move(message).take_member("args"), [reply](commands::CommandAnswer answer) {
            post_to_main([reply, text = reply_text(answer)] { reply->answer(text); });
        });
    }

    void window_operation(const std::string& op, PendingReply& reply) {
        if (op == "isMaximized") {
            reply.answer(window.is_maximized() ? R"({"ok":true,"value":true})" : R"({"ok":true,"value":false})");
            return;
        }
        if (op == "minimize") window.minimize();
        else if (op == "maximize") window.maximize();
        else if (op == "unmaximize") window.unmaximize();
        else if (op == "startDragging") window.start_dragging();
        else if (op == "close") window.close();
        else if (op == "hide") window.hide();
        else {
            reply.answer(failure_text("Unknown window operation"));
            return;
        }
        reply.answer(null_reply);
    }

    void desktop_operation(const nlohmann::json& message, std::shared_ptr<PendingReply> reply) {
        const auto found = message.find("op");
        const std::string op = found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
        if (op == "features") {
            if (!desktop) {
                reply->answer(features_reply({}));
                return;
            }
            desktop->features([reply](DesktopFeatures features) { reply->answer(features_reply(features)); });
            return;
        }
        if (op == "launchOnStartup" && message.contains("enabled") && message["enabled"].is_boolean()) {
            if (!desktop) {
                reply->answer(failure_text("Launch on startup is not available on this desktop"));
                return;
            }
            const auto done = desktop->set_launch_on_startup(message["enabled"].get<bool>());
            reply->answer(done ? null_reply : failure_text(done.error().message()));
            return;
        }
        if (op == "notify" && message.contains("summary") && message["summary"].is_string() && message.contains("body") &&
            message["body"].is_string()) {
            const auto& summary = message["summary"].get_ref<const std::string&>();
            const auto& body = message["body"].get_ref<const std::string&>();
            if (summary.size() > notification_summary_limit || body.size() > notification_body_limit) {
                reply->answer(failure_text("Notification text too long"));
                return;
            }
            if (desktop) desktop->notify(summary, body);
            reply->answer(null_reply);
            return;
        }
        reply->answer(failure_text("Unknown desktop operation"));
    }

    static std::string features_reply(const DesktopFeatures& features) {
        return reply_text(commands::CommandAnswer::success(
            json::OrderedJson{{"notifications", features.notifications}, {"launchOnStartup", features.launch_on_startup}}));
    }

    void receive(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
        auto reply = std::make_shared<PendingReply>(raw_reply, jsc_value_get_context(value));
        if (!from_our_document()) {
            log.warn("IPC request from a foreign document refused");
            reply->answer(failure_text("IPC is not available to this page"));
            return;
        }
        if (!jsc_value_is_string(value)) {
            reply->answer(failure_text("Malformed IPC request"));
            return;
        }
        char* text = jsc_value_to_string(value);
        auto parsed = json::Document::parse(text);
        g_free(text);
        if (!parsed) {
            reply->answer(failure_text("Malformed IPC request"));
            return;
        }
        const nlohmann::json& message = parsed->root();
        const auto kind = message.is_object() ? message.find("kind") : message.end();
        if (message.is_object() && kind != message.end() && *kind == "invoke") {
            invoke(std::move(*parsed), std::move(reply));
        } else if (message.is_object() && kind != message.end() && *kind == "window" && message.contains("op") &&
                   message["op"].is_string()) {
            window_operation(message["op"].get<std::string>(), *reply);
        } else if (message.is_object() && kind != message.end() && *kind == "desktop") {
            desktop_operation(message, std::move(reply));
        } else {
            reply->answer(failure_text("Malformed IPC request"));
        }
    }
};

IpcBridge::IpcBridge(WebKitWebView* view, const commands::CommandDispatcher& registry, WindowOperations& window,
                     DesktopOperations* desktop)
    : handler_(new Handler{view, WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view))),
                           registry, window, desktop}) {
    const std::string source{bridge_script()};
    const gchar* allowed[] = {"pellora-ui://app/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(handler_->content, script);
    webkit_user_script_unref(script);

    handler_->signal = g_signal_connect(
        handler_->content, "script-message-with-reply-received::pellora",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
            static_cast<Handler*>(self)->receive(value, reply);
            return TRUE;
        }),
        handler_.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(handler_->content, message_handler_name,
                                                                           nullptr);
}

IpcBridge::~IpcBridge() {
    g_signal_handler_disconnect(handler_->content, handler_->signal);
    webkit_user_content_manager_unregister_script_message_handler(handler_->content, message_handler_name);
    webkit_user_content_manager_remove_all_scripts(handler_->content);
    g_object_unref(handler_->content);
}

}  // namespace pellora::shell
