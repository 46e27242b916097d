/*
 * Asks one SNTP server for the time. It resolves the host, sends one request over a fresh UDP
 * socket, and takes the first reply that passes the wire checks. It then adds the measured offset
 * to the local clock. Resolution and reply share one time-out budget measured from the start, and
 * each failure surfaces as NtpError.
 */
#include "platform/sntp_client.h"

#include "support/deferred.h"
#include "support/clock.h"
#include "wire/sntp.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QUdpSocket>

namespace velmora {
namespace {

QCoro::Task<QHostAddress> resolve(const std::string& host, Clock& clock, Duration timeout)
{
    QHostAddress literal;
    // An IP literal skips the lookup and its wait.
    if (literal.setAddress(QString::fromStdString(host)))
        co_return literal;
    Deferred<QHostAddress> found;
    const int lookup = QHostInfo::lookupHost(QString::fromStdString(host), QCoreApplication::instance(),
                                             [found](const QHostInfo& info) {
                                                 const auto addresses = info.addresses();
                                                 found.resolve(addresses.isEmpty() ? QHostAddress() : addresses.first());
                                             });
    // Either the lookup's answer or the deadline ends the wait. A null address stands both for a
    // lookup with no addresses and for a time-out.
    TimerHandle deadline = clock.singleShot(timeout, [found] { found.resolve(QHostAddress()); });
    QHostAddress address = co_await found;
    if (address.isNull()) {
        // The lookup is aborted so one still pending does not answer later.
        QHostInfo::abortHostLookup(lookup);
        throw NtpError("the time server \"" + host + "\" could not be resolved");
    }
    co_return address;
}

} // namespace

SntpClient::SntpClient(std::optional<HostPort> server, Clock* clock, Duration timeout)
    : _server(std::move(server)), _clock(clock ? clock : &Clock::system()), _timeout(timeout)
{
}

SntpClient::~SntpClient() = default;

QCoro::Task<DateTime> SntpClient::now()
{
    if (!_server)
        throw NtpError("no time server is configured");
    const HostPort server = *_server;
    Clock& clock = *_clock;
    const DateTime started = clock.now();
    const QHostAddress address = co_await resolve(server.host, clock, _timeout);
    // What remains of the budget: a 5 s time-out with 1.2 s spent resolving leaves 3.8 s for the
    // reply.
    const Duration left = _timeout - (clock.now() - started);

    QUdpSocket socket;
    // Binds to the wildcard of the server address's family on a system-chosen port, so IPv4 and
    // IPv6 servers are both reachable.
    if (!socket.bind(address.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress::AnyIPv6
                                                                          : QHostAddress::AnyIPv4,
                     0)) {
        throw NtpError("no UDP socket: " + socket.errorString().toStdString());
    }

    const wire::SntpRequest request = wire::buildSntpRequest(clock.now());

    struct Wait {
        Deferred<wire::SntpSample> done;
    } wait;
    auto onReady = [&socket, &request, &clock, &wait, address, server] {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket.receiveDatagram();
            // The arrival time is read right after each datagram is received, so queued datagrams
            // each get their own time.
            const DateTime arrival = clock.now();
            if (datagram.senderPort() != server.port || !datagram.senderAddress().isEqual(address))
                continue; // not from our server
            auto sample = wire::checkSntpReply(datagram.data(), request, arrival);
            if (sample) {
                wait.done.resolve(*sample);
                return;
            }
            const auto& error = sample.error();
            // An origin mismatch keeps waiting, so a stray datagram cannot end the query; any
            // other refusal ends it at once.
            if (error.kind == wire::SntpErrorKind::originMismatch)
                continue; // a late reply to an earlier request, or forged
            std::string text = "the time server's reply was refused: " + error.message;
            if (error.kind == wire::SntpErrorKind::kissOfDeath)
                text = "the time server refused to serve (" + error.kissCode + ")";
            wait.done.reject(std::make_exception_ptr(NtpError(text)));
            return;
        }
    };
    QObject::connect(&socket, &QUdpSocket::readyRead, &socket, onReady);
    TimerHandle deadline = clock.singleShot(left, [&wait, &server] {
        wait.done.reject(std::make_exception_ptr(
            NtpError("no reply from the time server " + server.toString() + " in time")));
    });

    if (socket.writeDatagram(request.packet, address, server.port) != request.packet.size())
        throw NtpError("the time request could not be sent: " + socket.errorString().toStdString());

    const wire::SntpSample sample = co_await wait.done;
    deadline.reset();
    // The offset is applied to a fresh clock reading, so the result is current at return, not at
    // the reply's arrival.
    co_return (clock.now() + sample.offset).toUtc();
}

} // namespace velmora
