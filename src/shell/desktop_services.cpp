#include "shell/desktop_services.hpp"

#include "shell/autostart.hpp"

namespace pellora::shell {

DesktopServices::DesktopServices(GDBusConnection* bus, std::filesystem::path autostart_entry, std::string executable)
    : notifier_(bus), autostart_entry_(std::move(autostart_entry)), executable_(std::move(executable)) {}

void DesktopServices::features(std::function<void(DesktopFeatures)> done) {
    const bool autostart = !autostart_entry_.empty() && !desktop_exec_value(executable_).empty();
    notifier_.probe([autostart, done = std::move(done)](bool notifications) { done({notifications, autostart}); });
}

Result<void> DesktopServices::set_launch_on_startup(bool enabled) {
    return set_autostart_entry(autostart_entry_, enabled, executable_);
}

void DesktopServices::notify(const std::string& summary, const std::string& body) { notifier_.show(summary, body); }

}  // namespace pellora::shell
