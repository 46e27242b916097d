// The disk cache against a local HTTP server.

#include "platform/file_cache.h"

#include "common/run_task.h"
#include "common/test_http_server.h"
#include "common/test_media.h"
#include "support/clock.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

using namespace velmora;
using velmora::testing::runTask;
using velmora::testing::TestHttpServer;
using velmora::testing::waitUntil;

namespace {

QByteArray bytes(int size, char fill = 'x') { return QByteArray(size, fill); }

class DiskFileCacheTest : public ::testing::Test {
protected:
    void SetUp() override { server.serve("/track", bytes(4000)); }

    QStringList folderEntries() const
    {
        return QDir(dir.path() + "/tracks").entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir dir;
    TestHttpServer server;
    DiskFileCache cache{dir.path() + "/tracks", 10'000};
};

TEST_F(DiskFileCacheTest, StoresUnderTheHashOfTheKeyInsideItsFolder)
{
    const QStringList keys = {"song:abc", "song:../../etc/passwd", "../../../tmp/x", "/etc/passwd", "a/b\\c",
                              "announcement:ç ğ ı ö ş ü", QString(300, 'k')};
    DiskFileCache cache(dir.path() + "/tracks");
    for (const QString& key : keys) {
        SCOPED_TRACE(key.toStdString());
        const QString path = runTask(cache.download(server.url("/track"), key));
        const QFileInfo info(path);
        EXPECT_EQ(info.absolutePath(), QDir(dir.path() + "/tracks").absolutePath());
        EXPECT_EQ(info.fileName(), QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex());
        EXPECT_EQ(velmora::testing::readAll(path), bytes(4000));
        EXPECT_EQ(runTask(cache.lookup(key)), path);
    }
    EXPECT_EQ(folderEntries().size(), keys.size()); // nothing besides the stored files
    EXPECT_EQ(runTask(cache.lookup("song:unknown")), std::nullopt);
}

TEST_F(DiskFileCacheTest, AFailedDownloadLeavesNoFile)
{
    TestHttpServer::Reply cut;
    cut.body = bytes(5000);
    cut.closeAfter = 1000;
    server.serve("/cut", cut);
    server.serve("/forbidden", TestHttpServer::Reply::error(403));
    server.serve("/error", TestHttpServer::Reply::error(500));
    server.serve("/empty", QByteArray());
    // No length declared, so only the bytes as they arrive show it passes the capacity.
    TestHttpServer::Reply hugeChunks = TestHttpServer::Reply::ok(bytes(20'000));
    hugeChunks.framing = TestHttpServer::Framing::chunked;
    server.serve("/huge-chunks", hugeChunks);

    const std::vector<QString> addresses = {
        server.url("/cut"), server.url("/missing"), server.url("/forbidden"), server.url("/error"), server.url("/empty"),
        server.url("/huge-chunks"),
        "file://" + dir.path() + "/x", "ftp://127.0.0.1/x", "ytdl://x", "not an address", "http:///nohost",
    };
    for (const QString& address : addresses) {
        SCOPED_TRACE(address.toStdString());
        EXPECT_THROW(runTask(cache.download(address, "song:a")), FileCacheError);
        EXPECT_EQ(runTask(cache.lookup("song:a")), std::nullopt);
        EXPECT_TRUE(folderEntries().isEmpty()) << folderEntries().join(", ").toStdString();
    }
    EXPECT_THROW(runTask(cache.download(server.url("/track"), "")), FileCacheError);
}

TEST_F(DiskFileCacheTest, AFailedDownloadKeepsTheFileStoredBefore)
{
    const QString path = runTask(cache.download(server.url("/track"), "song:a"));
    TestHttpServer::Reply cut;
    cut.body = bytes(5000, 'y');
    cut.closeAfter = 10;
    server.serve("/cut", cut);
    EXPECT_THROW(runTask(cache.download(server.url("/cut"), "song:a")), FileCacheError);
    EXPECT_EQ(runTask(cache.lookup("song:a")), path);
    EXPECT_EQ(velmora::testing::readAll(path), bytes(4000));
    EXPECT_EQ(folderEntries().size(), 1);
}

TEST_F(DiskFileCacheTest, ConcurrentDownloadsOfOneKeyShareOneTransfer)
{
    for (bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds);
        const QString key = succeeds ? "song:shared" : "song:failing";
        TestHttpServer::Reply held;
        held.body = bytes(3000);
        held.hold = true;
        if (!succeeds)
            held.closeAfter = 100;
        server.serve("/held", held);
        const int before = server.requestCount("/held");
        // Each caller has its own freshly signed address; the key is what joins them.
        std::vector<QCoro::Task<QString>> downloads;
        for (int i = 0; i < 3; ++i)
            downloads.push_back(cache.download(server.url("/held") + "?sig=" + QString::number(i), key));
        ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
        server.releaseHeld();
        for (auto& download : downloads) {
            if (succeeds)
                EXPECT_EQ(runTask(std::move(download)), cache.pathFor(key));
            else
                EXPECT_THROW(runTask(std::move(download)), FileCacheError);
        }
        EXPECT_EQ(server.requestCount("/held"), before + 1);
    }
}

TEST_F(DiskFileCacheTest, EvictsTheLeastRecentlyUsedFilesToKeepTheCapacity)
{
    // Capacity 10 000 bytes, files of 4 000: at most two stay.
    const QString a = runTask(cache.download(server.url("/track"), "a"));
    const QString b = runTask(cache.download(server.url("/track"), "b"));
    ASSERT_TRUE(runTask(cache.lookup("a"))); // a is now used more recently than b
    runTask(cache.download(server.url("/track"), "c"));
    EXPECT_TRUE(runTask(cache.lookup("a")));
    EXPECT_FALSE(runTask(cache.lookup("b")));
    EXPECT_TRUE(runTask(cache.lookup("c")));
    EXPECT_EQ(folderEntries().size(), 2);

    server.serve("/huge", bytes(20'000));
    EXPECT_THROW(runTask(cache.download(server.url("/huge"), "huge")), FileCacheError);
    EXPECT_FALSE(runTask(cache.lookup("huge")));
    EXPECT_EQ(folderEntries().size(), 2);
}

// A server that lies about the body: only a body proven complete (its one valid length
// matches, or its chunks ended with the last one) is ever stored and served.
TEST_F(DiskFileCacheTest, OnlyBodiesProvenCompleteAreStored)
{
    const QByteArray full = bytes(4000, 'z');
    using Framing = TestHttpServer::Framing;
    struct Case {
        const char* name;
        TestHttpServer::Reply reply;
        bool stored;
    };
    const auto reply = [&](auto change) {
        TestHttpServer::Reply r = TestHttpServer::Reply::ok(full);
        change(r);
        return r;
    };
    const Case cases[] = {
        {"one matching length", reply([](auto&) {}), true},
        {"the same length twice", reply([](auto& r) { r.headers.push_back({"Content-Length", "4000"}); }), true},
        {"chunked to its last chunk", reply([](auto& r) { r.framing = Framing::chunked; }), true},
        {"no length, whole body", reply([](auto& r) { r.framing = Framing::closeDelimited; }), false},
        {"no length, cut short", reply([](auto& r) { r.framing = Framing::closeDelimited; r.closeAfter = 1000; }), false},
        {"garbled length", reply([](auto& r) { r.framing = Framing::closeDelimited; r.headers.push_back({"Content-Length", "4k"}); }), false},
        {"two lengths, cut at the smaller",
         reply([](auto& r) { r.headers.push_back({"Content-Length", "1000"}); r.closeAfter = 1000; }), false},
        {"chunked, cut before the last chunk", reply([](auto& r) { r.framing = Framing::chunked; r.closeAfter = 2500; }), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = "/lie" + QString::number(++n);
        server.serve(path, c.reply);
        const QString key = "song:" + QString::number(n);
        if (c.stored) {
            EXPECT_EQ(velmora::testing::readAll(runTask(cache.download(server.url(path), key))), full);
            EXPECT_TRUE(runTask(cache.lookup(key)));
        } else {
            EXPECT_THROW(runTask(cache.download(server.url(path), key)), FileCacheError);
            EXPECT_FALSE(runTask(cache.lookup(key)));
        }
    }
    // Nothing but the stored files is left behind.
    EXPECT_EQ(folderEntries().size(), 2); // the capacity keeps two of the three
}

// A declared length above the capacity is refused on the headers, before any byte
// is written (the server sends the headers and then holds the connection).
TEST_F(DiskFileCacheTest, ADeclaredLengthAboveTheCapacityIsRefusedAtOnce)
{
    // The headers go out at once; the body would follow on a clock that never moves.
    FakeClock serverClock;
    TestHttpServer stalling(serverClock);
    TestHttpServer::Reply huge = TestHttpServer::Reply::ok(bytes(20'000));
    huge.trickle = TestHttpServer::Trickle{1, seconds(1)};
    stalling.serve("/huge", huge);
    try {
        runTask(cache.download(stalling.url("/huge"), "huge"), std::chrono::seconds(10));
        ADD_FAILURE() << "the download succeeded";
    } catch (const FileCacheError& error) {
        EXPECT_NE(std::string(error.what()).find("larger than the cache"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(folderEntries().isEmpty()) << folderEntries().join(", ").toStdString();
}

TEST_F(DiskFileCacheTest, RedirectsAreFollowed)
{
    TestHttpServer::Reply moved(302, {});
    moved.headers.push_back({"Location", "/track"});
    server.serve("/moved", moved);
    EXPECT_EQ(velmora::testing::readAll(runTask(cache.download(server.url("/moved"), "song:moved"))), bytes(4000));
}

// A server that trickles (here: the headers, then its bytes on a clock that never moves,
// while it keeps the connection) is given up on once the time the declared length is
// allowed at the minimum rate has passed: 30 s + 4000 bytes / 16 KiB/s.
TEST(DiskFileCacheDeadline, ATricklingServerIsGivenUpOnAtTheMinimumRate)
{
    QTemporaryDir dir;
    FakeClock serverClock;
    TestHttpServer server(serverClock);
    TestHttpServer::Reply trickle = TestHttpServer::Reply::ok(bytes(4000));
    trickle.trickle = TestHttpServer::Trickle{10, seconds(5)};
    server.serve("/trickle", trickle);
    FakeClock clock;
    DiskFileCache cache(dir.path() + "/tracks", 10'000, &clock);
    auto download = cache.download(server.url("/trickle"), "song:slow");
    ASSERT_TRUE(waitUntil([&] { return server.requestCount("/trickle") == 1; }));
    const Duration allowed =
        DiskFileCache::downloadGrace + Duration(std::int64_t(4000) * 1'000'000 / DiskFileCache::minimumBytesPerSecond);
    EXPECT_EQ(allowed, 30'244'140us);
    // The headers have come (the deadline follows from them) before time moves on.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    clock.advance(allowed - 1s);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_FALSE(download.isReady()); // within its time
    clock.advance(1s);
    try {
        runTask(std::move(download), std::chrono::seconds(10));
        ADD_FAILURE() << "the download succeeded";
    } catch (const FileCacheError& error) {
        EXPECT_NE(std::string(error.what()).find("slower than"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(runTask(cache.lookup("song:slow")));
}

// Opening a cache removes leftovers of its own interrupted downloads and nothing else,
// whatever their age.
TEST(DiskFileCacheOpening, RemovesOnlyItsOwnStaleTemporaries)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + "/tracks";
    QDir().mkpath(folder);
    const QString digest(64, u'a');
    struct Case {
        QString name;
        bool old;
        bool removed;
    };
    const Case cases[] = {
        {digest + ".Ab12Cd", true, true},    // a temporary of a download, two days old
        {digest + ".Zz99yy", false, false},  // one of a download that may still run
        {digest, true, false},               // a stored file
        {".hidden", true, false},
        {"notes.txt", true, false},
        {digest + ".Ab12Cd.bak", true, false},
        {QString(64, u'A') + ".Ab12Cd", true, false}, // no digest of ours (upper case)
    };
    const QDateTime twoDaysAgo = QDateTime::currentDateTimeUtc().addDays(-2);
    for (const auto& c : cases) {
        QFile file(folder + "/" + c.name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.flush();
        if (c.old) {
            ASSERT_TRUE(file.setFileTime(twoDaysAgo, QFileDevice::FileModificationTime));
        }
    }
    DiskFileCache cache(folder);
    for (const auto& c : cases)
        EXPECT_EQ(QFileInfo::exists(folder + "/" + c.name), !c.removed) << c.name.toStdString();
}

TEST(DiskFileCacheFolder, TheDefaultFolderIsTheApplicationsTrackCache)
{
    QCoreApplication::setOrganizationName("velmora");
    QCoreApplication::setApplicationName("velmora_client");
    EXPECT_TRUE(DiskFileCache::defaultFolder().endsWith("/velmora/velmora_client/tracks"))
        << DiskFileCache::defaultFolder().toStdString();
}

} // namespace
