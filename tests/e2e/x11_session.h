#pragma once

// A private X server (Xvfb) for tests and benchmarks that run real windows, and the
// window tools they use on it: lookup by title (xwininfo), screenshots (ImageMagick's
// import) and a close request as a window manager sends it (our close_window helper).

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <optional>

namespace velmora::testing {

struct WindowInfo {
    QString id; // 0x… as xwininfo prints it
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
};

class X11Session {
public:
    // Starts Xvfb with a 2560x1600 screen at `dpi`; throws std::runtime_error when it
    // cannot.
    explicit X11Session(int dpi = 96);
    ~X11Session();

    QString display() const { return _display; }
    // The environment of a program on this display: DISPLAY set, the xcb platform.
    QProcessEnvironment environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;

    // The top-level window titled `title`, if there is one.
    std::optional<WindowInfo> findWindow(const QString& title) const;
    // Waits (up to `limit`, a guard against hangs) until a window titled `title` is
    // viewable, or until `process` has ended.
    std::optional<WindowInfo> waitForViewableWindow(const QString& title, QProcess& process,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(90)) const;
    // Writes a PNG of the window; false when it could not.
    bool screenshot(const QString& windowId, const QString& pngPath) const;
    // Asks the window to close (WM_DELETE_WINDOW).
    bool requestClose(const QString& windowId) const;

private:
    QString run(const QString& program, const QStringList& arguments, int* exitCode = nullptr) const;

    QProcess _server;
    QString _display;
};

} // namespace velmora::testing
