#pragma once

namespace pellora::shell {

// What the page's custom title bar may do to its own window. Main thread only.
class WindowOperations {
public:
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void unmaximize() = 0;
    virtual void close() = 0;
    // Hidden, the window is brought back by the tray's "Show Window".
    virtual void hide() = 0;
    virtual bool is_maximized() const = 0;
    // Starts an interactive move from the primary-button press that is still held, if any.
    virtual void start_dragging() = 0;

protected:
    ~WindowOperations() = default;
};

}  // namespace pellora::shell
