#include "adblock/sysproxy/system_proxy.hpp"

#include "logging/log.hpp"

#include <fmt/format.h>

namespace pellora::adblock::sysproxy {
namespace {

const logging::Logger log{"adblock::sysproxy"};

}  // namespace

SystemProxy::SystemProxy(std::string host, std::uint16_t port, SystemCommands commands)
    : host_(std::move(host)), port_(port), commands_(std::move(commands)) {}

SystemProxy::~SystemProxy() {
    if (!enabled_) return;
    log.warn("SystemProxy dropped while still enabled \u2014 restoring system proxy settings");
    (void)disable();
}

bool SystemProxy::gsettings_set(const std::string& schema, const std::string& key, const std::string& value) const {
    auto outcome = commands_.gsettings({"set", schema, key, value});
    return outcome && outcome->succeeded();
}

void SystemProxy::enable() {
    const std::string addr = fmt::format("{}:{}", host_, port_);
    if (!commands_.gsettings) {
        log.warn("No desktop user: the desktop proxy setting is left alone");
    } else if (gsettings_set("org.gnome.system.proxy", "mode", "'manual'")) {
        const std::string port = std::to_string(port_);
        gsettings_set("org.gnome.system.proxy.http", "host", host_);
        gsettings_set("org.gnome.system.proxy.http", "port", port);
        gsettings_set("org.gnome.system.proxy.https", "host", host_);
        gsettings_set("org.gnome.system.proxy.https", "port", port);
    }
    enabled_ = true;
    log.info("System proxy enabled", {{"addr", addr}});
}

Result<void> SystemProxy::disable() {
    if (!enabled_) return {};
    if (commands_.gsettings) {
        const auto restored = retry_undo([&] { return gsettings_set("org.gnome.system.proxy", "mode", "'none'"); });
        if (!restored) {
            log.error("The desktop proxy setting could not be restored");
            return AppError::other("The desktop proxy setting could not be restored");
        }
    }
    enabled_ = false;
    log.info("System proxy disabled");
    return {};
}

void reset_desktop_proxy(const SystemCommands& commands) {
    if (commands.gsettings) (void)commands.gsettings({"set", "org.gnome.system.proxy", "mode", "'none'"});
}

}  // namespace pellora::adblock::sysproxy
