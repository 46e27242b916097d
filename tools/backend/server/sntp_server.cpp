/*
 * Answers SNTP requests on a bound UDP socket. readPending drains every pending datagram, counts
 * it, and unless the sntpDrop fault is set builds a reply from the system clock shifted by
 * sntpOffsetMs. The reply goes out at once, or after sntpDelayMs through a single-shot timer. The
 * fault settings are read again for each datagram, so a change applies from the next request on.
 */
#include "sntp_server.h"

#include "support/clock.h"
#include "wire/sntp.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QTimer>

#include <chrono>

namespace velmora::backend {
namespace {

// Size cap passed to receiveDatagram; a longer datagram is cut to this length.
constexpr qint64 kMaxDatagram = 1024;

} // namespace

SntpServer::SntpServer(Faults& faults, QObject* parent) : QObject(parent), _faults(faults)
{
    connect(&_socket, &QUdpSocket::readyRead, this, &SntpServer::readPending);
}

quint16 SntpServer::listenOn(const QHostAddress& host, quint16 port, QString* error)
{
    if (!_socket.bind(host, port)) {
        if (error)
            *error = _socket.errorString();
        return 0;
    }
    return _socket.localPort();
}

void SntpServer::readPending()
{
    while (_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = _socket.receiveDatagram(kMaxDatagram);
        // Counted before the drop and validity checks, so requests() includes dropped and invalid
        // datagrams.
        ++_requests;
        if (_faults.sntpDrop || !datagram.isValid())
            continue;
        const Duration offset = std::chrono::milliseconds(_faults.sntpOffsetMs);
        // The receive stamp is taken now, while the transmit stamp is taken when the reply is
        // built. A delayed reply therefore shows the delay between the two stamps.
        const DateTime receivedAt = Clock::system().now() + offset;
        const QByteArray request = datagram.data();
        const QHostAddress sender = datagram.senderAddress();
        const quint16 senderPort = quint16(datagram.senderPort());
        // Everything is captured by value because the lambda may run from the timer after this
        // loop iteration has ended.
        auto answer = [this, request, receivedAt, offset, sender, senderPort] {
            const auto reply = wire::buildSntpReply(request, receivedAt, Clock::system().now() + offset);
            if (reply) // anything but a client request goes unanswered
                _socket.writeDatagram(*reply, sender, senderPort);
        };
        if (_faults.sntpDelayMs > 0)
            QTimer::singleShot(_faults.sntpDelayMs, this, answer);
        else
            answer();
    }
}

} // namespace velmora::backend
