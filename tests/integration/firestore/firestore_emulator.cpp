/*
 * Starts a local Firestore emulator as a Java child process for integration tests and drives it
 * over its HTTP REST interface. The constructor writes the initial rules file, start() launches
 * the process on a free or preset port and polls it until it answers, and stop() (also run by the
 * destructor) shuts it down. Every other call goes through request(), which blocks on a local
 * event loop. restValue() turns JSON, including tagged binary values, into the typed value objects
 * that setDocument() sends.
 */
#include "firestore_emulator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QThread>
#include <QUrl>

#include <stdexcept>

namespace velmora::testing {

namespace {

// Jar that start() puts on the Java classpath.
const char* const emulatorJar =
    "/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud-firestore-emulator.jar";

// Binds port 0 so the OS assigns an unused localhost port, reads that port, and releases it when
// the server goes out of scope; throws if binding fails.
quint16 freePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free port");
    return server.serverPort();
}

QByteArray base64(const Json::binary_t& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())).toBase64();
}

// Reads count bytes starting at offset, most significant first; bytes 0x01 0x02 with count 2 give
// 258. The caller must keep offset+count within the buffer and count at most 8.
std::uint64_t bigEndian(const Json::binary_t& bytes, std::size_t offset, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
    return value;
}

} // namespace

// Writes openRules into the temporary directory so start() can pass the file with --rules.
FirestoreEmulator::FirestoreEmulator()
{
    QFile rules(_dir.filePath("firestore.rules"));
    rules.open(QIODevice::WriteOnly);
    rules.write(openRules);
}

FirestoreEmulator::~FirestoreEmulator()
{
    stop();
}

// Does nothing while a process exists, and keeps a nonzero _port set earlier. Output is merged and
// appended to emulator.log. Readiness means the root URL returns the body "Ok", polled every 50 ms
// for up to 30 s.
void FirestoreEmulator::start()
{
    if (_process)
        return;
    if (_port == 0)
        _port = freePort();
    _process = std::make_unique<QProcess>();
    _process->setProcessChannelMode(QProcess::MergedChannels);
    _process->setStandardOutputFile(_dir.filePath("emulator.log"), QIODevice::Append);
    _process->start("java", {"-Duser.language=en", "-cp", emulatorJar,
                             "com.google.cloud.datastore.emulator.firestore.CloudFirestore", "--host=127.0.0.1",
                             "--port=" + QString::number(_port), QStringLiteral("--project_id=") + projectId,
                             "--single_project_mode=true", "--rules=" + _dir.filePath("firestore.rules")});
    if (!_process->waitForStarted(10000))
        throw std::runtime_error("the Firestore emulator did not start");
    QNetworkAccessManager network;
    QElapsedTimer elapsed;
    elapsed.start();
    while (!elapsed.hasExpired(30000)) {
        // Checked first on each pass so a process that dies fails at once instead of waiting out
        // the full 30 s.
        if (_process->state() != QProcess::Running)
            throw std::runtime_error("the Firestore emulator exited (port taken?)");
        QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1/").arg(_port)));
        auto* reply = network.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // QNetworkAccessManager needs a running event loop, so this nested loop blocks until the
        // reply finishes.
        loop.exec();
        const auto body = reply->readAll().trimmed();
        reply->deleteLater();
        if (reply->error() == QNetworkReply::NoError && body == "Ok")
            return;
        QThread::msleep(50);
    }
    throw std::runtime_error("the Firestore emulator did not become ready");
}

// Tries a graceful terminate with a 15 s grace period, then kills. Resetting the pointer lets
// start() run again on the same _port.
void FirestoreEmulator::stop()
{
    if (!_process)
        return;
    _process->terminate();
    if (!_process->waitForFinished(15000)) {
        _process->kill();
        _process->waitForFinished(5000);
    }
    _process.reset();
}

// Synchronous call to the emulator. Any status outside 2xx throws with the method, path, status
// and body; a connection failure has no HTTP status, reads as 0 and so also throws. An empty body
// gives a null Json. Parsing is done without exceptions, so malformed JSON returns a discarded
// value.
Json FirestoreEmulator::request(const QByteArray& method, const QString& path, const QByteArray& body)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1%2").arg(_port).arg(path)));
    request.setRawHeader("Authorization", "Bearer owner");
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    auto* reply = network.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const auto answer = reply->readAll();
    const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    if (status < 200 || status >= 300)
        throw std::runtime_error(QString("%1 %2 failed (%3): %4")
                                     .arg(QString::fromLatin1(method), path)
                                     .arg(status)
                                     .arg(QString::fromUtf8(answer))
                                     .toStdString());
    return answer.trimmed().isEmpty() ? Json() : Json::parse(answer.toStdString(), nullptr, false);
}

// Integers become decimal strings, and arrays and objects recurse. Binary values are dispatched on
// their subtype as a DocumentKind. Any other type, or a binary value with an unknown subtype,
// reaches the throw at the end.
Json FirestoreEmulator::restValue(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return {{"nullValue", nullptr}};
    case Json::value_t::boolean:
        return {{"booleanValue", value.get<bool>()}};
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return {{"integerValue", std::to_string(value.get<std::int64_t>())}};
    case Json::value_t::number_float:
        return {{"doubleValue", value.get<double>()}};
    case Json::value_t::string:
        return {{"stringValue", value.get<std::string>()}};
    case Json::value_t::array: {
        Json values = Json::array();
        for (const auto& element : value)
            values.push_back(restValue(element));
        return {{"arrayValue", {{"values", values}}}};
    }
    case Json::value_t::object: {
        Json fields = Json::object();
        for (const auto& [key, element] : value.items())
            fields[key] = restValue(element);
        return {{"mapValue", {{"fields", fields}}}};
    }
    case Json::value_t::binary: {
        const auto& bytes = value.get_binary();
        switch (static_cast<DocumentKind>(bytes.subtype())) {
        case DocumentKind::bytes:
            return {{"bytesValue", base64(bytes).toStdString()}};
        // Layout is 8 bytes of seconds then 4 bytes of nanoseconds, formatted in UTC with nine
        // fraction digits; seconds 0 and nanos 5 give 1970-01-01T00:00:00.000000005Z.
        case DocumentKind::timestamp: {
            const auto seconds = static_cast<std::int64_t>(bigEndian(bytes, 0, 8));
            const auto nanos = static_cast<std::int32_t>(bigEndian(bytes, 8, 4));
            char text[64];
            std::time_t t = seconds;
            std::tm tm{};
            gmtime_r(&t, &tm);
            std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
            return {{"timestampValue", text}};
        }
        case DocumentKind::reference:
            // The bytes are used verbatim as the reference path.
            return {{"referenceValue", std::string(bytes.begin(), bytes.end())}};
        case DocumentKind::geoPoint: {
            // Two 8-byte big-endian IEEE doubles, latitude then longitude, reinterpreted bit for
            // bit.
            const auto lat = std::bit_cast<double>(bigEndian(bytes, 0, 8));
            const auto lng = std::bit_cast<double>(bigEndian(bytes, 8, 8));
            return {{"geoPointValue", {{"latitude", lat}, {"longitude", lng}}}};
        }
        }
        break;
    }
    default:
        break;
    }
    throw std::runtime_error("no REST value for " + value.dump());
}

// Each top-level key of data becomes a document field. The path is relative to the default
// database's documents root, for example rooms/r1.
void FirestoreEmulator::setDocument(const std::string& path, const Json& data)
{
    Json fields = Json::object();
    for (const auto& [key, element] : data.items())
        fields[key] = restValue(element);
    const Json body = {{"fields", fields}};
    request("PATCH",
            QString("/v1/projects/%1/databases/(default)/documents/%2").arg(projectId, QString::fromStdString(path)),
            QByteArray::fromStdString(body.dump()));
}

void FirestoreEmulator::deleteDocument(const std::string& path)
{
    request("DELETE",
            QString("/v1/projects/%1/databases/(default)/documents/%2").arg(projectId, QString::fromStdString(path)));
}

void FirestoreEmulator::wipe()
{
    // The emulator-only endpoint that clears every document in the project.
    request("DELETE", QString("/emulator/v1/projects/%1/databases/(default)/documents").arg(projectId));
}

// Replaces the rules in the running emulator with a single file named firestore.rules. The rules
// file on disk, which start() passes at launch, is left unchanged.
void FirestoreEmulator::setRules(const std::string& rules)
{
    const Json body = {{"rules", {{"files", Json::array({{{"name", "firestore.rules"}, {"content", rules}}})}}}};
    request("PUT", QString("/emulator/v1/projects/%1:securityRules").arg(projectId),
            QByteArray::fromStdString(body.dump()));
}

} // namespace velmora::testing
