#pragma once

#include "commands/events.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

// Core events on their way into the web views. Commands emit from runtime workers; the event is
// serialised there and delivered on the GTK main thread.
namespace pellora::shell {

class WindowEvents : public commands::EventSink, public std::enable_shared_from_this<WindowEvents> {
public:
    static std::shared_ptr<WindowEvents> create() { return std::shared_ptr<WindowEvents>(new WindowEvents); }

    // Any thread.
    void emit(std::string_view event, nlohmann::json payload) override;

    // Main thread only. A view must be removed before it is destroyed.
    void add_view(WebKitWebView* view);
    void remove_view(WebKitWebView* view);

private:
    WindowEvents() = default;
    void deliver(const std::string& event, const std::string& payload) const;

    std::vector<WebKitWebView*> views_;
};

// Hands `payload_json` to the page's listeners as an argument of a fixed function: the text is
// data for JSON.parse, never part of a script's source.
void deliver_event(WebKitWebView* view, const std::string& event, const std::string& payload_json);

}  // namespace pellora::shell
