#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

// Desktop notifications through the notification service on the user's session bus
// (org.freedesktop.Notifications). Main thread only.
namespace pellora::shell {

inline constexpr std::size_t notification_summary_limit = 200;
inline constexpr std::size_t notification_body_limit = 1000;

class Notifier {
public:
    // `bus` may be null (no session bus): nothing is available then.
    explicit Notifier(GDBusConnection* bus);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Asks the service for its information and capabilities; `done` gets whether one answered, on the
    // main thread.
    void probe(std::function<void(bool)> done);

    // Each notification replaces the previous one, so a burst of state changes leaves one on screen.
    void show(const std::string& summary, const std::string& body);

    struct State;  // shared with the calls still in flight

private:
    static void ask_capabilities(const std::shared_ptr<State>& state, std::function<void(bool)> done);

    std::shared_ptr<State> state_;
};

}  // namespace pellora::shell
