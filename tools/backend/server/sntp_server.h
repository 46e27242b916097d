#pragma once

// An SNTP responder (RFC 4330 server mode) whose clock can be set off by a fault
// offset, delayed, or made to drop requests.

#include "faults.h"

#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>

namespace velmora::backend {

class SntpServer : public QObject {
    Q_OBJECT
public:
    SntpServer(Faults& faults, QObject* parent = nullptr);

    quint16 listenOn(const QHostAddress& host, quint16 port, QString* error);
    int requests() const { return _requests; }

private:
    void readPending();

    Faults& _faults;
    QUdpSocket _socket;
    int _requests = 0;
};

} // namespace velmora::backend
