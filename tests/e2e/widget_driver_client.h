#pragma once

// The test side of velmora_widget_driver (widget_driver/widget_driver_plugin.cpp): drives
// the widgets of a velmora_client process by object name over a local socket.

#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <functional>

namespace velmora::testing {

class WidgetDriver {
public:
    struct Widget {
        bool found = false;
        bool visible = false;
        bool enabled = false;
        QString text;
        int enabledChanges = 0;
    };

    // The driver listens on `socketPath` in the process started with environment(…).
    explicit WidgetDriver(QString socketPath);

    // `base` with what makes Qt load the driver into the process.
    QProcessEnvironment environment(QProcessEnvironment base) const;

    // Connects once the process listens; false when `process` ended first or `limit` (a
    // guard against hangs) passed.
    bool connectTo(const QProcess& process, std::chrono::milliseconds limit = std::chrono::minutes(2));

    Widget find(const QString& name);
    // Visible and found.
    bool shows(const QString& name) { const Widget w = find(name); return w.found && w.visible; }
    bool click(const QString& name);
    bool type(const QString& name, const QString& text);

    // Asks `done` every 50 ms until it holds; false when it still does not once `process`
    // has ended or `limit` (a guard against hangs, not a time being tested) has passed.
    static bool waitUntil(const std::function<bool()>& done, const QProcess& process,
                          std::chrono::milliseconds limit = std::chrono::minutes(1));

private:
    QJsonObject request(const QJsonObject& message);

    QString _path;
    QLocalSocket _socket;
};

} // namespace velmora::testing
