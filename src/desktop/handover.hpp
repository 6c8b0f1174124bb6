#pragma once

#include <sys/types.h>

#include <boost/system/result.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One running instance per desktop user. It listens on a socket in the user's own runtime directory;
// a later launch (a `pellora:` link opened by the desktop) hands its links over there instead of
// starting a second instance. Another account can neither take the name nor reach the socket, and
// both ends still check who is on the other side with SO_PEERCRED.
namespace pellora::desktop {

inline constexpr std::string_view instance_socket_name = "org.pellora.client.instance";

// `<runtime_dir>/org.pellora.client.instance` when `runtime_dir` is a directory owned by `uid` that
// nobody else may enter (mode 0700 or stricter, not a symlink); nullopt otherwise.
std::optional<std::string> private_instance_socket(const std::string& runtime_dir, uid_t uid);

// The arguments that are `pellora:` links, in order.
std::vector<std::string> deep_link_arguments(const std::vector<std::string>& arguments);

enum class HandoverOutcome {
    Delivered,   // the running instance took the links
    NoInstance,  // nobody listens
    Refused,     // the listener is not root, or it turned us away
};

// Sends one delivery (possibly empty) to the instance listening on `socket_path` and waits for its
// acknowledgement. The listener must run as `instance_uid` or as root.
HandoverOutcome hand_over(const std::vector<std::string>& urls, const std::string& socket_path, uid_t instance_uid);

struct InstanceSocketError {
    bool in_use;  // another process listens already
    std::string text;
};

class HandoverReceiver {
public:
    using Delivery = std::function<void(std::vector<std::string> urls)>;

    // Claims the socket at `socket_path`; a socket file nobody listens on any more is replaced.
    // Deliveries are taken from root and from `desktop_uid` only.
    static boost::system::result<HandoverReceiver, InstanceSocketError> bind(uid_t desktop_uid,
                                                                             const std::string& socket_path);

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
