/*
 * Runs the test side of the widget driver. environment() adds the variables that make Qt load the
 * driver plug-in into a started process and tell it which socket to listen on. connectTo() keeps
 * trying to connect until that process listens, and find, click and type then each send one JSON
 * line through request() and read one JSON line back. Every request blocks the calling thread
 * until its reply comes, so requests follow a successful connectTo() and go one at a time over the
 * single socket.
 */
#include "widget_driver_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>

namespace velmora::testing {

WidgetDriver::WidgetDriver(QString socketPath)
    : _path(std::move(socketPath))
{
}

QProcessEnvironment WidgetDriver::environment(QProcessEnvironment base) const
{
    // The plug-in folder is fixed when the tests are built, so the driver is found without being
    // installed.
    base.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(VELMORA_WIDGET_DRIVER_PLUGIN_DIR));
    base.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("velmora_widget_driver"));
    base.insert(QStringLiteral("VELMORA_WIDGET_DRIVER"), _path);
    return base;
}

bool WidgetDriver::connectTo(const QProcess& process, std::chrono::milliseconds limit)
{
    // Each attempt waits up to one second for the connection. waitUntil then pauses and retries
    // until the process ends or `limit` passes.
    return waitUntil(
        [&] {
            _socket.connectToServer(_path);
            if (_socket.waitForConnected(1000))
                return true;
            // Drops the failed attempt so the next connectToServer starts from an unconnected
            // socket.
            _socket.abort();
            return false;
        },
        process, limit);
}

QJsonObject WidgetDriver::request(const QJsonObject& message)
{
    // Returns an error object rather than writing, so callers reading "done" or "found" just get
    // false.
    if (_socket.state() != QLocalSocket::ConnectedState)
        return {{"error", "not connected"}};
    _socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    _socket.flush();
    QElapsedTimer waited;
    waited.start();
    // Waits for a whole reply line for at most 30 seconds, in 100 ms steps, and stops early once
    // the driver side disconnects.
    while (!_socket.canReadLine() && waited.elapsed() < 30000 && _socket.state() == QLocalSocket::ConnectedState)
        _socket.waitForReadyRead(100);
    if (!_socket.canReadLine())
        return {{"error", "no answer"}};
    const QJsonDocument reply = QJsonDocument::fromJson(_socket.readLine());
    return reply.isObject() ? reply.object() : QJsonObject{{"error", "not a JSON object"}};
}

WidgetDriver::Widget WidgetDriver::find(const QString& name)
{
    const QJsonObject reply = request({{"op", "find"}, {"name", name}});
    Widget widget;
    widget.found = reply.value("found").toBool();
    widget.visible = reply.value("visible").toBool();
    widget.enabled = reply.value("enabled").toBool();
    widget.text = reply.value("text").toString();
    widget.enabledChanges = reply.value("enabledChanges").toInt();
    return widget;
}

bool WidgetDriver::click(const QString& name)
{
    return request({{"op", "click"}, {"name", name}}).value("done").toBool();
}

bool WidgetDriver::type(const QString& name, const QString& text)
{
    return request({{"op", "type"}, {"name", name}, {"text", text}}).value("done").toBool();
}

bool WidgetDriver::waitUntil(const std::function<bool()>& done, const QProcess& process,
                             std::chrono::milliseconds limit)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (done())
            return true;
        // The condition is checked once more before each give-up test, so a condition met as the
        // process ends still counts.
        if (process.state() == QProcess::NotRunning || waited.elapsed() > limit.count())
            return false;
        // Lets queued events, such as socket notifications, run during the pause.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(50);
    }
}

} // namespace velmora::testing
