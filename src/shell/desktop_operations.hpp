#pragma once

#include "errors/app_error.hpp"

#include <functional>
#include <string>

namespace pellora::shell {

// What the desktop offers the page: the notification service and the autostart entry.
struct DesktopFeatures {
    bool notifications = false;
    bool launch_on_startup = false;
};

// The page's requests to the user's desktop. Main thread only.
class DesktopOperations {
public:
    // `done` runs on the main thread, perhaps later (the session bus is asked).
    virtual void features(std::function<void(DesktopFeatures)> done) = 0;
    virtual Result<void> set_launch_on_startup(bool enabled) = 0;
    virtual void notify(const std::string& summary, const std::string& body) = 0;

protected:
    ~DesktopOperations() = default;
};

}  // namespace pellora::shell
