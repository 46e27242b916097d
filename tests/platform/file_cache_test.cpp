// The disk cache against a local HTTP server.

#include "platform/file_cache.h"

#include "common/run_task.h"
#include "common/test_http_server.h"
#include "common/test_media.h"

#include <QCryptographicHash>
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
        EXPECT_EQ(cache.lookup(key), path);
    }
    EXPECT_EQ(folderEntries().size(), keys.size()); // nothing besides the stored files
    EXPECT_EQ(cache.lookup("song:unknown"), std::nullopt);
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

    const std::vector<QString> addresses = {
        server.url("/cut"), server.url("/missing"), server.url("/forbidden"), server.url("/error"), server.url("/empty"),
        "file://" + dir.path() + "/x", "ftp://127.0.0.1/x", "ytdl://x", "not an address", "http:///nohost",
    };
    for (const QString& address : addresses) {
        SCOPED_TRACE(address.toStdString());
        EXPECT_THROW(runTask(cache.download(address, "song:a")), FileCacheError);
        EXPECT_EQ(cache.lookup("song:a"), std::nullopt);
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
    EXPECT_EQ(cache.lookup("song:a"), path);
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
    ASSERT_TRUE(cache.lookup("a")); // a is now used more recently than b
    runTask(cache.download(server.url("/track"), "c"));
    EXPECT_TRUE(cache.lookup("a"));
    EXPECT_FALSE(cache.lookup("b"));
    EXPECT_TRUE(cache.lookup("c"));
    EXPECT_EQ(folderEntries().size(), 2);

    server.serve("/huge", bytes(20'000));
    EXPECT_THROW(runTask(cache.download(server.url("/huge"), "huge")), FileCacheError);
    EXPECT_FALSE(cache.lookup("huge"));
    EXPECT_EQ(folderEntries().size(), 2);
}

TEST(DiskFileCacheFolder, TheDefaultFolderIsTheApplicationsTrackCache)
{
    QCoreApplication::setOrganizationName("velmora");
    QCoreApplication::setApplicationName("velmora_client");
    EXPECT_TRUE(DiskFileCache::defaultFolder().endsWith("/velmora/velmora_client/tracks"))
        << DiskFileCache::defaultFolder().toStdString();
}

} // namespace
