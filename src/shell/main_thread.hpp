#pragma once

#include <functional>

namespace pellora::shell {

// Queues `work` on the GTK main loop (the default main context). Safe from any thread; always
// queued, never run inline, so work posted from one thread runs in the order it was posted.
void post_to_main(std::function<void()> work);

}  // namespace pellora::shell
