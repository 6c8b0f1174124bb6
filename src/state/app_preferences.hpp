#pragma once

#include "json/reader.hpp"
#include "json/writer.hpp"

#include <optional>
#include <string>

namespace pellora {

// The user's settings as "preferences.json" keeps them. Only bonding_mode is acted on by the core;
// the rest is kept for the user interface.
struct AppPreferences {
    bool auto_connect_on_launch = false;
    bool launch_on_startup = false;
    bool kill_switch_enabled = false;
    bool notifications_enabled = true;
    std::optional<std::string> custom_dns;
    bool minimize_to_tray_on_close = true;
    std::string bonding_mode = "None";  // checked where it is used, stored as any text
    std::string theme = "system";

    bool operator==(const AppPreferences&) const = default;
};

void to_json(json::OrderedJson& out, const AppPreferences& preferences);

// Every key has its default behind it; keys besides the eight (the user interface sends more in the
// same object) are dropped. A wrong type or a repeated key still fails the whole read.
AppPreferences read_value(const json::Value& value, json::Tag<AppPreferences>);

}  // namespace pellora
