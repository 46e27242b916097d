// A Qt generic plug-in for tests that drive a velmora_client process through its widgets.
// Qt loads it into the process when the environment asks for it:
//   QT_PLUGIN_PATH=<the folder holding generic/>  QT_QPA_GENERIC_PLUGINS=velmora_widget_driver
//   VELMORA_WIDGET_DRIVER=<absolute path of a local socket to listen on>
// It is built with the tests only and never installed; the application knows nothing of it.
//
// Requests and replies are JSON objects, one a line:
//   {"op": "find", "name": N}      -> {"found", "visible", "enabled", "text", "enabledChanges"}
//   {"op": "click", "name": N}     -> {"done": true} (a left click in the widget's middle)
//   {"op": "type", "name": N, "text": T} -> {"done": true} (focus, select all, key clicks)
// "enabledChanges" counts the widget's enabled/disabled changes since it was first asked
// about, so a test can tell that a busy period has come and gone.
// A request the driver cannot serve gets {"error": text}.

#include <QAbstractButton>
#include <QApplication>
#include <QGenericPlugin>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTest>

#include <memory>

namespace {

// The widget named `name`: a visible one before a hidden one.
QWidget* findWidget(const QString& name)
{
    QWidget* hidden = nullptr;
    for (QWidget* widget : QApplication::allWidgets()) {
        if (widget->objectName() != name)
            continue;
        if (widget->isVisible())
            return widget;
        hidden = widget;
    }
    return hidden;
}

QString textOf(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget))
        return edit->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    return {};
}

class Driver final : public QObject {
public:
    explicit Driver(const QString& socketPath)
    {
        _server.setSocketOptions(QLocalServer::UserAccessOption);
        QLocalServer::removeServer(socketPath);
        if (!_server.listen(socketPath))
            qWarning("velmora_widget_driver: cannot listen on %s", qPrintable(socketPath));
        connect(&_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* socket = _server.nextPendingConnection()) {
                connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serve(socket); });
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::EnabledChange)
            ++_enabledChanges[watched];
        return false;
    }

private:
    void serve(QLocalSocket* socket)
    {
        while (socket->canReadLine()) {
            const QByteArray line = socket->readLine();
            QJsonParseError error{};
            const QJsonDocument document = QJsonDocument::fromJson(line, &error);
            const QJsonObject reply = document.isObject() ? answer(document.object())
                                                          : QJsonObject{{"error", "not a JSON object"}};
            socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
            socket->flush();
        }
    }

    QJsonObject answer(const QJsonObject& request)
    {
        const QString op = request.value("op").toString();
        const QString name = request.value("name").toString();
        QWidget* widget = findWidget(name);
        if (op == "find") {
            if (!widget)
                return {{"found", false}};
            if (!_enabledChanges.contains(widget)) {
                _enabledChanges.insert(widget, 0);
                widget->installEventFilter(this);
                connect(widget, &QObject::destroyed, this, [this, widget] { _enabledChanges.remove(widget); });
            }
            return {{"found", true},
                    {"visible", widget->isVisible()},
                    {"enabled", widget->isEnabled()},
                    {"text", textOf(widget)},
                    {"enabledChanges", _enabledChanges.value(widget)}};
        }
        if (!widget || !widget->isVisible() || !widget->isEnabled())
            return {{"error", "no visible, enabled widget named " + name}};
        if (op == "click") {
            QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
            return {{"done", true}};
        }
        if (op == "type") {
            widget->setFocus(Qt::OtherFocusReason);
            QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(widget, Qt::Key_Delete);
            QTest::keyClicks(widget, request.value("text").toString());
            return {{"done", true}};
        }
        return {{"error", "unknown op " + op}};
    }

    QLocalServer _server;
    QHash<QObject*, int> _enabledChanges;
};

class WidgetDriverPlugin final : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "widget_driver.json")

public:
    QObject* create(const QString& key, const QString&) override
    {
        const QString path = qEnvironmentVariable("VELMORA_WIDGET_DRIVER");
        if (key.compare(QLatin1String("velmora_widget_driver"), Qt::CaseInsensitive) != 0 || path.isEmpty())
            return nullptr;
        return new Driver(path);
    }
};

} // namespace

#include "widget_driver_plugin.moc"
