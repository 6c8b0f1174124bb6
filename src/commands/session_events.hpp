#pragma once

#include "commands/events.hpp"

namespace pellora::commands {

// "force-logout" with a null payload: the tokens could not be refreshed. A failing sink is ignored.
void emit_force_logout(EventSink& events);

}  // namespace pellora::commands
