// velmora-backend: the local stand-in for the Firebase services besides Firestore
// (realtime database, anonymous authentication, the two callable functions, signed
// media, SNTP), for tests and the demo. Serves 127.0.0.1 only.
//
//   VELMORA_BACKEND_ADMIN_TOKEN=TOKEN velmora-backend --host 127.0.0.1
//       --database-port N --http-port N --sntp-port N --firestore HOST:PORT
//       --project demo-velmora [--ready-file FILE]
//
// The admin token comes in the environment, which only the process's owner can read
// (a command line is visible to every local user); it is removed from the environment
// once read.
//
// Port 0 picks a free port. Once every server listens, FILE is written (atomically) as
// {"database":"127.0.0.1:P","http":"127.0.0.1:P","sntp":"127.0.0.1:P","pid":N}.
// SIGTERM and SIGINT end it cleanly. Bad arguments: a message on stderr, exit code 2.

#include "admin_service.h"
#include "auth_service.h"
#include "faults.h"
#include "functions_service.h"
#include "http_server.h"
#include "media_service.h"
#include "realtime_server.h"
#include "sntp_server.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <unistd.h>

namespace velmora::backend {
namespace {

// The settings run needs after parsing. host starts as the IPv4 loopback and each port as 0, which
// makes its listener pick any free port; firestore stays empty until parseArguments copies the
// required --firestore value.
struct Options {
    QHostAddress host{QHostAddress::LocalHost};
    quint16 databasePort = 0;
    quint16 httpPort = 0;
    quint16 sntpPort = 0;
    QString firestore;
    QString project = QStringLiteral("demo-velmora");
    QByteArray adminToken;
    QString readyFile;
};

// Printed to stderr after the error text whenever parseArguments fails, just before run returns
// exit code 2.
const char* kUsage =
    "usage: VELMORA_BACKEND_ADMIN_TOKEN=TOKEN velmora-backend --host 127.0.0.1 --database-port N\n"
    "                       --http-port N --sntp-port N --firestore HOST:PORT --project ID [--ready-file FILE]\n";

constexpr const char* kAdminTokenVariable = "VELMORA_BACKEND_ADMIN_TOKEN";

// "localhost" is compared as text because QHostAddress parses only literal addresses; any other
// text must parse as a loopback address, so an unparsable host is refused.
bool isLoopbackHost(const QString& host)
{
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

// Text that toUInt rejects, or a number above 65535 such as "70000", gives none; "0" passes here,
// and callers decide whether 0 is allowed.
std::optional<quint16> parsePort(const QString& text)
{
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port > 65535)
        return std::nullopt;
    return quint16(port);
}

// The options, or an error text.
std::variant<Options, QString> parseArguments(const QStringList& args, const QByteArray& adminToken)
{
    Options options;
    std::map<QString, QString> values;
    static const QStringList names = {"--host",       "--database-port", "--http-port",   "--sntp-port",
                                      "--firestore",  "--project",       "--ready-file"};
    // Accepts both "--name=value" and "--name value". With "=", everything before the first "=" is
    // the name, checked against names afterwards: "--http-port=8080" gives name "--http-port" and
    // value "8080". A word that is not a known name is reported as unknown, and a known name given
    // last reports that it needs a value. A repeated name keeps its last value, since values holds
    // one entry per name.
    for (qsizetype i = 1; i < args.size(); ++i) {
        QString name = args[i];
        QString value;
        const qsizetype eq = name.indexOf(u'=');
        if (name.startsWith(QLatin1String("--")) && eq > 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
        } else if (names.contains(name)) {
            if (i + 1 >= args.size())
                return QStringLiteral("%1 needs a value").arg(name);
            value = args[++i];
        }
        if (!names.contains(name))
            return QStringLiteral("unknown argument: %1").arg(name);
        values[name] = value;
    }
    // The only option whose absence is an error; every other one keeps its default from Options.
    for (const char* required : {"--firestore"})
        if (!values.count(QString::fromLatin1(required)))
            return QStringLiteral("%1 is required").arg(QLatin1String(required));

    if (values.count("--host")) {
        const QString host = values["--host"];
        if (!isLoopbackHost(host))
            return QStringLiteral("--host must be a loopback address (127.0.0.1), not %1").arg(host);
        // "localhost" maps to the IPv4 loopback constant rather than being parsed.
        options.host = host == QLatin1String("localhost") ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(host);
    }
    // Each port option is optional: an absent one stays 0, meaning any free port. A present one is
    // written through the pointer paired with its name.
    for (const auto& [name, target] : {std::pair{"--database-port", &options.databasePort},
                                       std::pair{"--http-port", &options.httpPort},
                                       std::pair{"--sntp-port", &options.sntpPort}}) {
        if (!values.count(name))
            continue;
        const auto port = parsePort(values[name]);
        if (!port)
            return QStringLiteral("%1 must be a port number from 0 to 65535").arg(QLatin1String(name));
        *target = *port;
    }
    options.firestore = values["--firestore"];
    // Splits at the last colon so that an IPv6 host may hold colons: "::1:8080" gives host "::1"
    // and port 8080. A missing or leading colon (":8080") is refused. Port 0 is also refused here,
    // unlike for the listening ports.
    const qsizetype colon = options.firestore.lastIndexOf(u':');
    const auto firestorePort = colon > 0 ? parsePort(options.firestore.mid(colon + 1)) : std::nullopt;
    if (colon <= 0 || !firestorePort || *firestorePort == 0 || !isLoopbackHost(options.firestore.left(colon)))
        return QStringLiteral("--firestore must be HOST:PORT on the loopback interface, not %1").arg(options.firestore);
    if (values.count("--project"))
        options.project = values["--project"];
    // The default "demo-velmora" passes isValidId; a given project id must pass it too.
    if (!isValidId(options.project))
        return QStringLiteral("--project must be a project id");
    options.adminToken = adminToken;
    // An empty token covers both an unset and an empty environment variable.
    if (options.adminToken.isEmpty() || options.adminToken.contains(' '))
        return QStringLiteral("%1 must hold a non-empty token without spaces").arg(QLatin1String(kAdminTokenVariable));
    if (values.count("--ready-file"))
        options.readyFile = values["--ready-file"];
    return options;
}

// A self-pipe: onSignal writes a byte to the write end, and a QSocketNotifier on the read end
// turns that byte into a quit inside the event loop. A signal handler may call only
// async-signal-safe functions such as write.
int signalPipe[2] = {-1, -1};

// The result of write is ignored: if the pipe were full, a quit would already be pending.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

bool writeReadyFile(const QString& path, const Json& content, QString* error)
{
    // QSaveFile writes to a temporary file and renames it over the path on commit. A reader
    // polling for FILE therefore sees either no file or the whole JSON line, and a failed write
    // leaves any earlier file untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    file.write(QByteArray::fromStdString(content.dump()) + '\n');
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

// Steps in order: read the token, parse arguments, set up signal handling, build the services,
// start listening, write the ready file, then run the event loop. Exit code 2 means bad arguments,
// 1 means a start-up failure.
int run(int argc, char** argv)
{
    const QByteArray adminToken = qgetenv(kAdminTokenVariable);
    qunsetenv(kAdminTokenVariable);
    QCoreApplication app(argc, argv);
    const auto parsed = parseArguments(app.arguments(), adminToken);
    if (const QString* error = std::get_if<QString>(&parsed)) {
        std::fprintf(stderr, "velmora-backend: %s\n%s", qPrintable(*error), kUsage);
        return 2;
    }
    const Options& options = std::get<Options>(parsed);

    // The pipe is created before the handlers are installed, so onSignal never writes to
    // descriptor -1.
    if (::pipe(signalPipe) != 0) {
        std::perror("velmora-backend: pipe");
        return 1;
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // With SIGPIPE ignored, writing to a socket whose peer has closed returns an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    // The services hold references to faults, auth and one another, so each is built after what it
    // uses. Locals are destroyed in reverse order, so http and admin go before the services they
    // refer to.
    Faults faults;
    AuthService auth(options.project.toStdString(), faults);
    MediaService media;
    FunctionsService functions(options.project, options.firestore, auth, media, faults);
    RealtimeServer realtime(auth, faults);
    SntpServer sntp(faults);
    AdminService admin(options.adminToken, {faults, auth, media, functions, realtime, sntp});
    HttpServer http([&](const HttpRequest& request, HttpResponder responder) {
        // Each handle returns false for paths it does not serve, and the first that returns true
        // has answered; this order decides which service gets a path two of them could claim. An
        // unclaimed request gets a 404 built by googleError.
        if (media.handle(request, responder) || auth.handle(request, responder)
            || functions.handle(request, responder) || admin.handle(request, responder))
            return;
        responder.sendJson(404, googleError(404, "Not found", "NOT_FOUND"));
    }, [&faults] { return faults.requestReadTimeoutMs; });

    QString error;
    // Each listener starts only if the previous one bound a port. The first failure leaves its
    // text in error, and sntpPort ends up 0.
    const quint16 databasePort = realtime.listenOn(options.host, options.databasePort, &error);
    const quint16 httpPort = databasePort ? http.listenOn(options.host, options.httpPort, &error) : 0;
    const quint16 sntpPort = httpPort ? sntp.listenOn(options.host, options.sntpPort, &error) : 0;
    if (!sntpPort) {
        std::fprintf(stderr, "velmora-backend: cannot listen: %s\n", qPrintable(error));
        return 1;
    }
    const QString host = options.host.toString();
    const auto address = [&](quint16 port) { return (host + u':' + QString::number(port)).toStdString(); };
    // Uses the HTTP port actually bound, which is known only after listenOn when port 0 was asked
    // for.
    media.setBaseUrl(QStringLiteral("http://") + host + u':' + QString::number(httpPort));

    const Json ready = {{"database", address(databasePort)},
                        {"http", address(httpPort)},
                        {"sntp", address(sntpPort)},
                        {"pid", QCoreApplication::applicationPid()}};
    // The ready file is written only after every server listens, so its existence tells a waiting
    // test that all ports accept connections.
    if (!options.readyFile.isEmpty() && !writeReadyFile(options.readyFile, ready, &error)) {
        std::fprintf(stderr, "velmora-backend: cannot write %s: %s\n", qPrintable(options.readyFile), qPrintable(error));
        return 1;
    }
    // The same JSON is also logged to stderr, whether or not a ready file was asked for.
    std::fprintf(stderr, "velmora-backend: ready %s\n", ready.dump().c_str());
    return app.exec();
}

} // namespace
} // namespace velmora::backend

int main(int argc, char** argv) { return velmora::backend::run(argc, argv); }
