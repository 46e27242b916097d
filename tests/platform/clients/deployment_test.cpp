/*
 * Tests turn deployment settings JSON into backend options, an optional time server and emulator
 * addresses, and check that malformed or risky text is refused with an error naming the file and
 * the dotted key. They also cover loading from a file, including a single warning when emulators
 * are set, a missing file, and the environment variable that picks the file. HostPort parsing and
 * the URLs the app builds for production and for emulators are checked, as is the rule that the
 * default app is made only once.
 */
#include "platform/deployment.h"
#include "platform/firebase_app.h"

#include "common/log_recorder.h"

#include <QTemporaryDir>
#include <QFile>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Every known option plus an unknown backend key, somethingNew, which parsing must ignore; all
// emulators point at the loopback address.
const char* kComplete = R"({
  "backend": {"apiKey": "k", "appId": "1:2:web:3", "messagingSenderId": "2", "projectId": "demo-velmora",
              "authDomain": "demo.example", "databaseURL": "https://demo-velmora.firebaseio.com",
              "storageBucket": "b", "measurementId": "G-1", "somethingNew": 5},
  "ntpServer": "time.example.org",
  "emulators": {"firestore": "127.0.0.1:8080", "database": "127.0.0.1:9000", "auth": "127.0.0.1:9099",
                "functions": "127.0.0.1:5001"},
  "stack": {"admin": "127.0.0.1:1"}
})";

TEST(DeploymentSettings, ReadsEveryOptionAndIgnoresUnknownKeys)
{
    const auto s = DeploymentSettings::parse(kComplete, "test.json");
    EXPECT_EQ(s.backend.apiKey, "k");
    EXPECT_EQ(s.backend.appId, "1:2:web:3");
    EXPECT_EQ(s.backend.messagingSenderId, "2");
    EXPECT_EQ(s.backend.projectId, "demo-velmora");
    EXPECT_EQ(s.backend.authDomain, "demo.example");
    EXPECT_EQ(s.backend.storageBucket, "b");
    EXPECT_EQ(s.backend.measurementId, "G-1");
    ASSERT_TRUE(s.ntpServer);
    // The time server gives no port, so the default 123 applies.
    EXPECT_EQ(*s.ntpServer, (HostPort{"time.example.org", 123}));
    EXPECT_EQ(s.emulators.database, (HostPort{"127.0.0.1", 9000}));
    // The namespace is the first label of the databaseURL host.
    EXPECT_EQ(s.databaseNamespace(), "demo-velmora");
}

TEST(DeploymentSettings, OptionalOptionsAreEmptyWhenAbsent)
{
    const auto s = DeploymentSettings::parse(
        R"({"backend": {"apiKey": "k", "appId": "a", "projectId": "p", "databaseURL": "https://p-default-rtdb.europe-west1.firebasedatabase.app"}})",
        "x");
    EXPECT_EQ(s.backend.authDomain, "");
    EXPECT_EQ(s.backend.measurementId, "");
    EXPECT_FALSE(s.ntpServer);
    EXPECT_FALSE(s.emulators.auth);
    // The same rule on a regional URL yields p-default-rtdb.
    EXPECT_EQ(s.databaseNamespace(), "p-default-rtdb");
}

TEST(DeploymentSettings, MalformedSettingsNameTheFileAndTheKey)
{
    struct Case {
        const char* text;
        const char* key;
    };
    // An empty key means the text is not a JSON object at all; otherwise the key is the dotted
    // path of the bad field: missing, empty, of the wrong type, a databaseURL with an ftp scheme,
    // a port of 0, or an emulator address without a port.
    const Case cases[] = {
        {"not json", ""},
        {"[1]", ""},
        {"{}", "backend"},
        {R"({"backend": 3})", "backend"},
        {R"({"backend": {"appId": "a", "projectId": "p", "databaseURL": "https://x.firebaseio.com"}})", "backend.apiKey"},
        {R"({"backend": {"apiKey": "", "appId": "a", "projectId": "p", "databaseURL": "https://x.firebaseio.com"}})", "backend.apiKey"},
        {R"({"backend": {"apiKey": "k", "appId": 7, "projectId": "p", "databaseURL": "https://x.firebaseio.com"}})", "backend.appId"},
        {R"({"backend": {"apiKey": "k", "appId": "a", "databaseURL": "https://x.firebaseio.com"}})", "backend.projectId"},
        {R"({"backend": {"apiKey": "k", "appId": "a", "projectId": "p"}})", "backend.databaseURL"},
        {R"({"backend": {"apiKey": "k", "appId": "a", "projectId": "p", "databaseURL": "ftp://x"}})", "backend.databaseURL"},
        {R"({"backend": {"apiKey": "k", "appId": "a", "projectId": "p", "databaseURL": "https://x.firebaseio.com", "authDomain": 1}})", "backend.authDomain"},
        {R"({"backend": {"apiKey": "k", "appId": "a", "projectId": "p", "databaseURL": "https://x.firebaseio.com"}, "ntpServer": "h:0"})", "ntpServer"},
        {R"({"backend": {"apiKey": "k", "appId": "a", "projectId": "p", "databaseURL": "https://x.firebaseio.com"}, "emulators": []})", "emulators"},
        {R"({"backend": {"apiKey": "k", "appId": "a", "projectId": "p", "databaseURL": "https://x.firebaseio.com"}, "emulators": {"auth": "127.0.0.1"}})", "emulators.auth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            DeploymentSettings::parse(c.text, "/etc/deployment.json");
            ADD_FAILURE() << "accepted";
        } catch (const DeploymentError& e) {
            EXPECT_EQ(e.file(), "/etc/deployment.json");
            EXPECT_EQ(e.key(), c.key);
            EXPECT_NE(std::string(e.what()).find("/etc/deployment.json"), std::string::npos);
            // The key is looked for in the message only when one is expected.
            if (*c.key) {
                EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos);
            }
        }
    }
}

// Emulators are spoken to in clear text with the signed-in user's token: only on this
// machine unless the file says it accepts the risk, and never beside production sign-in.
TEST(DeploymentSettings, EmulatorsAreOnThisMachineAndNeverBesideProductionSignIn)
{
    struct Case {
        const char* emulators;
        const char* refusedKey; // "" when accepted
    };
    // Accepted: 127.x addresses, localhost in any letter case and [::1]. Refused: a LAN address,
    // another host name, a name that merely begins with localhost, and a non-loopback IPv6
    // address. Any emulator set without auth is refused under emulators.auth, even with the
    // insecure flag, and that flag must be a boolean.
    const Case cases[] = {
        {R"({"auth": "127.0.0.1:9099", "firestore": "localhost:8080", "database": "[::1]:9000", "functions": "127.0.0.2:5001"})", ""},
        {R"({"auth": "LOCALHOST:9099"})", ""},
        {R"({"auth": "127.0.0.1:9099", "functions": "192.168.1.20:5001"})", "emulators.functions"},
        {R"({"auth": "emulator.example.org:9099"})", "emulators.auth"},
        {R"({"auth": "127.0.0.1:9099", "firestore": "localhost.example.org:8080"})", "emulators.firestore"},
        {R"({"auth": "127.0.0.1:9099", "database": "[2001:db8::1]:9000"})", "emulators.database"},
        {R"({"firestore": "127.0.0.1:8080"})", "emulators.auth"},
        {R"({"functions": "127.0.0.1:5001", "database": "127.0.0.1:9000"})", "emulators.auth"},
        {R"({"auth": "10.0.0.5:9099", "firestore": "10.0.0.5:8080"}, "insecureRemoteEmulators": true)", ""},
        {R"({"auth": "10.0.0.5:9099"}, "insecureRemoteEmulators": false)", "emulators.auth"},
        {R"({"auth": "127.0.0.1:9099"}, "insecureRemoteEmulators": "yes")", "insecureRemoteEmulators"},
        {R"({"firestore": "10.0.0.5:8080"}, "insecureRemoteEmulators": true)", "emulators.auth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.emulators);
        // The case text is spliced in before the final brace, so cases that add
        // insecureRemoteEmulators put it at the top level beside emulators.
        const std::string text =
            std::string(R"({"backend": {"apiKey": "k", "appId": "a", "projectId": "p", "databaseURL": "https://p.firebaseio.com"}, "emulators": )")
            + c.emulators + "}";
        if (!*c.refusedKey) {
            EXPECT_NO_THROW(DeploymentSettings::parse(text, "d.json"));
            continue;
        }
        try {
            DeploymentSettings::parse(text, "d.json");
            ADD_FAILURE() << "accepted";
        } catch (const DeploymentError& e) {
            EXPECT_EQ(e.key(), c.refusedKey);
        }
    }
}

TEST(DeploymentSettings, LoadingAFileWithEmulatorsWarnsOnce)
{
    QTemporaryDir dir;
    const QString emulated = dir.filePath("emulated.json");
    const QString production = dir.filePath("production.json");
    // One file has emulators and the other is production-only.
    for (const auto& [path, text] : {std::pair{emulated, std::string(kComplete)},
                                     std::pair{production, std::string(R"({"backend": {"apiKey": "k", "appId": "a",
                                                "projectId": "p", "databaseURL": "https://p.firebaseio.com"}})")}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.data(), qint64(text.size()));
    }

    testing::LogRecorder log("velmora.deployment");
    DeploymentSettings::loadFile(production.toStdString());
    // Loading the production file logs nothing at all.
    EXPECT_TRUE(log.lines().empty());
    DeploymentSettings::loadFile(emulated.toStdString());
    // Exactly one warning, on one line, naming the file and each emulator as "name host:port".
    ASSERT_EQ(log.warnings().size(), 1u);
    const std::string line = log.warnings()[0];
    EXPECT_NE(line.find("emulated.json"), std::string::npos);
    EXPECT_NE(line.find("firestore 127.0.0.1:8080"), std::string::npos);
    EXPECT_NE(line.find("functions 127.0.0.1:5001"), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(DeploymentSettings, AMissingFileIsNamed)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("absent.json").toStdString();
    try {
        DeploymentSettings::loadFile(path);
        FAIL();
    } catch (const DeploymentError& e) {
        EXPECT_EQ(e.file(), path);
        EXPECT_NE(std::string(e.what()).find("absent.json"), std::string::npos);
    }
}

TEST(DeploymentSettings, TheEnvironmentChoosesTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("d.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kComplete);
    file.close();
    // Set only around load and unset straight afterwards, so other tests in the process do not
    // pick it up.
    qputenv(DeploymentSettings::kEnvironmentVariable, path.toUtf8());
    const auto s = DeploymentSettings::load();
    qunsetenv(DeploymentSettings::kEnvironmentVariable);
    // sourceFile records the path the variable named.
    EXPECT_EQ(s.sourceFile, path.toStdString());
    EXPECT_EQ(s.backend.projectId, "demo-velmora");
}

TEST(HostPort, Parses)
{
    struct Case {
        const char* text;
        std::optional<HostPort> expected;
    };
    // The default 123 applies when no port is given, and surrounding spaces are trimmed. An IPv6
    // host needs brackets, so bare ::1 is refused. Ports must lie in 1–65535, and an empty host or
    // port, a non-number, a slash in the host or empty text is refused.
    const Case cases[] = {
        {"h", HostPort{"h", 123}},
        {" h:5 ", HostPort{"h", 5}},
        {"[::1]:9", HostPort{"::1", 9}},
        {"[::1]", HostPort{"::1", 123}},
        {"::1", std::nullopt},
        {"h:", std::nullopt},
        {":5", std::nullopt},
        {"h:65536", std::nullopt},
        {"h:x", std::nullopt},
        {"h:-1", std::nullopt},
        {"a/b:1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HostPort::parse(c.text, 123), c.expected);
    }
}

TEST(FirebaseApp, AddressesForProductionAndEmulators)
{
    auto emulated = DeploymentSettings::parse(kComplete, "x");
    auto production = emulated;
    // A copy with the emulators cleared yields the production addresses.
    production.emulators = {};
    const FirebaseApp local("a", emulated);
    const FirebaseApp real("b", production);

    // Emulator URLs are plain http or ws to the emulator host. The identity toolkit keeps the
    // production host as its first path segment, the functions emulator path is project/region,
    // and production functions use a region-project host.
    EXPECT_EQ(local.identityToolkitUrl("accounts:signUp").toString().toStdString(),
              "http://127.0.0.1:9099/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k");
    EXPECT_EQ(real.identityToolkitUrl("accounts:signUp").toString().toStdString(),
              "https://identitytoolkit.googleapis.com/v1/accounts:signUp?key=k");
    EXPECT_EQ(real.secureTokenUrl().toString().toStdString(), "https://securetoken.googleapis.com/v1/token?key=k");
    EXPECT_EQ(local.functionsBaseUrl("us-central1").toString().toStdString(),
              "http://127.0.0.1:5001/demo-velmora/us-central1");
    EXPECT_EQ(real.functionsBaseUrl("us-central1").toString().toStdString(),
              "https://us-central1-demo-velmora.cloudfunctions.net");
    EXPECT_EQ(local.databaseWebSocketUrl().toString().toStdString(),
              "ws://127.0.0.1:9000/.ws?v=5&ns=demo-velmora&p=1:2:web:3");
    EXPECT_EQ(real.databaseWebSocketUrl().toString().toStdString(),
              "wss://demo-velmora.firebaseio.com/.ws?v=5&ns=demo-velmora&p=1:2:web:3");
}

TEST(FirebaseApp, TheDefaultAppIsMadeOnce)
{
    // The default name cannot be used through create (invalid_argument); initializeDefault makes
    // it, and a second call throws logic_error.
    EXPECT_THROW(FirebaseApp::create(FirebaseApp::kDefaultName, DeploymentSettings::parse(kComplete, "x")),
                 std::invalid_argument);
    // Another test in the same process may already have made the default app.
    if (!FirebaseApp::hasDefaultApp())
        FirebaseApp::initializeDefault(DeploymentSettings::parse(kComplete, "x"));
    EXPECT_THROW(FirebaseApp::initializeDefault(DeploymentSettings::parse(kComplete, "x")), std::logic_error);
    EXPECT_EQ(FirebaseApp::defaultApp()->name(), FirebaseApp::kDefaultName);
}

} // namespace
} // namespace velmora
