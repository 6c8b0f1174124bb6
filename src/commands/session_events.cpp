#include "commands/session_events.hpp"

#include <exception>

namespace pellora::commands {

void emit_force_logout(EventSink& events) {
    try {
        events.emit("force-logout", nullptr);
    } catch (const std::exception&) {
        // A lost event never fails the command that sent it.
    }
}

}  // namespace pellora::commands
