#include "platform/deployment.h"
#include "platform/firebase_app.h"

#include <QTemporaryDir>
#include <QFile>

#include <gtest/gtest.h>

namespace velmora {
namespace {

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
    EXPECT_EQ(*s.ntpServer, (HostPort{"time.example.org", 123}));
    EXPECT_EQ(s.emulators.database, (HostPort{"127.0.0.1", 9000}));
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
    EXPECT_EQ(s.databaseNamespace(), "p-default-rtdb");
}

TEST(DeploymentSettings, MalformedSettingsNameTheFileAndTheKey)
{
    struct Case {
        const char* text;
        const char* key;
    };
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
            if (*c.key) {
                EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos);
            }
        }
    }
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
    qputenv(DeploymentSettings::kEnvironmentVariable, path.toUtf8());
    const auto s = DeploymentSettings::load();
    qunsetenv(DeploymentSettings::kEnvironmentVariable);
    EXPECT_EQ(s.sourceFile, path.toStdString());
    EXPECT_EQ(s.backend.projectId, "demo-velmora");
}

TEST(HostPort, Parses)
{
    struct Case {
        const char* text;
        std::optional<HostPort> expected;
    };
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
    production.emulators = {};
    const FirebaseApp local("a", emulated);
    const FirebaseApp real("b", production);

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
    EXPECT_THROW(FirebaseApp::create(FirebaseApp::kDefaultName, DeploymentSettings::parse(kComplete, "x")),
                 std::invalid_argument);
    if (!FirebaseApp::hasDefaultApp())
        FirebaseApp::initializeDefault(DeploymentSettings::parse(kComplete, "x"));
    EXPECT_THROW(FirebaseApp::initializeDefault(DeploymentSettings::parse(kComplete, "x")), std::logic_error);
    EXPECT_EQ(FirebaseApp::defaultApp()->name(), FirebaseApp::kDefaultName);
}

} // namespace
} // namespace velmora
