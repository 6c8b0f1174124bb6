#include "shell/notifications.hpp"

#include "logging/log.hpp"

#include <gio/gio.h>

namespace pellora::shell {
namespace {

const logging::Logger log{"shell"};

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* service_interface = "org.freedesktop.Notifications";
// A service that is started on demand has this long to come up and answer.
constexpr int call_timeout_ms = 5000;

}  // namespace

struct Notifier::State {
    GDBusConnection* bus = nullptr;
    GCancellable* cancel = nullptr;
    guint32 last_id = 0;
    // A service that reads markup in the body gets the text escaped: relay names come from outside.
    bool body_markup = false;
};

namespace {

// Replies come back after the notifier may be gone: they hold the state weakly.
struct Call {
    std::weak_ptr<Notifier::State> state;
    std::function<void(bool)> done;
};

}  // namespace

Notifier::Notifier(GDBusConnection* bus) : state_(std::make_shared<State>()) {
    state_->bus = bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr;
    state_->cancel = g_cancellable_new();
}

Notifier::~Notifier() {
    g_cancellable_cancel(state_->cancel);
    g_object_unref(state_->cancel);
    if (state_->bus) g_object_unref(state_->bus);
}

void Notifier::probe(std::function<void(bool)> done) {
    if (!state_->bus) {
        done(false);
        return;
    }
    g_dbus_connection_call(
        state_->bus, service_name, service_path, service_interface, "GetServerInformation", nullptr,
        G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, state_->cancel,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GError* error = nullptr;
            GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (answer) g_variant_unref(answer);
            if (error) g_error_free(error);
            auto state = call->state.lock();
            if (!state) return;
            if (!answer) {
                call->done(false);
                return;
            }
            ask_capabilities(state, std::move(call->done));
        },
        new Call{state_, std::move(done)});
}

void Notifier::ask_capabilities(const std::shared_ptr<State>& state, std::function<void(bool)> done) {
    g_dbus_connection_call(
        state->bus, service_name, service_path, service_interface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, state->cancel,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            auto state = call->state.lock();
            if (!state) {
                if (answer) g_variant_unref(answer);
                return;
            }
            // Unknown capabilities count as markup: an escaped text is only less pretty.
            state->body_markup = true;
            if (answer) {
                GVariant* names = g_variant_get_child_value(answer, 0);
                gsize count = 0;
                const gchar** list = g_variant_get_strv(names, &count);
                state->body_markup = g_strv_contains(list, "body-markup");
                g_free(list);
                g_variant_unref(names);
                g_variant_unref(answer);
            }
            call->done(true);
        },
        new Call{state, std::move(done)});
}

void Notifier::show(const std::string& summary, const std::string& body) {
    if (!state_->bus) return;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("org.pellora.client"));
    gchar* text = state_->body_markup ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str());
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", "Pellora", state_->last_id, "network-vpn", summary.c_str(),
                                         text, &actions, &hints, -1);
    g_free(text);
    g_dbus_connection_call(
        state_->bus, service_name, service_path, service_interface, "Notify", parameters, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, state_->cancel,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GError* error = nullptr;
            GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            auto state = call->state.lock();
            if (!answer) {
                if (state) log.warn("Failed to show a notification", {{"error", error ? error->message : "no answer"}});
                if (error) g_error_free(error);
                return;
            }
            if (state) g_variant_get(answer, "(u)", &state->last_id);
            g_variant_unref(answer);
        },
        new Call{state_, {}});
}

}  // namespace pellora::shell
