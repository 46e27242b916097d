/*
 * Reads the JSON deployment file into DeploymentSettings, checking each key's kind as it goes and
 * throwing DeploymentError, naming the file and dotted key, at the first problem. loadFile() reads
 * the bytes and hands them to parse(), which takes every value through optionalText, requiredText
 * or optionalAddress, the last using HostPort::parse. checkEmulators() then enforces the loopback
 * and authentication rules on the emulator addresses. Only loadFile() sets sourceFile and logs the
 * emulator warning, so text given straight to parse() does neither.
 */
#include "platform/deployment.h"

#include "support/json.h"
#include "support/logging.h"
#include "support/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QUrl>
#include <QUrlQuery>

#include <cstdlib>

namespace velmora {
namespace {

// Example: ("d.json", "backend.apiKey", "missing") gives deployment settings d.json, key
// "backend.apiKey": missing; an empty key leaves out the key part.
std::string describeError(const std::string& file, const std::string& key, const std::string& problem)
{
    std::string text = "deployment settings " + file;
    if (!key.empty())
        text += ", key \"" + key + "\"";
    return text + ": " + problem;
}

// The text under `key` of `map`; empty when absent. `dotted` names it in errors.
std::string optionalText(const Json& map, const char* key, const std::string& dotted, const std::string& origin)
{
    const auto it = map.find(key);
    // A JSON null counts as absent, so "authDomain": null yields an empty text rather than an
    // error.
    if (it == map.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw DeploymentError(origin, dotted, "expected a text, found " + json::kindName(*it));
    return it->get<std::string>();
}

std::string requiredText(const Json& map, const char* key, const std::string& dotted, const std::string& origin)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        throw DeploymentError(origin, dotted, "missing");
    std::string value = optionalText(map, key, dotted, origin);
    // The trim only tests for blank text: "  x " is returned with its spaces, while "   " is
    // refused as empty.
    if (text::trim(value).empty())
        throw DeploymentError(origin, dotted, "empty");
    return value;
}

std::optional<HostPort> optionalAddress(const Json& map, const char* key, const std::string& dotted,
                                        const std::string& origin, std::uint16_t defaultPort)
{
    const std::string value = optionalText(map, key, dotted, origin);
    // Only a text of length zero is absent; " " goes on to HostPort::parse, trims to an empty host
    // and is refused.
    if (value.empty())
        return std::nullopt;
    auto parsed = HostPort::parse(value, defaultPort);
    if (!parsed)
        throw DeploymentError(origin, dotted, "not an address of the form host:port");
    return parsed;
}

// "localhost" or a loopback address literal: a host that only this machine answers.
bool isLoopback(const std::string& host)
{
    const QString name = QString::fromStdString(host);
    // The comparison ignores case, so "LOCALHOST" also counts.
    if (name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(name);
    return !address.isNull() && address.isLoopback();
}

// The emulator addresses' rules (see deployment.h).
void checkEmulators(const EmulatorEndpoints& emulators, bool remoteAllowed, const std::string& origin)
{
    // Each pair points at one member, so the loop checks all four addresses and names each by its
    // dotted key in the error.
    const std::pair<const char*, const std::optional<HostPort>*> services[] = {
        {"emulators.firestore", &emulators.firestore},
        {"emulators.database", &emulators.database},
        {"emulators.auth", &emulators.auth},
        {"emulators.functions", &emulators.functions},
    };
    for (const auto& [key, address] : services) {
        if (*address && !remoteAllowed && !isLoopback((*address)->host))
            throw DeploymentError(origin, key,
                                  "an emulator speaks without encryption and must be on this machine (localhost, "
                                  "127.0.0.1, ::1); \"insecureRemoteEmulators\": true allows another host");
    }
    if (emulators.any() && !emulators.auth)
        throw DeploymentError(origin, "emulators.auth",
                              "missing: production sign-in tokens would be sent without encryption to the emulated "
                              "services");
}

} // namespace

std::string EmulatorEndpoints::describe() const
{
    std::string text;
    const std::pair<const char*, const std::optional<HostPort>*> services[] = {
        {"firestore", &firestore}, {"database", &database}, {"auth", &auth}, {"functions", &functions}};
    for (const auto& [name, address] : services) {
        if (!*address)
            continue;
        if (!text.empty())
            text += ", ";
        text += std::string(name) + " " + (*address)->toString();
    }
    return text;
}

// The base is built first, while file and key are still whole; only then are they moved into the
// members.
DeploymentError::DeploymentError(std::string file, std::string key, const std::string& problem)
    : std::runtime_error(describeError(file, key, problem)), _file(std::move(file)), _key(std::move(key))
{
}

std::optional<HostPort> HostPort::parse(std::string_view input, std::uint16_t defaultPort)
{
    const std::string_view s = text::trim(input);
    std::string_view host;
    std::string_view port;
    // Bracketed form: "[::1]:9099" gives host ::1 and port 9099, "[::1]" keeps defaultPort, and
    // "[::1]x" or "[::1]:" is refused.
    if (s.starts_with('[')) {
        const auto close = s.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = s.substr(1, close - 1);
        const std::string_view rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return std::nullopt;
            port = rest.substr(1);
            if (port.empty())
                return std::nullopt;
        }
    } else {
        const auto colon = s.rfind(':');
        if (colon != std::string_view::npos) {
            // Example: "::1" has its first colon before its last and is refused; "db:9000" splits
            // into db and 9000.
            if (s.find(':') != colon)
                return std::nullopt; // a bare IPv6 literal needs brackets
            host = s.substr(0, colon);
            port = s.substr(colon + 1);
            if (port.empty())
                return std::nullopt;
        } else {
            host = s;
        }
    }
    // Characters that would make the host part of a path, query or user info are refused.
    if (host.empty() || host.find_first_of(" /\\?#@") != std::string_view::npos)
        return std::nullopt;
    HostPort result{std::string(host), defaultPort};
    if (!port.empty()) {
        // Digits only, so a sign or space is refused whatever parseInteger accepts; "0" and
        // "70000" fail the range check, and "08080" gives 8080.
        for (char c : port)
            if (c < '0' || c > '9')
                return std::nullopt;
        const auto number = text::parseInteger(port);
        if (!number || *number < 1 || *number > 65535)
            return std::nullopt;
        result.port = static_cast<std::uint16_t>(*number);
    }
    if (result.port == 0)
        return std::nullopt;
    return result;
}

std::string HostPort::toString() const
{
    // parse() leaves a colon in the host only from a bracketed literal, so brackets are restored
    // and the text parses back to the same HostPort.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string DeploymentSettings::defaultPath()
{
    // An empty variable counts as unset.
    if (const char* env = std::getenv(kEnvironmentVariable); env && *env)
        return env;
    // Without an application object the current directory stands in for the executable's.
    const QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    return QDir(dir).filePath(QStringLiteral("data/deployment.json")).toStdString();
}

DeploymentSettings DeploymentSettings::load()
{
    return loadFile(defaultPath());
}

DeploymentSettings DeploymentSettings::loadFile(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    // Tested apart from open() so that a missing file gets its own message.
    if (!file.exists())
        throw DeploymentError(path, {}, "no such file");
    if (!file.open(QIODevice::ReadOnly))
        throw DeploymentError(path, {}, "cannot be read: " + file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    DeploymentSettings settings = parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), path);
    // Set here because parse() knows the path only as origin for its messages.
    settings.sourceFile = path;
    if (settings.emulators.any())
        qCWarning(lcDeployment, "%s names emulators, spoken to without encryption: %s", path.c_str(),
                  settings.emulators.describe().c_str());
    return settings;
}

DeploymentSettings DeploymentSettings::parse(std::string_view textIn, const std::string& origin)
{
    Json root;
    try {
        // Parser failures become a DeploymentError carrying the parser's message, so callers catch
        // one exception type.
        root = Json::parse(textIn.begin(), textIn.end());
    } catch (const Json::parse_error& e) {
        throw DeploymentError(origin, {}, std::string("not valid JSON (") + e.what() + ")");
    }
    if (!root.is_object())
        throw DeploymentError(origin, {}, "expected a JSON object, found " + json::kindName(root));

    const auto backendIt = root.find("backend");
    // A null backend is reported as missing, like an absent key.
    if (backendIt == root.end() || backendIt->is_null())
        throw DeploymentError(origin, "backend", "missing");
    if (!backendIt->is_object())
        throw DeploymentError(origin, "backend", "expected a map, found " + json::kindName(*backendIt));
    const Json& b = *backendIt;

    DeploymentSettings s;
    s.backend.apiKey = requiredText(b, "apiKey", "backend.apiKey", origin);
    s.backend.appId = requiredText(b, "appId", "backend.appId", origin);
    s.backend.messagingSenderId = optionalText(b, "messagingSenderId", "backend.messagingSenderId", origin);
    s.backend.projectId = requiredText(b, "projectId", "backend.projectId", origin);
    s.backend.authDomain = optionalText(b, "authDomain", "backend.authDomain", origin);
    s.backend.databaseURL = requiredText(b, "databaseURL", "backend.databaseURL", origin);
    s.backend.storageBucket = optionalText(b, "storageBucket", "backend.storageBucket", origin);
    s.backend.measurementId = optionalText(b, "measurementId", "backend.measurementId", origin);

    const QUrl dbUrl(QString::fromStdString(s.backend.databaseURL), QUrl::StrictMode);
    if (!dbUrl.isValid() || dbUrl.host().isEmpty()
        || (dbUrl.scheme() != QLatin1String("https") && dbUrl.scheme() != QLatin1String("http")))
        throw DeploymentError(origin, "backend.databaseURL", "not an http(s) address with a host");

    // An ntpServer without a port is asked on 123.
    s.ntpServer = optionalAddress(root, "ntpServer", "ntpServer", origin, kDefaultNtpPort);

    const auto emulatorsIt = root.find("emulators");
    // A null emulators value counts as absent and leaves all four addresses unset.
    if (emulatorsIt != root.end() && !emulatorsIt->is_null()) {
        if (!emulatorsIt->is_object())
            throw DeploymentError(origin, "emulators", "expected a map, found " + json::kindName(*emulatorsIt));
        const Json& e = *emulatorsIt;
        // An emulator address must name its port: there is no usual one.
        s.emulators.firestore = optionalAddress(e, "firestore", "emulators.firestore", origin, 0);
        s.emulators.database = optionalAddress(e, "database", "emulators.database", origin, 0);
        s.emulators.auth = optionalAddress(e, "auth", "emulators.auth", origin, 0);
        s.emulators.functions = optionalAddress(e, "functions", "emulators.functions", origin, 0);
    }
    // The flag defaults to false and only a JSON boolean is taken, so the text "true" is refused.
    bool remoteAllowed = false;
    if (const auto it = root.find("insecureRemoteEmulators"); it != root.end() && !it->is_null()) {
        if (!it->is_boolean())
            throw DeploymentError(origin, "insecureRemoteEmulators", "expected a flag, found " + json::kindName(*it));
        remoteAllowed = it->get<bool>();
    }
    // Runs even without an emulators key; with no address set it passes.
    checkEmulators(s.emulators, remoteAllowed, origin);
    return s;
}

std::string DeploymentSettings::databaseNamespace() const
{
    const QUrl url(QString::fromStdString(backend.databaseURL));
    const QUrlQuery query(url);
    if (query.hasQueryItem(QStringLiteral("ns")))
        return query.queryItemValue(QStringLiteral("ns")).toStdString();
    const QString host = url.host();
    return host.section(QLatin1Char('.'), 0, 0).toStdString();
}

} // namespace velmora
