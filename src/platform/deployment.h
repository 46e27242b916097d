#pragma once

// The deployment settings: the eight backend options, the network-time server and, for a
// local stack, the addresses of the emulated services. Read from `data/deployment.json`
// beside the executable, or from the file that VELMORA_DEPLOYMENT names.
//
//   {
//     "backend": { "apiKey": "…", "appId": "…", "messagingSenderId": "…", "projectId": "…",
//                  "authDomain": "…", "databaseURL": "https://…", "storageBucket": "…",
//                  "measurementId": "…" },
//     "ntpServer": "time.example.org:123",
//     "emulators": { "firestore": "127.0.0.1:PORT", "database": "127.0.0.1:PORT",
//                    "auth": "127.0.0.1:PORT", "functions": "127.0.0.1:PORT" }
//   }
//
// Required: backend.apiKey, backend.appId, backend.projectId, backend.databaseURL (texts,
// not empty). The other four options are empty when absent. Unknown keys are ignored.
// Without "emulators" every client speaks TLS to the production hosts; an emulator
// address makes that client speak cleartext to it, its requests carrying the signed-in
// user's token. So an emulator address must be a loopback one ("localhost", 127.x.x.x,
// "::1") unless the file also says "insecureRemoteEmulators": true, and a file that
// emulates a service but not authentication (whose production tokens would then travel
// in the clear) is refused. No address or key is built in.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora {

// A settings file that is missing, unreadable, not JSON, or has a required key missing or
// of the wrong kind. `file()` is the path, `key()` the dotted key ("backend.apiKey"; empty
// when the file as a whole is at fault); both appear in what().
class DeploymentError : public std::runtime_error {
public:
    DeploymentError(std::string file, std::string key, const std::string& problem);
    const std::string& file() const { return _file; }
    const std::string& key() const { return _key; }

private:
    std::string _file;
    std::string _key;
};

// "host" or "host:port"; IPv6 literals as "[::1]:port".
struct HostPort {
    std::string host;
    std::uint16_t port = 0;

    // Parses `text`, using `defaultPort` when it names no port; none when malformed
    // (empty host, port not a number in 1..65535).
    static std::optional<HostPort> parse(std::string_view text, std::uint16_t defaultPort);
    std::string toString() const;
    bool operator==(const HostPort&) const = default;
};

// The eight options of the backend's default app.
struct BackendOptions {
    std::string apiKey;
    std::string appId;
    std::string messagingSenderId;
    std::string projectId;
    std::string authDomain;
    std::string databaseURL;
    std::string storageBucket;
    std::string measurementId;
};

struct EmulatorEndpoints {
    std::optional<HostPort> firestore;
    std::optional<HostPort> database;
    std::optional<HostPort> auth;
    std::optional<HostPort> functions;

    bool any() const { return firestore || database || auth || functions; }
    // "firestore 127.0.0.1:8080, auth 127.0.0.1:9099"; empty when none.
    std::string describe() const;
};

struct DeploymentSettings {
    static constexpr std::uint16_t kDefaultNtpPort = 123;
    static constexpr const char* kEnvironmentVariable = "VELMORA_DEPLOYMENT";

    BackendOptions backend;
    // The SNTP server; none when the file names none (network time is then unavailable).
    std::optional<HostPort> ntpServer;
    EmulatorEndpoints emulators;
    // Where the settings were read from (for messages); empty when parsed from text.
    std::string sourceFile;

    // The file VELMORA_DEPLOYMENT names, else data/deployment.json beside the executable
    // (QCoreApplication::applicationDirPath()).
    static std::string defaultPath();
    // Loads defaultPath(). Throws DeploymentError.
    static DeploymentSettings load();
    // Loads the file at `path`. Throws DeploymentError naming `path`. When the file names
    // emulators, says so in one warning on velmora.deployment.
    static DeploymentSettings loadFile(const std::string& path);
    // Parses settings text; `origin` names the source in errors. Throws DeploymentError.
    static DeploymentSettings parse(std::string_view text, const std::string& origin);

    // The realtime database's namespace: the first label of the databaseURL host
    // ("demo-velmora" for https://demo-velmora.firebaseio.com), or the "ns" query
    // parameter when the address carries one.
    std::string databaseNamespace() const;
};

} // namespace velmora
