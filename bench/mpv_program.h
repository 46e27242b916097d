/*
 * Starts an idle mpv process that listens on a JSON IPC socket in a temporary folder, then talks
 * to it over that socket. The constructor launches the process, retries the connection until the
 * socket answers, and from then on gathers each event name that arrives into a list. `send` writes
 * one compact JSON command per line. Callers clear the gathered events, send a command, then wait
 * for the event they expect, so an event left from an earlier command cannot end the wait.
 * Destruction sends quit and waits up to three seconds for the process to end.
 */
#pragma once

// The mpv command-line player, idle, driven through its JSON IPC socket: what the
// benchmarks compare our player with. It uses the null audio output and the exact-seek
// settings of our libmpv player.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace velmora::bench {

// Runs the event loop until `condition` holds; throws after `limitMs`.
template <typename Condition>
void spinUntil(Condition condition, int limitMs = 10000)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.hasExpired(limitMs))
            throw std::runtime_error("timed out");
        // The readyRead handler runs inside this call, so events are gathered while the loop
        // spins; each pass blocks for at most 5 ms waiting for work.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
}

class MpvProgram {
public:
    MpvProgram()
    {
        const QString socketPath = _dir.filePath("mpv.sock");
        _process.start("mpv", {"--idle=yes", "--no-config", "--ao=null", "--vid=no", "--no-terminal", "--ytdl=no",
                               "--hr-seek=yes", "--hr-seek-demuxer-offset=0.5", "--input-ipc-server=" + socketPath});
        if (!_process.waitForStarted())
            throw std::runtime_error("mpv is not installed");
        // The socket exists only some time after the process starts, so the connection is retried
        // every 50 ms until spinUntil's 10-second limit.
        spinUntil([&] {
            _socket.connectToServer(socketPath);
            return _socket.waitForConnected(50);
        });
        QObject::connect(&_socket, &QLocalSocket::readyRead, [this] {
            while (_socket.canReadLine()) {
                // Command replies carry no "event" field and yield an empty string, which is
                // dropped.
                const auto event = QJsonDocument::fromJson(_socket.readLine()).object().value("event").toString();
                if (!event.isEmpty())
                    _events.push_back(event);
            }
        });
    }
    ~MpvProgram()
    {
        send({"quit"});
        _process.waitForFinished(3000);
    }
    MpvProgram(const MpvProgram&) = delete;
    MpvProgram& operator=(const MpvProgram&) = delete;

    void send(const QJsonArray& command)
    {
        _socket.write(QJsonDocument(QJsonObject{{"command", command}}).toJson(QJsonDocument::Compact) + "\n");
        _socket.flush();
    }
    void clearEvents() { _events.clear(); }
    void waitFor(const QString& event)
    {
        spinUntil([&] { return std::find(_events.begin(), _events.end(), event) != _events.end(); });
    }

private:
    // Declared first, so it is destroyed last, after the process and socket that use the socket
    // file inside it.
    QTemporaryDir _dir;
    QProcess _process;
    QLocalSocket _socket;
    std::vector<QString> _events;
};

} // namespace velmora::bench
