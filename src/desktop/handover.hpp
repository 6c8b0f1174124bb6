#pragma once

#include <sys/types.h>

#include <boost/system/result.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One running instance per machine. It listens on an abstract local socket; a later launch (a
// `pellora:` link opened by the desktop) hands its links over there instead of asking polkit for a
// second root process. Both ends check who is on the other side with SO_PEERCRED.
namespace pellora::desktop {

inline constexpr std::string_view instance_socket_name = "org.pellora.client.instance";

// The arguments that are `pellora:` links, in order.
std::vector<std::string> deep_link_arguments(const std::vector<std::string>& arguments);

enum class HandoverOutcome {
    Delivered,   // the running instance took the links
    NoInstance,  // nobody listens
    Refused,     // the listener is not root, or it turned us away
};

// Sends one delivery (possibly empty) to the running instance and waits for its acknowledgement.
HandoverOutcome hand_over(const std::vector<std::string>& urls,
                          std::string_view socket_name = instance_socket_name);

struct InstanceSocketError {
    bool in_use;  // another process listens already
    std::string text;
};

class HandoverReceiver {
public:
    using Delivery = std::function<void(std::vector<std::string> urls)>;

    // Claims the instance socket. Deliveries are taken from root and from `desktop_uid` only.
    static boost::system::result<HandoverReceiver, InstanceSocketError> bind(
        uid_t desktop_uid, std::string_view socket_name = instance_socket_name);

    HandoverReceiver(HandoverReceiver&&) noexcept;
    HandoverReceiver& operator=(HandoverReceiver&&) noexcept;
    ~HandoverReceiver();  // stops and joins the listening thread

    // Starts the listening thread; `on_delivery` runs on it, one delivery at a time, so a window
    // shell posts the links to its own main loop from there. Call at most once.
    void start(Delivery on_delivery);

private:
    struct Listener;
    explicit HandoverReceiver(std::unique_ptr<Listener> listener);
    std::unique_ptr<Listener> listener_;
};

}  // namespace pellora::desktop
