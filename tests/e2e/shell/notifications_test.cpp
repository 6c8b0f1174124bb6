// The notifier against a notification service of the test's own on the private session bus.
#include "shell/notifications.hpp"
#include "shell_test_support.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::shell::testing_support {
namespace {

constexpr const char* introspection = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>)";

struct Shown {
    guint32 replaces;
    std::string summary;
    std::string body;
};

// A notification server that answers every Notify with the next id and records what it was given.
class NotificationService {
public:
    NotificationService(GDBusConnection* bus, std::vector<const char*> capabilities)
        : capabilities(std::move(capabilities)), bus_(bus) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        static const GDBusInterfaceVTable vtable{+[](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                    const gchar* method, GVariant* parameters,
                                                    GDBusMethodInvocation* invocation, gpointer self) {
            auto* service = static_cast<NotificationService*>(self);
            if (g_strcmp0(method, "GetServerInformation") == 0) {
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "pellora", "1", "1.2"));
                return;
            }
            if (g_strcmp0(method, "GetCapabilities") == 0) {
                auto names = service->capabilities;
                names.push_back(nullptr);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", names.data()));
                return;
            }
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            gint32 timeout = 0;
            g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                          &timeout);
            service->shown.push_back({replaces, summary, body});
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++service->next_id));
        }};
        registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0],
                                                          &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              +[](GDBusConnection*, const gchar*, gpointer self) {
                                                  static_cast<NotificationService*>(self)->owned = true;
                                              },
                                              nullptr, this, nullptr);
    }
    ~NotificationService() {
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, registration_);
    }

    std::vector<const char*> capabilities;
    bool owned = false;
    guint32 next_id = 40;
    std::vector<Shown> shown;

private:
    GDBusConnection* bus_;
    guint registration_ = 0;
    guint owner_ = 0;
};

struct Bus {
    Bus() : connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
    ~Bus() {
        if (connection) g_object_unref(connection);
    }
    GDBusConnection* connection;
};

std::optional<bool> probe(Notifier& notifier) {
    std::optional<bool> answer;
    notifier.probe([&](bool available) { answer = available; });
    spin_until([&] { return answer.has_value(); });
    return answer;
}

TEST(NotifierTest, WithoutAServiceNothingIsAvailable) {
    ensure_gtk();
    Bus bus;
    ASSERT_NE(bus.connection, nullptr);
    Notifier notifier(bus.connection);
    EXPECT_EQ(probe(notifier), false);
    Notifier no_bus(nullptr);
    EXPECT_EQ(probe(no_bus), false);
}

TEST(NotifierTest, ShowsThroughTheServiceEachReplacingTheLast) {
    ensure_gtk();
    Bus bus;
    ASSERT_NE(bus.connection, nullptr);
    NotificationService service(bus.connection, {"body"});
    ASSERT_TRUE(spin_until([&] { return service.owned; }));
    Notifier notifier(bus.connection);
    EXPECT_EQ(probe(notifier), true);

    notifier.show("Connected", "Pellora is connected to Frankfurt, DE");
    ASSERT_TRUE(spin_until([&] { return service.shown.size() == 1; }));
    // Replies on one connection come in order: once this one is back, so is the id of the first.
    EXPECT_EQ(probe(notifier), true);
    notifier.show("Disconnected", "Pellora is disconnected");
    ASSERT_TRUE(spin_until([&] { return service.shown.size() == 2; }));
    EXPECT_EQ(service.shown[0].replaces, 0u);
    EXPECT_EQ(service.shown[0].summary, "Connected");
    EXPECT_EQ(service.shown[0].body, "Pellora is connected to Frankfurt, DE");
    EXPECT_EQ(service.shown[1].replaces, 41u);
    EXPECT_EQ(service.shown[1].summary, "Disconnected");
}

// A relay's name is the backend's text: a service that reads markup must not get any from it.
TEST(NotifierTest, BodyIsEscapedOnlyForAServiceThatReadsMarkup) {
    ensure_gtk();
    Bus bus;
    ASSERT_NE(bus.connection, nullptr);
    const std::string hostile = "Pellora is connected to <a href=\"https://x.test\">Berlin</a> & <img src=x>";
    struct Case {
        std::vector<const char*> capabilities;
        std::string body;
    };
    const Case cases[] = {
        {{"body", "body-markup"},
         "Pellora is connected to &lt;a href=&quot;https://x.test&quot;&gt;Berlin&lt;/a&gt; &amp; &lt;img src=x&gt;"},
        {{"body"}, hostile},
    };
    for (const auto& c : cases) {
        NotificationService service(bus.connection, c.capabilities);
        ASSERT_TRUE(spin_until([&] { return service.owned; }));
        Notifier notifier(bus.connection);
        EXPECT_EQ(probe(notifier), true);
        notifier.show("Connected", hostile);
        ASSERT_TRUE(spin_until([&] { return service.shown.size() == 1; }));
        EXPECT_EQ(service.shown[0].body, c.body) << c.capabilities.size();
    }
}

}  // namespace
}  // namespace pellora::shell::testing_support
