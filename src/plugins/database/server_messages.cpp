/*
 * Checks one parsed server message and turns it into a ServerMessage: readServerMessage checks the
 * outer map with its "t" and "d", then hands "c" payloads to readControl and "d" payloads to
 * readData; any other type comes back as an ignored message. The small text and path readers build
 * each error from the key and the kind actually found. followableHost decides on its own whether a
 * host named by the server may be used instead of the configured one, using productionDomain and
 * isDnsName.
 */
#include "plugins/database/server_messages.h"

#include "platform/deployment.h"

#include <QString>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velmora::database {
namespace {

using wire::Path;

// The largest session id taken from a handshake (it goes back in the next address).
constexpr std::size_t kMaxSessionIdBytes = 256;
// The largest server time taken from a handshake: the year 9999 in milliseconds.
constexpr double kMaxServerMilliseconds = 253402300799999.0;

wire::WireError malformed(std::string what)
{
    return wire::WireError{std::move(what)};
}

// The text under `key` of `map`: none when absent or null, an error for another type.
wire::Result<std::optional<std::string>> optionalText(const Json& map, const char* key)
{
    const auto it = map.find(key);
    // Absent and null are treated alike, so null in an optional field passes as "none".
    if (it == map.end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return malformed(std::string("\"") + key + "\" is no text but " + json::kindName(*it));
    return std::optional<std::string>(it->get<std::string>());
}

wire::Result<std::string> requiredText(const Json& map, const char* key)
{
    // A wrong type keeps the reader's error; only a truly absent or null value becomes "missing".
    auto text = optionalText(map, key);
    if (!text)
        return text.error();
    if (!*text)
        return malformed(std::string("\"") + key + "\" is missing");
    return std::move(**text);
}

wire::Result<Path> requiredPath(const Json& map, const char* key)
{
    auto text = requiredText(map, key);
    if (!text)
        return text.error();
    auto path = wire::parsePath(*text);
    if (!path)
        return malformed(std::string("\"") + key + "\" is no valid path: " + path.error().message);
    return std::move(*path);
}

wire::Result<ServerMessage> readControl(const Json& control)
{
    if (!control.is_object())
        return malformed("the control message is no map but " + json::kindName(control));
    auto kind = requiredText(control, "t");
    if (!kind)
        return kind.error();
    const auto found = control.find("d");
    // A missing "d" becomes a null Json; only the kinds that need a payload check its type, so a
    // ping accepts anything or nothing.
    const Json payload = found == control.end() ? Json() : *found;
    ServerMessage message;
    if (*kind == "h") {
        if (!payload.is_object())
            return malformed("the handshake is no map but " + json::kindName(payload));
        message.kind = ServerMessage::Kind::handshake;
        if (const auto ts = payload.find("ts"); ts != payload.end() && !ts->is_null()) {
            // A non-number gets -1 only so that value is defined; the check below rejects it
            // anyway.
            const double value = ts->is_number() ? ts->get<double>() : -1.0;
            // Rejects NaN, infinities, negatives and values past the limit; an accepted fraction
            // is truncated, e.g. 1700000000000.9 becomes 1700000000000.
            if (!ts->is_number() || !std::isfinite(value) || value < 0 || value > kMaxServerMilliseconds)
                return malformed("the handshake's \"ts\" is no time in milliseconds");
            message.serverMilliseconds = static_cast<std::int64_t>(value);
        }
        auto host = optionalText(payload, "h");
        auto session = optionalText(payload, "s");
        if (!host)
            return host.error();
        if (!session)
            return session.error();
        // An absent host or session becomes an empty string, so a caller cannot tell absent from
        // empty.
        message.host = host->value_or(std::string());
        message.session = session->value_or(std::string());
        if (message.session.size() > kMaxSessionIdBytes)
            return malformed("the handshake's session id is longer than " + std::to_string(kMaxSessionIdBytes) + " bytes");
    } else if (*kind == "r") {
        // A reset must name a non-empty host; null, numbers and "" are all refused.
        if (!payload.is_string() || payload.get<std::string>().empty())
            return malformed("the reset names no host");
        message.kind = ServerMessage::Kind::reset;
        message.text = payload.get<std::string>();
    } else if (*kind == "s") {
        if (!payload.is_null() && !payload.is_string())
            return malformed("the shutdown's reason is no text but " + json::kindName(payload));
        message.kind = ServerMessage::Kind::shutdown;
        // A null or empty reason gets the default text, so message.text is never empty for a
        // shutdown.
        message.text = payload.is_string() && !payload.get<std::string>().empty() ? payload.get<std::string>()
                                                                                   : "the server shut the connection";
    } else if (*kind == "p") {
        // Any other control kind falls through with kind left ignored and still succeeds.
        message.kind = ServerMessage::Kind::ping;
    }
    return message;
}

wire::Result<ServerMessage> readData(const Json& data)
{
    if (!data.is_object())
        return malformed("the data message is no map but " + json::kindName(data));
    ServerMessage message;
    // A present, non-null "r" makes the message a reply, checked before "a", so a map with both is
    // read as a reply.
    if (const auto r = data.find("r"); r != data.end() && !r->is_null()) {
        // Floats and unsigned values above INT64_MAX are refused so the get<std::int64_t> below
        // cannot wrap: 9223372036854775808 fails, while a negative integer passes.
        if (!r->is_number_integer() || (r->is_number_unsigned() && r->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
            return malformed("the reply's request number is no integer");
        const auto b = data.find("b");
        if (b == data.end() || !b->is_object())
            return malformed("the reply's body is no map");
        auto status = requiredText(*b, "s");
        if (!status)
            return status.error();
        message.kind = ServerMessage::Kind::reply;
        message.number = r->get<std::int64_t>();
        message.status = std::move(*status);
        // Without "d" the payload stays null.
        if (const auto d = b->find("d"); d != b->end())
            message.payload = *d;
        return message;
    }
    auto action = requiredText(data, "a");
    if (!action)
        return action.error();
    const auto b = data.find("b");
    const bool known = *action == "d" || *action == "m" || *action == "c" || *action == "ac";
    // Unknown actions return an ignored message before their body is looked at, so their body may
    // be anything.
    if (!known)
        return message; // ignored
    // "ac" needs no body or path.
    if (*action == "ac") {
        message.kind = ServerMessage::Kind::authRevoked;
        return message;
    }
    if (b == data.end() || !b->is_object())
        return malformed("the body of action \"" + *action + "\" is no map");
    auto path = requiredPath(*b, "p");
    if (!path)
        return path.error();
    message.path = std::move(*path);
    if (*action == "c") {
        message.kind = ServerMessage::Kind::listenRevoked;
        return message;
    }
    message.kind = *action == "d" ? ServerMessage::Kind::set : ServerMessage::Kind::merge;
    if (const auto d = b->find("d"); d != b->end())
        message.payload = *d;
    // Only a merge requires a map; a set accepts any JSON, null included.
    if (message.kind == ServerMessage::Kind::merge && !message.payload.is_object())
        return malformed("the merge's data is no map but " + json::kindName(message.payload));
    return message;
}

} // namespace

wire::Result<ServerMessage> readServerMessage(const Json& message)
{
    if (!message.is_object())
        return malformed("the message is no map but " + json::kindName(message));
    auto type = requiredText(message, "t");
    if (!type)
        return type.error();
    const auto d = message.find("d");
    // "d" is required even for types that are then ignored.
    if (d == message.end())
        return malformed("the message has no \"d\"");
    if (*type == "c")
        return readControl(*d);
    if (*type == "d")
        return readData(*d);
    return ServerMessage{};
}

std::string replyText(const Json& data)
{
    return data.is_string() ? data.get<std::string>() : std::string();
}

namespace {

// --- the hosts a server may send the client to -------------------------------------

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Firebase's realtime-database domains: a database's own host and the servers a
// handshake or reset names are below one of them (<name>.firebaseio.com,
// <name>.<region>.firebasedatabase.app, s-<server>.<region>.firebasedatabase.app, …).
const std::string* productionDomain(const std::string& host)
{
    static const std::string domains[] = {".firebaseio.com", ".firebasedatabase.app"};
    for (const auto& domain : domains)
        if (endsWith(host, domain) && host.size() > domain.size())
            return &domain;
    return nullptr;
}

// A host name of letters, digits and hyphens in dot-separated labels of 1 to 63.
bool isDnsName(const std::string& host)
{
    if (host.empty() || host.size() > 253)
        return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        // A virtual '.' after the last character closes the final label with the same checks.
        const char c = i < host.size() ? host[i] : '.';
        if (c == '.') {
            // An empty label catches leading, trailing and doubled dots and short-circuits before
            // host[i - 1] is read; host[i - 1] and host[i - label] are the label's last and first
            // bytes, so "a-.b" fails at i = 2.
            if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-')
                return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<std::string> followableHost(const QUrl& configured, bool emulator, std::string_view named)
{
    // QUrl::port gives the URL's own port or, when it has none, 80 for an emulator and 443
    // otherwise.
    const int defaultPort = configured.port(emulator ? 80 : 443);
    const auto target = HostPort::parse(named, static_cast<std::uint16_t>(defaultPort));
    // A named host on any port other than the configured one is refused.
    if (!target || target->port != defaultPort)
        return std::nullopt;
    const std::string candidate = QString::fromStdString(target->host).toLower().toStdString();
    const std::string own = configured.host().toLower().toStdString();
    // Comparing after lower-casing both sides makes the match case-insensitive; the client's own
    // host is followable even for an emulator or a non-Firebase address.
    if (candidate == own)
        return candidate;
    // An emulator, or a database address outside Firebase's domains: never away from it.
    if (emulator || !productionDomain(own))
        return std::nullopt;
    // With a configured "mydb.firebaseio.com", "s-usc1.firebaseio.com" is returned, while
    // "other.example.com" fails productionDomain and "s_1.firebaseio.com" fails isDnsName.
    if (!isDnsName(candidate) || !productionDomain(candidate))
        return std::nullopt;
    return candidate;
}

} // namespace velmora::database
