// The installed velmora_client as a process under Xvfb, against the local stack, each
// run with its own configuration and cache folders.
#include "x11_session.h"

#include "app/model/venue_model.h"
#include "common/local_stack.h"
#include "common/run_task.h"
#include "platform/preferences.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace velmora::testing {
namespace {

const QString kInstalledBin = QStringLiteral(VELMORA_INSTALLED_BIN);
const QString kScreenshotDir = QStringLiteral(VELMORA_SCREENSHOT_DIR);

// Copies the installed bin folder, so a run can change its data/ without touching the
// installation.
bool copyTree(const QString& from, const QString& to)
{
    QDir source(from);
    if (!QDir().mkpath(to))
        return false;
    for (const QFileInfo& entry : source.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (!copyTree(entry.filePath(), target))
                return false;
        } else if (!QFile::copy(entry.filePath(), target)) {
            return false;
        } else {
            QFile::setPermissions(target, entry.permissions());
        }
    }
    return true;
}

class ClientProcessTest : public LocalStackTest {
protected:
    static void SetUpTestSuite() { x11 = std::make_unique<X11Session>(120); }
    static void TearDownTestSuite() { x11.reset(); }

    void SetUp() override
    {
        LocalStackTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QFileInfo::exists(kInstalledBin + QStringLiteral("/velmora_client")))
            << "not installed: " << kInstalledBin.toStdString();
        ASSERT_TRUE(copyTree(kInstalledBin, bin()));
    }

    QString bin() const { return folder.filePath(QStringLiteral("bin")); }

    // The process's environment: its own configuration and cache, the null audio output.
    QProcessEnvironment environment() const
    {
        auto env = x11->environment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), folder.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), folder.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder.path());
        env.insert(QStringLiteral("VELMORA_AUDIO_OUTPUT"), QStringLiteral("null"));
        // A desktop at 120 DPI (Qt's logical DPI on X11, as Xft.dpi sets it).
        env.insert(QStringLiteral("QT_FONT_DPI"), QStringLiteral("120"));
        // The settings file beside the app is the one to read.
        env.remove(QStringLiteral("VELMORA_DEPLOYMENT"));
        return env;
    }

    // A branch of the demo account stored as a registered device keeps it.
    void storeBranch(const Venue& venue)
    {
        SettingsPreferences preferences(folder.filePath(QStringLiteral("config/velmora/velmora_client.conf")));
        ASSERT_TRUE(runTask(preferences.setString("velmora_client.venue", venue.toJson().dump())));
    }

    void start(QProcess& process)
    {
        process.setProcessEnvironment(environment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(bin() + QStringLiteral("/velmora_client"), {});
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    static std::unique_ptr<X11Session> x11;
    QTemporaryDir folder;
};

std::unique_ptr<X11Session> ClientProcessTest::x11;

TEST_F(ClientProcessTest, ShowsItsWindowAtTheScaledSizeAndExitsCleanlyWhenClosed)
{
    stack().seedDefault();
    QFile::remove(bin() + QStringLiteral("/data/deployment.json"));
    ASSERT_TRUE(QFile::copy(deploymentFile(), bin() + QStringLiteral("/data/deployment.json")));
    storeBranch(Venue("DEMO01", "demo", "DEMO01", "Kad\xC4\xB1k\xC3\xB6y \xC5\x9Eubesi", "plan-main",
                      "Ana Yay\xC4\xB1n Plan\xC4\xB1", true));

    QProcess client;
    start(client);
    const auto window = x11->waitForViewableWindow(QStringLiteral("velmora_client"), client);
    ASSERT_TRUE(window) << client.readAll().toStdString();
    // 1280x720 logical pixels at 120 DPI.
    EXPECT_EQ(window->width, 1600);
    EXPECT_EQ(window->height, 900);
    EXPECT_NEAR(window->x, 12, 1);
    EXPECT_NEAR(window->y, 12, 1);

    const QString png = kScreenshotDir + QStringLiteral("/velmora_client_process.png");
    QFile::remove(png);
    ASSERT_TRUE(x11->screenshot(window->id, png));
    const QImage shot(png);
    EXPECT_EQ(shot.size(), QSize(1600, 900));

    ASSERT_TRUE(x11->requestClose(window->id));
    ASSERT_TRUE(client.waitForFinished(60000)) << "still running after the close request";
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0) << client.readAll().toStdString();
}

TEST_F(ClientProcessTest, AnUnloadableAppLibraryEndsTheProcessWithOneAndNoWindow)
{
    QFile library(bin() + QStringLiteral("/data/app.so"));
    ASSERT_TRUE(library.open(QIODevice::WriteOnly | QIODevice::Truncate));
    library.write("not a shared object");
    library.close();

    QProcess client;
    start(client);
    const auto window = x11->waitForViewableWindow(QStringLiteral("velmora_client"), client);
    EXPECT_FALSE(window);
    ASSERT_TRUE(client.state() == QProcess::NotRunning || client.waitForFinished(60000));
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 1);
    EXPECT_TRUE(client.readAll().contains("cannot be loaded"));
    EXPECT_FALSE(x11->findWindow(QStringLiteral("velmora_client")));
}

} // namespace
} // namespace velmora::testing
