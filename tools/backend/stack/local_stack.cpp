/*
 * Runs a local backend made of two child processes, the Firestore emulator under Java and the
 * velmora-backend program, and records their addresses in a deployment JSON file. start picks a
 * work folder, launches both, waits until each answers and then writes that file; attach rebuilds
 * an object from the file and the process IDs. The Servers struct holds the processes, while
 * endpoints_, adminToken_, firestorePort_ and rulesReplaced_ are set during launch and read by the
 * HTTP helpers. After start, seed, wipe, admin and the realtime calls reach the servers over HTTP,
 * and stopFirestore and startFirestore restart only the emulator, carrying its data through an
 * export.
 */
#include "local_stack.h"

#include "child_process.h"
#include "media_cache.h"
#include "stack_error.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>

#include <cstdlib>

namespace velmora::stack {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every server binds to and is reached on the loopback address.
const QString host = QStringLiteral("127.0.0.1");
// Resource name prefix for documents and REST paths, in the form
// projects/<id>/databases/(default).
const std::string databasePath = std::string("projects/") + LocalStack::projectId + "/databases/(default)";
// Firestore accepts at most 500 writes in one commit.
constexpr std::size_t commitChunk = 400;

QString address(int port)
{
    return host + ':' + QString::number(port);
}

// Listens on port 0 so the OS picks an unused port, then frees it when the probe goes out of
// scope. The port is only known to be free at that moment, which is why start retries when the
// emulator finds it taken.
int freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw StackError("no free TCP port on 127.0.0.1: " + probe.errorString().toStdString());
    return probe.serverPort();
}

QString randomToken()
{
    // 24 bytes fill exactly six quint32 words for generate(). Hex encoding turns them into a
    // 48-character token.
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + bytes.size()));
    return QString::fromLatin1(bytes.toHex());
}

void pause(std::chrono::milliseconds step)
{
    QThread::msleep(static_cast<unsigned long>(step.count()));
}

// An empty or whitespace-only body becomes null. Text that is not JSON comes back as a JSON string
// holding the raw body, so callers still see it.
Json parseBody(const QByteArray& body)
{
    if (body.trimmed().isEmpty())
        return nullptr;
    try {
        return Json::parse(body.toStdString());
    } catch (const Json::exception&) {
        return body.toStdString();
    }
}

// Used in error messages. Status 0 means no reply arrived, so the transport error is shown;
// otherwise the status and at most the first 600 bytes of the body.
std::string describe(const HttpReply& reply)
{
    if (reply.status == 0)
        return reply.error.toStdString();
    return "HTTP " + std::to_string(reply.status) + " " + reply.body.left(600).toStdString();
}

} // namespace

QString defaultBackendProgram()
{
    // An unset or empty VELMORA_BACKEND falls back to the program path fixed at build time.
    if (const char* path = std::getenv("VELMORA_BACKEND"); path && *path)
        return QString::fromLocal8Bit(path);
    return QStringLiteral(VELMORA_STACK_BACKEND_PROGRAM);
}

QString defaultFirestoreJar()
{
    return QStringLiteral(VELMORA_STACK_FIRESTORE_JAR);
}

QString defaultRulesFile()
{
    return sourceDirectory() + QStringLiteral("/tools/backend/firestore.rules");
}

QString defaultSeedDirectory()
{
    return sourceDirectory() + QStringLiteral("/tools/backend/seed");
}

QString defaultMediaCacheDirectory()
{
    return QStringLiteral(VELMORA_STACK_MEDIA_CACHE);
}

QString defaultJavaArchive()
{
    return QStringLiteral(VELMORA_STACK_JAVA_ARCHIVE);
}

// Shared by the stack's launches and by the archive training run, so both start the emulator the
// same way. The rules path is passed absolute, so it does not depend on the emulator's working
// directory.
QStringList firestoreEmulatorArguments(const LocalStack::Options& options, int port)
{
    return {"-Duser.language=en",
            "-cp",
            options.firestoreJar,
            "com.google.cloud.datastore.emulator.firestore.CloudFirestore",
            "--host=" + host,
            "--port=" + QString::number(port),
            QStringLiteral("--project_id=") + LocalStack::projectId,
            "--single_project_mode=true",
            "--rules=" + QFileInfo(options.rulesFile).absoluteFilePath()};
}

QString sourceDirectory()
{
    return QStringLiteral(VELMORA_STACK_SOURCE_DIR);
}

// A null process pointer means this object manages no such server. temporary is only set when
// start made its own folder.
struct LocalStack::Servers {
    std::unique_ptr<QTemporaryDir> temporary;
    std::unique_ptr<ChildProcess> firestore;
    std::unique_ptr<ChildProcess> backend;
};

LocalStack::LocalStack()
    : LocalStack(Options{})
{
}

LocalStack::LocalStack(Options options)
    : options_(std::move(options))
    , servers_(std::make_unique<Servers>())
{
}

// Reads the keys writeDeploymentFile writes under "emulators" and "stack". A PID above 0 is
// adopted so stop can end that process; 0 leaves the server unmanaged.
std::unique_ptr<LocalStack> LocalStack::attach(const QString& deploymentFile, qint64 firestorePid,
                                               qint64 backendPid)
{
    QFile file(deploymentFile);
    if (!file.open(QIODevice::ReadOnly))
        throw StackError("no stack deployment file " + deploymentFile.toStdString());
    Json settings;
    try {
        settings = Json::parse(file.readAll().toStdString());
    } catch (const Json::exception& error) {
        throw StackError(deploymentFile.toStdString() + " is not JSON: " + error.what());
    }
    auto stack = std::make_unique<LocalStack>();
    stack->deploymentFile_ = QFileInfo(deploymentFile).absoluteFilePath();
    stack->workDirectory_ = QFileInfo(deploymentFile).absolutePath();
    try {
        const Json& emulators = settings.at("emulators");
        const Json& own = settings.at("stack");
        stack->endpoints_.firestore = QString::fromStdString(emulators.at("firestore").get<std::string>());
        stack->endpoints_.database = QString::fromStdString(emulators.at("database").get<std::string>());
        stack->endpoints_.http = QString::fromStdString(own.at("admin").get<std::string>());
        stack->endpoints_.sntp = QString::fromStdString(own.at("sntp").get<std::string>());
        stack->adminToken_ = QString::fromStdString(own.at("adminToken").get<std::string>());
    } catch (const Json::exception& error) {
        throw StackError(deploymentFile.toStdString() + " is not a stack's deployment file: " + error.what());
    }
    stack->firestorePort_ = stack->endpoints_.firestore.section(':', -1).toInt();
    if (firestorePid > 0)
        stack->servers_->firestore = ChildProcess::adopt(firestorePid);
    if (backendPid > 0)
        stack->servers_->backend = ChildProcess::adopt(backendPid);
    stack->options_.detached = true;
    return stack;
}

// stop can throw, and an exception must not leave a destructor.
LocalStack::~LocalStack()
{
    try {
        stop();
    } catch (...) {
        // Nothing sensible is left to do in a destructor.
    }
}

void LocalStack::start()
{
    // Only true when both servers are alive; a stack with one dead server can be started again.
    if (running())
        throw StackError("the stack is already running");
    // One deadline covers the whole start: both waits and every retry attempt.
    const auto deadline = Clock::now() + options_.startTimeout;
    if (options_.workDirectory.isEmpty()) {
        // Kept in servers_, so the folder lasts as long as this object.
        servers_->temporary = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/velmora-stack-XXXXXX");
        if (!servers_->temporary->isValid())
            throw StackError("cannot create a temporary folder for the stack");
        workDirectory_ = servers_->temporary->path();
    } else {
        workDirectory_ = QDir(options_.workDirectory).absolutePath();
        if (!QDir().mkpath(workDirectory_))
            throw StackError("cannot create " + workDirectory_.toStdString());
    }
    deploymentFile_ = options_.deploymentFile.isEmpty() ? QDir(workDirectory_).filePath("deployment.json")
                                                        : QFileInfo(options_.deploymentFile).absoluteFilePath();
    // Checked before any process starts, so a missing input fails without anything to clean up.
    for (const QString& required : {options_.backendProgram, options_.firestoreJar, options_.rulesFile})
        if (!QFileInfo::exists(required))
            throw StackError("missing " + required.toStdString());
    adminToken_ = randomToken();

    try {
        // Java takes over a second to come up; the backend starts alongside it. A port
        // taken in the meantime makes the emulator exit: it then tries another, and the
        // backend, which was told the old address, is started again.
        int port = freePort();
        // Attempt 1 starts the emulator and the backend. If the emulator exits with a bind error,
        // the backend is stopped and reset because it was given the old address, and the next pass
        // starts both on a new port. The fifth failure throws with the emulator's log.
        for (int attempt = 1;; ++attempt) {
            launchFirestore(port);
            // After a failed attempt the reset below leaves this null, so the backend is started
            // again with the new address.
            if (!servers_->backend)
                launchBackend();
            if (awaitFirestore(deadline))
                break;
            if (attempt == 5)
                throw StackError("the Firestore emulator found no free port:\n" +
                                 logTail(workDirectory_ + "/firestore.log", firestoreLogOffset_).toStdString());
            servers_->backend->stop(options_.stopGrace);
            servers_->backend.reset();
            port = freePort();
        }
        awaitBackend(deadline);
        writeDeploymentFile();
    } catch (...) {
        // Ends whatever was started so far before the error propagates.
        stop();
        throw;
    }
}

void LocalStack::launchFirestore(int port)
{
    // The port and endpoint are recorded before the process starts, so firestoreUrl points at this
    // launch. rulesReplaced_ is cleared because a new emulator loads the rules file again.
    firestorePort_ = port;
    rulesReplaced_ = false;
    endpoints_.firestore = address(port);
    const QString log = QDir(workDirectory_).filePath("firestore.log");
    // The current log size marks where this launch's output begins, so logTail can show only what
    // follows it.
    firestoreLogOffset_ = QFileInfo(log).size();
    QStringList arguments;
    // -Xshare:auto: a start without the archive when java refuses it.
    if (!options_.javaArchive.isEmpty() && QFileInfo(options_.javaArchive).isFile())
        arguments << QStringLiteral("-XX:SharedArchiveFile=") + options_.javaArchive << QStringLiteral("-Xshare:auto");
    arguments << firestoreEmulatorArguments(options_, port);
    // Set by stopFirestore(true), so a relaunch starts with the exported data.
    if (!firestoreSeed_.isEmpty())
        arguments << "--seed_from_export=" + firestoreSeed_;
    servers_->firestore = ChildProcess::start(
        {.program = options_.javaProgram, .arguments = arguments, .logFile = log, .detached = options_.detached});
}

// Polls every 50 ms until the deadline. It returns false only when the process died with a bind
// error, so the caller can choose a port. Any other exit, and the deadline, throw with the log
// tail.
bool LocalStack::awaitFirestore(Clock::time_point deadline)
{
    const QString log = QDir(workDirectory_).filePath("firestore.log");
    while (Clock::now() < deadline) {
        if (!servers_->firestore->alive()) {
            const QString tail = logTail(log, firestoreLogOffset_);
            servers_->firestore.reset();
            if (tail.contains("BindException") || tail.contains("Address already in use"))
                return false;
            throw StackError("the Firestore emulator exited:\n" + tail.toStdString());
        }
        // A 1 s timeout per probe keeps a hung connection from eating the deadline.
        const HttpReply reply = httpCall("GET", QUrl(firestoreUrl() + '/'), {}, {}, 1s);
        // Our PID must still be alive: an "Ok" could come from someone else on the port.
        if (reply.status == 200 && reply.body.trimmed() == "Ok" && servers_->firestore->alive())
            return true;
        pause(50ms);
    }
    throw StackError("the Firestore emulator was not ready in time:\n" + logTail(log, firestoreLogOffset_).toStdString());
}

// Removes any old ready file so awaitBackend cannot read one from an earlier run. Port 0 lets the
// backend choose its own ports, which it reports in the ready file. The admin token goes in the
// environment, not the argument list.
void LocalStack::launchBackend()
{
    const QString ready = QDir(workDirectory_).filePath("backend.ready.json");
    QFile::remove(ready);
    servers_->backend = ChildProcess::start(
        {options_.backendProgram,
         {"--host", host, "--database-port", "0", "--http-port", "0", "--sntp-port", "0", "--firestore",
          endpoints_.firestore, "--project", projectId, "--ready-file", ready},
         QDir(workDirectory_).filePath("backend.log"),
         options_.detached,
         {{QStringLiteral("VELMORA_BACKEND_ADMIN_TOKEN"), adminToken_}}});
}

// Polls every 20 ms for the ready file. A file that opens but does not parse, or lacks a key,
// throws at once instead of being retried.
void LocalStack::awaitBackend(Clock::time_point deadline)
{
    const QString ready = QDir(workDirectory_).filePath("backend.ready.json");
    const QString log = QDir(workDirectory_).filePath("backend.log");
    while (Clock::now() < deadline) {
        if (!servers_->backend->alive())
            throw StackError("velmora-backend exited:\n" + logTail(log).toStdString());
        QFile file(ready);
        if (file.open(QIODevice::ReadOnly)) {
            try {
                const Json info = Json::parse(file.readAll().toStdString());
                endpoints_.database = QString::fromStdString(info.at("database").get<std::string>());
                endpoints_.http = QString::fromStdString(info.at("http").get<std::string>());
                endpoints_.sntp = QString::fromStdString(info.at("sntp").get<std::string>());
                return;
            } catch (const Json::exception& error) {
                throw StackError("velmora-backend wrote a ready file that cannot be read: " +
                                 std::string(error.what()));
            }
        }
        pause(20ms);
    }
    throw StackError("velmora-backend was not ready in time:\n" + logTail(log).toStdString());
}

// Holds the client configuration and the emulator endpoints; the "stack" section is what attach
// reads back.
void LocalStack::writeDeploymentFile() const
{
    const Json settings = {
        {"backend",
         {{"apiKey", "demo-api-key"},
          {"appId", "1:000000000000:web:0000000000000000"},
          {"messagingSenderId", "000000000000"},
          {"projectId", projectId},
          {"authDomain", std::string(projectId) + ".firebaseapp.com"},
          // The address a real project would have; clients take the namespace from it and
          // speak to emulators.database instead, as connectDatabaseEmulator does.
          {"databaseURL", std::string("https://") + projectId + ".firebaseio.com"},
          {"storageBucket", std::string(projectId) + ".appspot.com"},
          {"measurementId", ""}}},
        {"ntpServer", endpoints_.sntp.toStdString()},
        {"emulators",
         {{"firestore", endpoints_.firestore.toStdString()},
          {"database", endpoints_.database.toStdString()},
          {"auth", endpoints_.http.toStdString()},
          {"functions", endpoints_.http.toStdString()}}},
        {"stack",
         {{"admin", endpoints_.http.toStdString()},
          {"adminToken", adminToken_.toStdString()},
          {"sntp", endpoints_.sntp.toStdString()}}},
    };
    QDir().mkpath(QFileInfo(deploymentFile_).absolutePath());
    // QSaveFile writes beside the target and commit() replaces it in one step, so a reader sees
    // either the old file or the whole new one.
    QSaveFile file(deploymentFile_);
    const QByteArray text = QByteArray::fromStdString(settings.dump(2)) + '\n';
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw StackError("cannot write " + deploymentFile_.toStdString());
    // The file carries the admin token.
    QFile::setPermissions(deploymentFile_, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Ends the backend before Firestore. Clearing endpoints_ makes admin refuse further calls;
// firestorePort_ is kept.
void LocalStack::stop()
{
    if (servers_->backend) {
        servers_->backend->stop(options_.stopGrace);
        servers_->backend.reset();
    }
    if (servers_->firestore) {
        servers_->firestore->stop(options_.stopGrace);
        servers_->firestore.reset();
    }
    endpoints_ = {};
}

// Drops the process handles without calling stop on them, so a later stop or the destructor finds
// nothing to end. endpoints_ and the deployment file stay as they are.
void LocalStack::leaveRunning()
{
    servers_->backend.reset();
    servers_->firestore.reset();
}

bool LocalStack::running() const
{
    return servers_->backend && servers_->backend->alive() && servers_->firestore && servers_->firestore->alive();
}

// With keepData the emulator exports to a new folder and the metadata file becomes the seed of the
// next launch. Without it, the seed is cleared, so startFirestore comes up empty.
void LocalStack::stopFirestore(bool keepData)
{
    firestoreSeed_.clear();
    if (servers_->firestore && keepData) {
        // A new folder for each export: the emulator names its files by time.
        const QString folder = QDir(workDirectory_).filePath(QStringLiteral("firestore-export-%1").arg(++exports_));
        QDir(folder).removeRecursively();
        if (!QDir().mkpath(folder))
            throw StackError("cannot create " + folder.toStdString());
        const HttpReply reply = firestoreCall(
            "POST", QStringLiteral("/emulator/v1/projects/%1:export").arg(projectId),
            Json{{"database", std::string("projects/") + projectId + "/databases/(default)"},
                 {"export_directory", QDir(folder).absolutePath().toStdString()}});
        if (!reply.ok())
            throw StackError("exporting Firestore: " + describe(reply));
        // Subfolders are searched because the emulator places its files in a folder it names
        // itself.
        QDirIterator found(folder, {QStringLiteral("*.overall_export_metadata")}, QDir::Files,
                           QDirIterator::Subdirectories);
        if (!found.hasNext())
            throw StackError("the Firestore export wrote no metadata file in " + folder.toStdString());
        firestoreSeed_ = found.next();
    }
    if (servers_->firestore) {
        servers_->firestore->stop(options_.stopGrace);
        servers_->firestore.reset();
    }
}

// Relaunches on the same port because the backend and the deployment file hold that address. A
// bind failure is retried every 200 ms until the start timeout.
void LocalStack::startFirestore()
{
    if (firestoreRunning())
        return;
    // The port is only 0 before any start or attach.
    if (firestorePort_ == 0)
        throw StackError("the stack was never started");
    // The port may linger for a moment after the old server closed it.
    const auto deadline = Clock::now() + options_.startTimeout;
    for (;;) {
        launchFirestore(firestorePort_);
        if (awaitFirestore(deadline))
            return;
        if (Clock::now() >= deadline)
            throw StackError("port " + std::to_string(firestorePort_) + " stayed taken");
        pause(200ms);
    }
}

bool LocalStack::firestoreRunning() const
{
    return servers_->firestore && servers_->firestore->alive();
}

qint64 LocalStack::firestorePid() const
{
    return servers_->firestore ? servers_->firestore->pid() : 0;
}

qint64 LocalStack::backendPid() const
{
    return servers_->backend ? servers_->backend->pid() : 0;
}

Json LocalStack::deployment() const
{
    QFile file(deploymentFile_);
    if (!file.open(QIODevice::ReadOnly))
        throw StackError("cannot read " + deploymentFile_.toStdString());
    return Json::parse(file.readAll().toStdString());
}

// Every call sends the same owner bearer header. A null body sends no payload.
HttpReply LocalStack::firestoreCall(const QByteArray& method, const QString& path, const Json& body) const
{
    return httpCall(method, QUrl(firestoreUrl() + path),
                    body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump()),
                    {{"Authorization", "Bearer owner"}});
}

// PUT always sends a body, so writing null to a path sends the text "null". A non-2xx reply
// throws, naming the method and path, and a successful body is returned through parseBody.
Json LocalStack::admin(const QByteArray& method, const QString& path, const Json& body) const
{
    if (endpoints_.http.isEmpty())
        throw StackError("the stack is not running");
    const HttpReply reply =
        httpCall(method, QUrl(httpUrl() + QStringLiteral("/admin/") + path),
                 body.is_null() && method != "PUT" ? QByteArray() : QByteArray::fromStdString(body.dump()),
                 {{"Authorization", "Bearer " + adminToken_.toUtf8()}});
    if (!reply.ok())
        throw StackError(method.toStdString() + " /admin/" + path.toStdString() + ": " + describe(reply));
    return parseBody(reply.body);
}

Json LocalStack::readRealtime(const QString& path) const
{
    QUrlQuery query;
    // QUrlQuery encodes the path, so slashes and other characters survive as one query value.
    query.addQueryItem("path", path);
    return admin("GET", "rtdb?" + query.toString(QUrl::FullyEncoded));
}

void LocalStack::writeRealtime(const QString& path, const Json& value) const
{
    QUrlQuery query;
    query.addQueryItem("path", path);
    admin("PUT", "rtdb?" + query.toString(QUrl::FullyEncoded), value);
}

// Deletes every document, restores the rules file if setFirestoreRules replaced the rules, then
// asks the backend to reset through the admin API.
void LocalStack::wipe()
{
    const HttpReply reply =
        firestoreCall("DELETE", QStringLiteral("/emulator/v1/") + QString::fromStdString(databasePath) + "/documents");
    if (!reply.ok())
        throw StackError("wiping Firestore: " + describe(reply));
    if (rulesReplaced_) {
        QFile file(options_.rulesFile);
        if (!file.open(QIODevice::ReadOnly))
            throw StackError("cannot read " + options_.rulesFile.toStdString());
        setFirestoreRules(QString::fromUtf8(file.readAll()));
        rulesReplaced_ = false;
    }
    admin("POST", "reset", Json::object());
}

// Documents go in commits of up to 400 writes, e.g. 950 documents make commits of 400, 400 and
// 150. Each write replaces the whole document. Realtime values follow with one PUT each, and then
// the media.
void LocalStack::seed(const Fixture& fixture)
{
    for (std::size_t start = 0; start < fixture.documents.size(); start += commitChunk) {
        Json writes = Json::array();
        for (std::size_t i = start; i < std::min(fixture.documents.size(), start + commitChunk); ++i) {
            const auto& document = fixture.documents[i];
            writes.push_back({{"update",
                               {{"name", databasePath + "/documents/" + document.path},
                                {"fields", toFirestoreFields(document.data, databasePath)}}}});
        }
        const HttpReply reply = firestoreCall(
            "POST", QStringLiteral("/v1/") + QString::fromStdString(databasePath) + "/documents:commit",
            Json{{"writes", writes}});
        if (!reply.ok())
            throw StackError("seeding Firestore: " + describe(reply));
    }

    for (const auto& value : fixture.realtime)
        writeRealtime(QString::fromStdString(value.path), value.value);

    // Recipes are collected in fixture order for entries without a file. The loop below takes the
    // generated paths in the same order, so it needs ensure to return one file per recipe in the
    // order given.
    std::vector<Json> recipes;
    for (const auto& item : fixture.media)
        if (item.file.isEmpty())
            recipes.push_back(item.recipe);
    const std::vector<QString> generated = MediaCache(options_.mediaCacheDirectory).ensure(recipes);
    std::size_t next = 0;
    for (const auto& item : fixture.media) {
        const QString file = item.file.isEmpty() ? generated[next++] : item.file;
        if (!QFileInfo(file).isFile())
            throw StackError("media file " + file.toStdString() + " of " + item.kind + " " + item.id + " is missing");
        Json registration = {{"kind", item.kind}, {"id", item.id}};
        if (!item.userId.empty())
            registration["userId"] = item.userId;
        // The absolute path is sent because the backend resolves it on its own, not from the
        // fixture's folder.
        registration["file"] = QFileInfo(file).absoluteFilePath().toStdString();
        registration["contentType"] = item.contentType;
        admin("POST", "media", registration);
    }
}

void LocalStack::deleteDocument(const std::string& path)
{
    const HttpReply reply = firestoreCall(
        "DELETE", QStringLiteral("/v1/") + QString::fromStdString(databasePath + "/documents/" + path));
    if (!reply.ok())
        throw StackError("deleting " + path + ": " + describe(reply));
}

// rulesReplaced_ is set only after the emulator accepted the rules, so wipe restores the file's
// rules only when they were changed.
void LocalStack::setFirestoreRules(const QString& rules)
{
    const Json body = {
        {"rules", {{"files", Json::array({{{"name", "firestore.rules"}, {"content", rules.toStdString()}}})}}}};
    const HttpReply reply = firestoreCall(
        "PUT", QStringLiteral("/emulator/v1/projects/") + QString::fromLatin1(projectId) + ":securityRules", body);
    if (!reply.ok())
        throw StackError("setting the Firestore rules: " + describe(reply));
    rulesReplaced_ = true;
}

void LocalStack::seed(const Json& fixture)
{
    // Parsed with no base folder.
    seed(Fixture::fromJson(fixture));
}

void LocalStack::seedFile(const QString& path)
{
    seed(Fixture::fromFile(path));
}

void LocalStack::seedDefault()
{
    seed(Fixture::fromDirectory(defaultSeedDirectory()));
}

// Returns the last 4000 bytes, but never text before `from`. For example, with size 10000, from
// 100 starts at 6000 and from 9000 starts at 9000. A missing log gives a note instead of throwing,
// because this runs while an error is being built.
QString LocalStack::logTail(const QString& path, qint64 from) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("(no log at %1)").arg(path);
    const qint64 start = std::max(from, file.size() - 4000);
    file.seek(start);
    return QString::fromLocal8Bit(file.readAll()).trimmed() + QStringLiteral("\n(log: %1)").arg(path);
}

} // namespace velmora::stack
