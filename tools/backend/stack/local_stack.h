#pragma once

// The local backend on 127.0.0.1: the Cloud Firestore emulator and velmora-backend, on
// ports chosen at run time, with the deployment settings file that points clients at them.
//
// The calls block, running a nested event loop while they wait: LocalStack is for tests
// and tools, never for the app. A failure throws StackError with the server's log tail.

#include "fixture.h"
#include "http_call.h"
#include "support/json.h"

#include <QString>

#include <chrono>
#include <memory>
#include <string>

namespace velmora::stack {

class ChildProcess;

// "127.0.0.1:PORT" of each server; empty while it is not running.
struct Endpoints {
    QString firestore;
    QString database; // realtime-database WebSocket
    QString http;     // auth REST, callable functions, media, /admin/
    QString sntp;
};

// Defaults configured by the build (tools/backend/stack/CMakeLists.txt).
QString defaultBackendProgram(); // $VELMORA_BACKEND, else the built velmora-backend
QString defaultFirestoreJar();
QString defaultRulesFile();      // tools/backend/firestore.rules
QString defaultSeedDirectory();  // tools/backend/seed
QString defaultMediaCacheDirectory();
QString defaultJavaArchive();    // the emulator's class-data archive in the build folder
QString sourceDirectory();       // the repository the launcher was built from

class LocalStack {
public:
    static constexpr const char* projectId = "demo-velmora";
    // Rules that let anyone read and write every document (for setFirestoreRules).
    static constexpr const char* openFirestoreRules = "rules_version = '2';\n"
                                                      "service cloud.firestore {\n"
                                                      "  match /databases/{database}/documents {\n"
                                                      "    match /{document=**} { allow read, write: if true; }\n"
                                                      "  }\n"
                                                      "}\n";

    struct Options {
        QString backendProgram = defaultBackendProgram();
        QString javaProgram = QStringLiteral("java");
        QString firestoreJar = defaultFirestoreJar();
        QString rulesFile = defaultRulesFile();
        QString mediaCacheDirectory = defaultMediaCacheDirectory();
        // A class-data-sharing archive of the emulator's start-up (java_archive.h), used
        // when the file is there; java starts plainly when it refuses it. Empty: none.
        QString javaArchive = defaultJavaArchive();
        // Logs and the backend's ready file; a temporary folder, removed with the stack,
        // when empty.
        QString workDirectory;
        // Written by start(); <workDirectory>/deployment.json when empty.
        QString deploymentFile;
        // false: the servers die with this process; true: they outlive it (command line).
        bool detached = false;
        std::chrono::milliseconds startTimeout = std::chrono::seconds(30);
        std::chrono::milliseconds stopGrace = std::chrono::seconds(3);
    };

    LocalStack();
    explicit LocalStack(Options options);
    // A stack started earlier (by `velmora-stack start`), known by its deployment file and
    // the servers' PIDs (0 when unknown): seed, wipe, admin calls and stop work on it.
    static std::unique_ptr<LocalStack> attach(const QString& deploymentFile, qint64 firestorePid,
                                              qint64 backendPid);
    ~LocalStack(); // stops what this object started or attached to
    LocalStack(const LocalStack&) = delete;
    LocalStack& operator=(const LocalStack&) = delete;

    // Starts both servers, waits until both answer and writes the deployment file.
    void start();
    // Ends both servers by PID (SIGTERM, then SIGKILL after the grace period).
    void stop();
    bool running() const;
    // Lets go of the servers without ending them, so that destroying this object leaves
    // them running: for a detached stack or one attached to (the command line).
    void leaveRunning();

    // Removes every Firestore document and every realtime value (and the backend's
    // run-time state: faults, media registrations, token lifetime, as it defines reset);
    // rules replaced by setFirestoreRules() give way to the rules file again.
    void wipe();
    // Loads documents (through the Firestore REST API as the owner, bypassing the rules),
    // realtime values and media (generated into the media cache when missing).
    void seed(const Fixture& fixture);
    void seed(const Json& fixture);
    void seedFile(const QString& path);
    void seedDefault(); // tools/backend/seed/
    // Deletes one document (as the owner); a missing one is no error.
    void deleteDocument(const std::string& path);

    // Replaces the Firestore emulator's rules at run time, until wipe() or a restart of the
    // emulator brings back the rules file.
    void setFirestoreRules(const QString& rules);

    // Stops the Firestore emulator and starts it again on the same port: clients see the
    // server go away and come back. With `keepData`, the emulator's documents are exported
    // just before it stops (what its --export-on-exit is meant to do, which fails on a
    // signal) and the next startFirestore() seeds them back (--seed_from_export);
    // otherwise the documents are gone.
    void stopFirestore(bool keepData = false);
    // Returns once the new emulator answers "Ok" on its port (its documents seeded back):
    // ready for calls, not yet listened to by the clients, which come back on their own
    // back-off. A write made before a client's listeners are answered again can be lost to
    // them: the emulator has been seen to answer a listener added at that moment with the
    // seeded documents and then never tell it of the write. Wait for the listeners (their
    // targets in step again) before writing what they are to see.
    void startFirestore();
    bool firestoreRunning() const;

    // A request to velmora-backend's /admin/ API with the admin token: `path` is what
    // follows "/admin/", query included ("rtdb?path=/presence/b1"). Returns the reply's
    // JSON (null for an empty body); StackError for a status outside 2xx.
    Json admin(const QByteArray& method, const QString& path, const Json& body = nullptr) const;
    Json readRealtime(const QString& path) const;
    void writeRealtime(const QString& path, const Json& value) const;

    const Endpoints& endpoints() const { return endpoints_; }
    const QString& adminToken() const { return adminToken_; }
    const QString& deploymentFile() const { return deploymentFile_; }
    Json deployment() const; // the contents of the deployment file
    qint64 firestorePid() const;
    qint64 backendPid() const;
    const QString& workDirectory() const { return workDirectory_; }
    const Options& options() const { return options_; }
    // Base URLs for hand-made requests.
    QString firestoreUrl() const { return QStringLiteral("http://") + endpoints_.firestore; }
    QString httpUrl() const { return QStringLiteral("http://") + endpoints_.http; }

private:
    struct Servers;

    void launchFirestore(int port);
    bool awaitFirestore(std::chrono::steady_clock::time_point deadline); // false: port taken
    void launchBackend();
    void awaitBackend(std::chrono::steady_clock::time_point deadline);
    void writeDeploymentFile() const;
    HttpReply firestoreCall(const QByteArray& method, const QString& path, const Json& body = nullptr) const;
    QString logTail(const QString& file, qint64 from = 0) const;

    Options options_;
    QString workDirectory_;
    QString deploymentFile_;
    QString adminToken_;
    Endpoints endpoints_;
    int firestorePort_ = 0;
    QString firestoreSeed_; // the export the next launch seeds from, empty for none
    int exports_ = 0;
    bool rulesReplaced_ = false;
    qint64 firestoreLogOffset_ = 0;
    std::unique_ptr<Servers> servers_;
};

// The Java command line of the Firestore emulator on `port`, after the JVM's own options.
QStringList firestoreEmulatorArguments(const LocalStack::Options& options, int port);

} // namespace velmora::stack
