#include "shell/main_thread.hpp"

#include <glib.h>

namespace pellora::shell {

void post_to_main(std::function<void()> work) {
    auto* queued = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        queued, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace pellora::shell
