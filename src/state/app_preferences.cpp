#include "state/app_preferences.hpp"

#include <array>
#include <string_view>

namespace pellora {
namespace {

constexpr std::array<std::string_view, 8> preference_keys{
    "auto_connect_on_launch", "launch_on_startup", "kill_switch_enabled", "notifications_enabled",
    "custom_dns",             "minimize_to_tray_on_close", "bonding_mode", "theme"};

}  // namespace

void to_json(json::OrderedJson& out, const AppPreferences& preferences) {
    out = json::OrderedJson::object();
    out["auto_connect_on_launch"] = preferences.auto_connect_on_launch;
    out["launch_on_startup"] = preferences.launch_on_startup;
    out["kill_switch_enabled"] = preferences.kill_switch_enabled;
    out["notifications_enabled"] = preferences.notifications_enabled;
    out["custom_dns"] = preferences.custom_dns;
    out["minimize_to_tray_on_close"] = preferences.minimize_to_tray_on_close;
    out["bonding_mode"] = preferences.bonding_mode;
    out["theme"] = preferences.theme;
}

AppPreferences read_value(const json::Value& value, json::Tag<AppPreferences>) {
    json::RecordReader in(value, "AppPreferences", preference_keys);
    AppPreferences preferences;
    in.or_default("auto_connect_on_launch", preferences.auto_connect_on_launch);
    in.or_default("launch_on_startup", preferences.launch_on_startup);
    in.or_default("kill_switch_enabled", preferences.kill_switch_enabled);
    in.or_default("notifications_enabled", preferences.notifications_enabled);
    in.or_default("custom_dns", preferences.custom_dns);
    in.or_default("minimize_to_tray_on_close", preferences.minimize_to_tray_on_close);
    in.or_default("bonding_mode", preferences.bonding_mode);
    in.or_default("theme", preferences.theme);
    return preferences;
}

}  // namespace pellora
