#pragma once

// The Cloud Firestore emulator of the Google Cloud CLI, run for a test on a free port of
// 127.0.0.1, with REST helpers to seed, wipe and change the rules. Documents are written
// with `Authorization: Bearer owner`, which bypasses the rules.

#include "support/json.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace velmora::testing {

class FirestoreEmulator {
public:
    static constexpr const char* projectId = "demo-velmora";
    static constexpr const char* openRules =
        "rules_version = '2';\n"
        "service cloud.firestore {\n"
        "  match /databases/{database}/documents {\n"
        "    match /{document=**} { allow read, write: if true; }\n"
        "  }\n"
        "}\n";

    FirestoreEmulator();
    ~FirestoreEmulator();

    // Starts the emulator (on the same port as before, after a stop) and waits until it
    // answers. Throws when it does not come up.
    void start();
    // Stops it (SIGTERM to the Java process) and waits for the process to end.
    void stop();

    quint16 port() const { return _port; }
    std::string host() const { return "127.0.0.1:" + std::to_string(_port); }

    // PATCH without an update mask: replaces the whole document. `data` is a plain Json
    // map; the binary document kinds are written as their REST values.
    void setDocument(const std::string& path, const Json& data);
    void deleteDocument(const std::string& path);
    // Deletes every document (the rules stay).
    void wipe();
    // Replaces the rules at run time.
    void setRules(const std::string& rules);

    // The REST value of a Json value.
    static Json restValue(const Json& value);

private:
    Json request(const QByteArray& method, const QString& path, const QByteArray& body = {});

    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
    quint16 _port = 0;
};

} // namespace velmora::testing
