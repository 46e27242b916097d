// The local stack against its real servers: seeding through the rules-bypassing owner
// credential, the access rules the clients meet, wiping, restarting the emulator, and
// the command line's detached start and stop, the emulator's class-data archive.

#include "common/local_stack.h"
#include "stack/child_process.h"
#include "stack/fixture.h"
#include "stack/http_call.h"
#include "stack/java_archive.h"
#include "stack/stack_error.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace velmora::testing {
namespace {

using stack::HttpReply;
using stack::httpCall;

// Firestore REST path to the root of the default database's documents; document paths are appended
// after a slash.
const QString documents = "/v1/projects/demo-velmora/databases/(default)/documents";

// An unsigned ID token as the Firestore emulator accepts it.
QByteArray unsignedToken(const std::string& uid)
{
    // Encodes one token part as URL-safe base64 without padding, the way JWT parts are written.
    const auto encode = [](const Json& part) {
        return QByteArray::fromStdString(part.dump()).toBase64(QByteArray::Base64UrlEncoding |
                                                              QByteArray::OmitTrailingEquals);
    };
    // A header with alg none, claims naming the uid twice, and an empty signature after the final
    // dot.
    return encode({{"alg", "none"}}) + '.' + encode({{"sub", uid}, {"user_id", uid}}) + '.';
}

HttpReply getDocument(const QString& path, const QByteArray& token = {})
{
    stack::HttpHeaders headers;
    // Anonymous requests send no Authorization header at all.
    if (!token.isEmpty())
        headers.push_back({"Authorization", "Bearer " + token});
    // The restart test expects status 0 from this while Firestore is stopped.
    return httpCall("GET", QUrl(localStack().firestoreUrl() + documents + '/' + path), {}, headers);
}

Json fields(const HttpReply& reply)
{
    // Returns only the fields map of a document reply, each value still in its typed Firestore
    // form.
    return Json::parse(reply.body.toStdString()).at("fields");
}

class LocalStackTests : public LocalStackTest {};

TEST_F(LocalStackTests, DemoSeedIsReadableAsTheRulesAllow)
{
    // Loads the same demo data the stack seeds by default.
    stack::Fixture demo = stack::Fixture::fromDirectory(stack::defaultSeedDirectory());
    demo.media.clear(); // the demo's long songs are not needed here
    stack().seed(demo);

    // Readable without sign-in: branches, plans, playlists, announcements, settings.
    for (const char* path : {"users/demo/branches/DEMO01", "users/demo/plans/plan-main",
                                "users/demo/playlists/pl-morning", "users/demo/announcements/ann-welcome",
                                "globalConfig/appSettings"})
        EXPECT_EQ(getDocument(path).status, 200) << path;
    // The song catalogue only for a signed-in caller.
    EXPECT_EQ(getDocument("songs/song-01").status, 403);
    // An unsigned token is enough for the emulator to treat the caller as signed in as device-1.
    const HttpReply song = getDocument("songs/song-01", unsignedToken("device-1"));
    ASSERT_EQ(song.status, 200);
    // 185 stays an integer and 150.4 a double after seeding, matching the forms toFirestoreValue
    // produces.
    EXPECT_EQ(fields(song)["duration"], (Json{{"integerValue", "185"}}));
    EXPECT_EQ(fields(getDocument("songs/song-03", unsignedToken("d")))["duration"], (Json{{"doubleValue", 150.4}}));
    // Clients write nothing.
    const HttpReply write = httpCall("PATCH", QUrl(stack().firestoreUrl() + documents + "/songs/song-01"),
                                     R"({"fields":{"title":{"stringValue":"x"}}})",
                                     {{"Authorization", "Bearer " + unsignedToken("d")}});
    // The write is refused even with a signed-in token.
    EXPECT_EQ(write.status, 403);

    // The branch-code lookup: a collection-group query at the root, without sign-in.
    const Json query = {
        {"structuredQuery",
         {{"from", {{{"collectionId", "branches"}, {"allDescendants", true}}}},
          {"where",
           {{"fieldFilter", {{"field", {{"fieldPath", "id"}}}, {"op", "EQUAL"}, {"value", {{"stringValue", "DEMO02"}}}}}}},
          {"limit", 1}}}};
    // runQuery at the documents root with allDescendants searches every branches collection under
    // any user.
    const HttpReply found = httpCall("POST", QUrl(stack().firestoreUrl() + documents + ":runQuery"),
                                     QByteArray::fromStdString(query.dump()));
    ASSERT_EQ(found.status, 200) << found.body.toStdString();
    const Json rows = Json::parse(found.body.toStdString());
    // The reply is a JSON array of rows, and limit 1 keeps it to one.
    ASSERT_EQ(rows.size(), 1u);
    const Json& branch = rows[0].at("document");
    EXPECT_EQ(branch.at("name"), "projects/demo-velmora/databases/(default)/documents/users/demo/branches/DEMO02");
    EXPECT_EQ(branch.at("fields").at("canChangePlaylistSongs"), (Json{{"booleanValue", false}}));
}

TEST_F(LocalStackTests, WipeRemovesDocumentsAndRealtimeValues)
{
    // seed takes a fixture as JSON, in the same shape Fixture::fromJson reads.
    seed({{"documents", {{{"path", "globalConfig/appSettings"}, {"data", {{"isUnderMaintain", true}}}}}},
          {"realtime", {{"presence/B1", {{"connected", true}, {"deviceId", "d1"}}}}}});
    EXPECT_EQ(fields(getDocument("globalConfig/appSettings"))["isUnderMaintain"], (Json{{"booleanValue", true}}));
    EXPECT_EQ(stack().readRealtime("/presence/B1"), (Json{{"connected", true}, {"deviceId", "d1"}}));

    // wipe clears both stores: the document then reads 404 and the realtime path reads as null.
    stack().wipe();
    EXPECT_EQ(getDocument("globalConfig/appSettings").status, 404);
    EXPECT_EQ(stack().readRealtime("/presence/B1"), nullptr);
}

TEST_F(LocalStackTests, SeedRegistersGeneratedMedia)
{
    // The media count is compared with its value before seeding, so earlier registrations do not
    // matter.
    const Json before = stack().admin("GET", "stats");
    // Two generated clips of 3 seconds each must raise the count by exactly two.
    seed({{"media", {songClip("clip-song", 523.25, 3), announcementClip("u1", "clip-ann", "Merhaba", 3)}}});
    EXPECT_EQ(stack().admin("GET", "stats").at("media"), before.at("media").get<int>() + 2);
}

TEST_F(LocalStackTests, AFailedSeedSaysWhatWasRefused)
{
    try {
        // Posting straight to the admin API with a file that does not exist must fail.
        stack().admin("POST", "media", {{"kind", "song"}, {"id", "x"}, {"file", "/no/such/file.ogg"}});
        FAIL() << "a missing file was registered";
    } catch (const stack::StackError& error) {
        // The error text names the endpoint that refused.
        EXPECT_NE(std::string(error.what()).find("/admin/media"), std::string::npos) << error.what();
    }
    // Seeding the same entry through a fixture is refused too.
    EXPECT_THROW(seed({{"media", {{{"kind", "song"}, {"id", "x"}, {"file", "/no/such/file.ogg"}}}}}),
                 stack::StackError);
}

TEST_F(LocalStackTests, FirestoreRestartsOnTheSamePortEmpty)
{
    seed({{"documents", {{{"path", "globalConfig/appSettings"}, {"data", {{"isUnderMaintain", false}}}}}}});
    // The address and process id are taken before the stop so they can be compared after the
    // restart.
    const QString address = stack().endpoints().firestore;
    const qint64 oldPid = stack().firestorePid();

    stack().stopFirestore();
    EXPECT_FALSE(stack().firestoreRunning());
    EXPECT_FALSE(stack::processAlive(oldPid));
    // With Firestore stopped no reply arrives, and the call reports status 0.
    EXPECT_EQ(getDocument("globalConfig/appSettings").status, 0);

    stack().startFirestore();
    EXPECT_TRUE(stack().firestoreRunning());
    EXPECT_EQ(stack().endpoints().firestore, address);
    // The restarted emulator keeps its port but not the seeded document.
    EXPECT_EQ(getDocument("globalConfig/appSettings").status, 404);
    // The deployment settings still name the same Firestore address.
    EXPECT_EQ(Json::parse(stack().deployment().dump())["emulators"]["firestore"], address.toStdString());
}

TEST_F(LocalStackTests, RulesReplacedAtRunTimeHoldUntilTheNextWipe)
{
    seed({{"documents", {{{"path", "songs/s1"}, {"data", {{"duration", 1}}}}, {{"path", "songs/s2"}, {"data", {{"duration", 2}}}}}}});
    // The default rules hide songs from an anonymous reader.
    ASSERT_EQ(getDocument("songs/s1").status, 403);

    // openFirestoreRules replaces the rules while the emulator keeps running.
    stack().setFirestoreRules(stack::LocalStack::openFirestoreRules);
    EXPECT_EQ(getDocument("songs/s1").status, 200);
    // deleteDocument removes one document and leaves its sibling, and deleting one never written
    // is not an error.
    stack().deleteDocument("songs/s1");
    EXPECT_EQ(getDocument("songs/s1").status, 404);
    EXPECT_EQ(getDocument("songs/s2").status, 200);
    EXPECT_NO_THROW(stack().deleteDocument("songs/never-written"));
    // Rules text that does not parse is refused with StackError.
    EXPECT_THROW(stack().setFirestoreRules("service cloud.firestore { match"), stack::StackError);

    stack().wipe();
    seed({{"documents", {{{"path", "songs/s1"}, {"data", {{"duration", 1}}}}}}});
    // After a wipe and a reseed the default rules are back, and the song is hidden again.
    EXPECT_EQ(getDocument("songs/s1").status, 403);
}

TEST_F(LocalStackTests, DeploymentFileNamesTheServers)
{
    // deployment() is the settings JSON that clients read to find the servers.
    const Json settings = stack().deployment();
    const stack::Endpoints& e = stack().endpoints();
    EXPECT_EQ(settings["backend"]["projectId"], "demo-velmora");
    EXPECT_EQ(settings["backend"]["databaseURL"], "https://demo-velmora.firebaseio.com");
    EXPECT_EQ(settings["ntpServer"], e.sntp.toStdString());
    // Auth and functions are both served by the single http endpoint.
    EXPECT_EQ(settings["emulators"],
              (Json{{"firestore", e.firestore.toStdString()}, {"database", e.database.toStdString()},
                    {"auth", e.http.toStdString()}, {"functions", e.http.toStdString()}}));
    EXPECT_EQ(settings["stack"]["adminToken"], stack().adminToken().toStdString());
    // The deployment file's path is also published in VELMORA_DEPLOYMENT.
    EXPECT_EQ(qEnvironmentVariable("VELMORA_DEPLOYMENT"), stack().deploymentFile());
    // Without the token the admin API refuses.
    EXPECT_EQ(httpCall("GET", QUrl(stack().httpUrl() + "/admin/stats")).status, 401);
}

TEST(StackCommand, StartLeavesServersRunningAndStopEndsThem)
{
    QTemporaryDir root;
    // Runs the stack command under the temporary root with output and errors merged, allowing up
    // to 60 seconds.
    const auto run = [&](const QStringList& arguments) {
        QProcess command;
        command.setProcessChannelMode(QProcess::MergedChannels);
        command.start(VELMORA_STACK_COMMAND, QStringList{"--root", root.path()} + arguments);
        EXPECT_TRUE(command.waitForFinished(60000));
        // Returns the exit code together with everything the command printed.
        return std::pair{command.exitCode(), QString::fromLocal8Bit(command.readAll())};
    };

    // --no-seed starts the servers without loading data.
    const auto [started, output] = run({"start", "--no-seed"});
    ASSERT_EQ(started, 0) << output.toStdString();
    const QString deploymentPath = root.filePath(".stack/deployment.json");
    EXPECT_TRUE(output.contains(deploymentPath)) << output.toStdString();
    // pids.json holds the process ids of the detached servers.
    QFile pidsFile(root.filePath(".stack/pids.json"));
    ASSERT_TRUE(pidsFile.open(QIODevice::ReadOnly));
    const Json pids = Json::parse(pidsFile.readAll().toStdString());
    const qint64 firestore = pids.at("firestore");
    const qint64 backend = pids.at("backend");
    // The servers outlived the command that started them.
    EXPECT_TRUE(stack::processAlive(firestore));
    EXPECT_TRUE(stack::processAlive(backend));
    // status exits 0 while the stack runs and 3 once it has been stopped.
    EXPECT_EQ(run({"status"}).first, 0);
    // A second start finds the running stack.
    EXPECT_TRUE(run({"start", "--no-seed"}).second.contains("already running"));

    // stop ends both processes and removes the pid and deployment files.
    EXPECT_EQ(run({"stop"}).first, 0);
    EXPECT_FALSE(stack::processAlive(firestore));
    EXPECT_FALSE(stack::processAlive(backend));
    EXPECT_FALSE(QFile::exists(root.filePath(".stack/pids.json")));
    EXPECT_FALSE(QFile::exists(deploymentPath));
    EXPECT_EQ(run({"status"}).first, 3);
}

TEST(JavaArchive, ARefusedOneStartsTheEmulatorPlainlyAndIsReplacedByOneJavaAccepts)
{
    QTemporaryDir folder;
    stack::LocalStack::Options options;
    // The archive path is in a fresh temporary folder, so no usable archive exists there yet.
    options.javaArchive = folder.filePath("emulator.jsa");
    {
        // What an archive cut short or made by another JDK looks like to java.
        QFile file(options.javaArchive);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    }
    // The filler file must be rejected, or the start below would prove nothing.
    ASSERT_FALSE(stack::javaAcceptsArchive(options, options.javaArchive));
    {
        // The block ends refused's lifetime before a new archive is made.
        stack::LocalStack refused(options);
        refused.start();
        // The emulator answering Ok at its root shows it started despite the refused archive.
        EXPECT_EQ(httpCall("GET", QUrl(refused.firestoreUrl() + '/')).body.trimmed(), "Ok");
    }

    // reason receives the explanation when making the archive fails, and it is printed with a
    // failed check.
    QString reason;
    EXPECT_EQ(stack::makeJavaArchive(options, &reason), stack::JavaArchiveOutcome::made) << reason.toStdString();
    EXPECT_TRUE(stack::javaAcceptsArchive(options, options.javaArchive));
    // A second call finds the accepted archive and reports it present instead of building it
    // again.
    EXPECT_EQ(stack::makeJavaArchive(options), stack::JavaArchiveOutcome::present);
    // Nothing of the runs is left beside it.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{"emulator.jsa"});
}

} // namespace
} // namespace velmora::testing
