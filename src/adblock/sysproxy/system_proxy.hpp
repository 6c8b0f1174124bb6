#pragma once

#include "adblock/system_commands.hpp"
#include "errors/app_error.hpp"

#include <cstdint>
#include <string>

namespace pellora::adblock::sysproxy {

// Points the desktop's proxy settings at the local proxy and back. Only the desktop setting is
// changed: the process environment is never touched, since setenv races every getenv of a
// threaded process and nothing of ours reads the proxy variables.
class SystemProxy {
public:
    SystemProxy(std::string host, std::uint16_t port, SystemCommands commands);
    ~SystemProxy();
    SystemProxy(const SystemProxy&) = delete;
    SystemProxy& operator=(const SystemProxy&) = delete;

    void enable();
    // Retried a few times; stays enabled (a later stop, the destructor or the guardian repairs it)
    // when the setting could not be put back, and says so.
    Result<void> disable();
    bool enabled() const { return enabled_; }

private:
    bool gsettings_set(const std::string& schema, const std::string& key, const std::string& value) const;

    std::string host_;
    std::uint16_t port_;
    SystemCommands commands_;
    bool enabled_ = false;
};

// "'none'" for org.gnome.system.proxy mode; the result is ignored, as every undo step's is.
void reset_desktop_proxy(const SystemCommands& commands);

}  // namespace pellora::adblock::sysproxy
