#pragma once

#include "commands/command_registry.hpp"
#include "shell/desktop_operations.hpp"
#include "shell/window_operations.hpp"

#include <memory>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

// The page's requests into the core. A request arrives on the GTK main thread, runs on the
// runtime's workers through the command registry, and its answer is queued back onto the main
// thread, where the page's promise settles. Only a document of our own scheme is answered.
namespace pellora::shell {

class IpcBridge {
public:
    // Installs the bridge script and the "pellora" message handler into `view`'s content manager.
    // The registry and the window must outlive the bridge; the bridge must outlive nothing: replies
    // that arrive after it is gone are still answered (the page may already be gone too).
    // Without `desktop` the page is told that the desktop offers nothing.
    IpcBridge(WebKitWebView* view, const commands::CommandDispatcher& registry, WindowOperations& window,
              DesktopOperations* desktop = nullptr);
    ~IpcBridge();
    IpcBridge(const IpcBridge&) = delete;
    IpcBridge& operator=(const IpcBridge&) = delete;

    struct Handler;

private:
    std::unique_ptr<Handler> handler_;
};

// The text the page's promise settles with: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_text(const commands::CommandAnswer& answer);

}  // namespace pellora::shell
