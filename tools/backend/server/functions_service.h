#pragma once

// The two callable functions, getSignedSongUrl and getSignedAnnouncementUrl, under
// /<project>/us-central1/. Each needs the caller's ID token, looks the item up in the
// Firestore emulator, and answers a signed media address of this server.

#include "auth_service.h"
#include "faults.h"
#include "http_server.h"
#include "media_service.h"

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QString>

namespace velmora::backend {

class FunctionsService {
public:
    FunctionsService(QString projectId, QString firestoreHostPort, AuthService& auth, MediaService& media,
                     Faults& faults);

    bool handle(const HttpRequest& request, HttpResponder& responder);
    int calls() const { return _calls; }

private:
    enum class Lookup { found, missing, failed };
    QCoro::Task<void> call(HttpRequest request, HttpResponder responder);
    QCoro::Task<Lookup> documentExists(QString documentPath);

    QString _projectId;
    QString _firestore;
    AuthService& _auth;
    MediaService& _media;
    Faults& _faults;
    QNetworkAccessManager _network;
    int _calls = 0;
};

} // namespace velmora::backend
