#pragma once

#include "shell/desktop_operations.hpp"
#include "shell/notifications.hpp"

#include <filesystem>
#include <string>

namespace pellora::shell {

// The desktop services of the window process, which runs as the desktop user: its autostart entry
// and the notification service on its session bus.
class DesktopServices final : public DesktopOperations {
public:
    // `bus` may be null; `autostart_entry` empty when the user has no configuration directory.
    DesktopServices(GDBusConnection* bus, std::filesystem::path autostart_entry, std::string executable);

    void features(std::function<void(DesktopFeatures)> done) override;
    Result<void> set_launch_on_startup(bool enabled) override;
    void notify(const std::string& summary, const std::string& body) override;

private:
    Notifier notifier_;
    std::filesystem::path autostart_entry_;
    std::string executable_;
};

}  // namespace pellora::shell
