// The installed velmora_client as a process under Xvfb, against the local stack, each
// run with its own configuration and cache folders.
#include "widget_driver_client.h"
#include "x11_session.h"

#include "app/model/venue_model.h"
#include "common/local_stack.h"
#include "common/run_task.h"
#include "platform/preferences.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include <signal.h>

namespace velmora::testing {
namespace {

const QString kInstalledBin = QStringLiteral(VELMORA_INSTALLED_BIN);
const QString kScreenshotDir = QStringLiteral(VELMORA_SCREENSHOT_DIR);

// Copies the installed bin folder, so a run can change its data/ without touching the
// installation.
bool copyTree(const QString& from, const QString& to)
{
    QDir source(from);
    // mkpath also succeeds when the folder already exists, so a repeated copy fails only later, at
    // QFile::copy, which does not overwrite files that are already there.
    if (!QDir().mkpath(to))
        return false;
    // QDir::System also lists FIFOs, sockets and device files, but without QDir::Hidden any entry
    // whose name starts with a dot is skipped.
    for (const QFileInfo& entry : source.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            // Subfolders are copied recursively; the first failure at any depth returns false and
            // leaves a partly copied tree behind.
            if (!copyTree(entry.filePath(), target))
                return false;
        } else if (!QFile::copy(entry.filePath(), target)) {
            return false;
        } else {
            // The copy keeps the source's permission bits, so velmora_client and other executables
            // stay runnable from the copy.
            QFile::setPermissions(target, entry.permissions());
        }
    }
    return true;
}

// The fixture shares one Xvfb session across the whole suite and gives each test a fresh temporary
// folder. That folder holds the bin copy, the configuration, the cache and the runtime directory.
class ClientProcessTest : public LocalStackTest {
protected:
    // The session is created once before the first test and destroyed after the last one, so every
    // test of the suite draws on one display.
    static void SetUpTestSuite() { x11 = std::make_unique<X11Session>(120); }
    static void TearDownTestSuite() { x11.reset(); }

    // The base SetUp runs first; a failed ASSERT here ends the test before its body runs, so the
    // body can rely on a valid folder and a complete bin copy.
    void SetUp() override
    {
        LocalStackTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QFileInfo::exists(kInstalledBin + QStringLiteral("/velmora_client")))
            << "not installed: " << kInstalledBin.toStdString();
        ASSERT_TRUE(copyTree(kInstalledBin, bin()));
    }

    // Tests change files under bin()/data (deployment.json, app.so), so the installation itself
    // stays untouched.
    QString bin() const { return folder.filePath(QStringLiteral("bin")); }

    // The process's environment: its own configuration and cache, the null audio output.
    QProcessEnvironment environment() const
    {
        // The session's environment is the base, and only the per-test keys are overridden. Every
        // process started with it in one test shares one configuration folder, which the lock test
        // relies on.
        auto env = x11->environment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), folder.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), folder.filePath(QStringLiteral("cache")));
        // The runtime directory is the test folder itself, so anything the client keeps there goes
        // away with the folder.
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
        // This file lies under the config folder that environment() passes as XDG_CONFIG_HOME, so
        // the process started afterwards sees the stored venue.
        SettingsPreferences preferences(folder.filePath(QStringLiteral("config/velmora/velmora_client.ini")));
        // An ASSERT inside a helper returns only from the helper, so the calling test goes on even
        // when storing fails.
        ASSERT_TRUE(runTask(preferences.setString("velmora_client.venue", venue.toJson().dump())));
    }

    void start(QProcess& process)
    {
        process.setProcessEnvironment(environment());
        // Merged channels let readAll() in failure messages show stdout and stderr together.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(bin() + QStringLiteral("/velmora_client"), {});
        // As in storeBranch, a failed start returns only from start(); the following wait for a
        // window then fails and reports the output.
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    static std::unique_ptr<X11Session> x11;
    QTemporaryDir folder;
};

// The static member needs this definition outside the class; it stays empty until SetUpTestSuite.
std::unique_ptr<X11Session> ClientProcessTest::x11;

TEST_F(ClientProcessTest, ShowsItsWindowAtTheScaledSizeAndExitsCleanlyWhenClosed)
{
    stack().seedDefault();
    // QFile::copy refuses to overwrite, so the copied deployment.json has to be removed first.
    QFile::remove(bin() + QStringLiteral("/data/deployment.json"));
    ASSERT_TRUE(QFile::copy(deploymentFile(), bin() + QStringLiteral("/data/deployment.json")));
    storeBranch(Venue("DEMO01", "demo", "DEMO01", "Kad\xC4\xB1k\xC3\xB6y \xC5\x9Eubesi", "plan-main",
                      "Ana Yay\xC4\xB1n Plan\xC4\xB1", true));

    QProcess client;
    start(client);
    const auto window = x11->waitForViewableWindow(QStringLiteral("velmora_client"), client);
    // On failure the message carries everything the client printed, since the channels are merged.
    ASSERT_TRUE(window) << client.readAll().toStdString();
    // 1280x720 logical pixels at 120 DPI.
    EXPECT_EQ(window->width, 1600);
    // The scale is 120/96 = 1.25, so 1280 × 1.25 = 1600 and 720 × 1.25 = 900.
    EXPECT_EQ(window->height, 900);
    // A tolerance of one pixel is allowed on the position.
    EXPECT_NEAR(window->x, 12, 1);
    EXPECT_NEAR(window->y, 12, 1);

    const QString png = kScreenshotDir + QStringLiteral("/velmora_client_process.png");
    // The old screenshot is removed so a file left from an earlier run cannot satisfy the size
    // check below.
    QFile::remove(png);
    ASSERT_TRUE(x11->screenshot(window->id, png));
    const QImage shot(png);
    // The screenshot must have exactly the window's size, 1600 by 900.
    EXPECT_EQ(shot.size(), QSize(1600, 900));

    ASSERT_TRUE(x11->requestClose(window->id));
    // The process must end on its own within 60 s of the close request, and it must end with a
    // normal exit and code 0.
    ASSERT_TRUE(client.waitForFinished(60000)) << "still running after the close request";
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0) << client.readAll().toStdString();
}

TEST_F(ClientProcessTest, ASecondStartOnOneConfigurationFolderEndsWithOneAndAKilledRunsLockIsTakenOver)
{
    stack().seedDefault();
    QFile::remove(bin() + QStringLiteral("/data/deployment.json"));
    // As in the first test, the old file is removed because QFile::copy would not replace it.
    ASSERT_TRUE(QFile::copy(deploymentFile(), bin() + QStringLiteral("/data/deployment.json")));

    QProcess first;
    start(first);
    // A viewable window shows that the first process has started up and holds the configuration
    // folder.
    ASSERT_TRUE(x11->waitForViewableWindow(QStringLiteral("velmora_client"), first)) << first.readAll().toStdString();

    QProcess second;
    // This start bypasses start() and keeps the channels separate, so the line count below covers
    // stderr only.
    second.setProcessEnvironment(environment());
    second.start(bin() + QStringLiteral("/velmora_client"), {});
    ASSERT_TRUE(second.waitForFinished(60000)) << "the second start still runs";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);
    const QByteArray errors = second.readAllStandardError();
    // Exactly one newline: the refusal is the only thing the second process writes to stderr.
    EXPECT_EQ(errors.count('\n'), 1) << errors.toStdString();
    EXPECT_TRUE(errors.contains("another velmora_client runs on the configuration folder")) << errors.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);

    // A run that was killed leaves its lock behind; the next start takes it over.
    first.kill();
    // The kill sends SIGKILL, so the first process cannot clean up; waiting makes sure it is gone
    // before the third start.
    ASSERT_TRUE(first.waitForFinished(10000));
    QProcess third;
    // The third process uses the same environment(), and so the same configuration folder, as the
    // killed one.
    start(third);
    const auto window = x11->waitForViewableWindow(QStringLiteral("velmora_client"), third);
    ASSERT_TRUE(window) << third.readAll().toStdString();
    ASSERT_TRUE(x11->requestClose(window->id));
    ASSERT_TRUE(third.waitForFinished(60000));
    EXPECT_EQ(third.exitCode(), 0) << third.readAll().toStdString();
}

TEST_F(ClientProcessTest, AnUnloadableAppLibraryEndsTheProcessWithOneAndNoWindow)
{
    QFile library(bin() + QStringLiteral("/data/app.so"));
    // Truncate replaces the copied library's contents with plain text; only the per-test copy is
    // damaged.
    ASSERT_TRUE(library.open(QIODevice::WriteOnly | QIODevice::Truncate));
    library.write("not a shared object");
    library.close();

    QProcess client;
    start(client);
    // The wait is expected to come back empty, because the process ends before it shows a window.
    const auto window = x11->waitForViewableWindow(QStringLiteral("velmora_client"), client);
    EXPECT_FALSE(window);
    // If the process has already exited, the check short-circuits; otherwise it waits up to 60 s
    // for the exit.
    ASSERT_TRUE(client.state() == QProcess::NotRunning || client.waitForFinished(60000));
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 1);
    EXPECT_TRUE(client.readAll().contains("cannot be loaded"));
    // A second lookup makes sure no velmora_client window is left on the display.
    EXPECT_FALSE(x11->findWindow(QStringLiteral("velmora_client")));
}

// One device: a velmora_client process of the installation with its own preferences and
// cache (so its own device id), driven through its widgets.
class Device {
public:
    // Each Device has its own temporary folder, so two Devices never share configuration, cache or
    // driver socket.
    Device(const X11Session& x11, const QString& deployment)
    {
        driver = std::make_unique<WidgetDriver>(folder.filePath(QStringLiteral("driver.sock")));
        auto env = driver->environment(x11.environment());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), folder.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), folder.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder.path());
        env.insert(QStringLiteral("VELMORA_AUDIO_OUTPUT"), QStringLiteral("null"));
        // Unlike the fixture's environment(), which removes VELMORA_DEPLOYMENT, a Device names its
        // deployment file explicitly.
        env.insert(QStringLiteral("VELMORA_DEPLOYMENT"), deployment);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
    }
    // A Device whose process is still running is killed, so a failed assertion does not leave a
    // client behind on the display.
    ~Device()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    bool start()
    {
        // The client is started from the installation itself, not from a per-test copy.
        process.start(kInstalledBin + QStringLiteral("/velmora_client"), {});
        // The three steps short-circuit: start, driver connection, then the register page. Any
        // false result ends start() with false.
        return process.waitForStarted(10000) && driver->connectTo(process) &&
               wait([&] { return driver->shows(QStringLiteral("register_page")); });
    }
    bool wait(const std::function<bool()>& done) { return WidgetDriver::waitUntil(done, process); }
    bool registered() { return driver->shows(QStringLiteral("player_page")); }

    // Presses "Kayıt Ol" and waits for the answer: the button is disabled while the
    // registration runs and enabled again when it has answered (or the page is gone).
    bool pressRegister()
    {
        // One answered press gives two enabled changes, a disable and a re-enable. For example,
        // with before = 3 the wait ends once the count reaches 5, or sooner if the player page
        // replaces the form.
        const int before = driver->find(QStringLiteral("register_submit_button")).enabledChanges;
        if (!driver->click(QStringLiteral("register_submit_button")))
            return false;
        return wait([&] {
            return registered() || driver->find(QStringLiteral("register_submit_button")).enabledChanges >= before + 2;
        });
    }
    QString errorText() { return driver->find(QStringLiteral("register_error_text")).text; }

    // folder is declared first, so it exists when the constructor builds paths and is removed only
    // after the process and driver members are destroyed.
    QTemporaryDir folder;
    QProcess process;
    std::unique_ptr<WidgetDriver> driver;
};

TEST_F(ClientProcessTest, ASecondDeviceIsRefusedWhileTheFirstHoldsAndClaimsOnceTheFirstHasBeenKilled)
{
    // This is the exact error text the second device must show while the first one holds DEMO01.
    const QString refused = QString::fromUtf8("Bu \xC5\x9Fube kodu \xC5\x9Fu anda ba\xC5\x9Fka bir cihazda aktif olarak "
                                              "kullan\xC4\xB1l\xC4\xB1yor. \xC3\x96nce o cihaz\xC4\xB1n "
                                              "ba\xC4\x9Flant\xC4\xB1s\xC4\xB1n\xC4\xB1 sonland\xC4\xB1r\xC4\xB1n.");
    stack().seedDefault();
    // Both Devices use the same deployment file but have separate folders.
    Device first(*x11, deploymentFile());
    Device second(*x11, deploymentFile());
    ASSERT_TRUE(first.start()) << first.process.readAll().toStdString();
    ASSERT_TRUE(second.start()) << second.process.readAll().toStdString();

    ASSERT_TRUE(first.driver->type(QStringLiteral("register_code_field"), QStringLiteral("DEMO01")));
    ASSERT_TRUE(first.pressRegister());
    ASSERT_TRUE(first.wait([&] { return first.registered(); })) << first.errorText().toStdString();

    ASSERT_TRUE(second.driver->type(QStringLiteral("register_code_field"), QStringLiteral("DEMO01")));
    ASSERT_TRUE(second.pressRegister());
    EXPECT_FALSE(second.registered());
    // The refusal leaves the second device on the register page with this text.
    EXPECT_EQ(second.errorText(), refused);

    // A crash: the first device's connection ends without a release.
    QElapsedTimer sinceKill;
    sinceKill.start();
    ::kill(static_cast<pid_t>(first.process.processId()), SIGKILL);
    ASSERT_TRUE(first.process.waitForFinished(10000));
    // The record goes once the backend has seen the connection end; the refused device
    // does not claim by itself.
    ASSERT_TRUE(second.wait([&] { return stack().readRealtime(QStringLiteral("presence/DEMO01")).is_null(); }));
    EXPECT_FALSE(second.registered());
    const qint64 freed = sinceKill.elapsed();

    // Its user presses "Kayıt Ol" again until it claims (refusals while the record stands).
    int presses = 0;
    // At most 100 presses are made, and the loop stops early if the second client exits. Each
    // press waits for its answer, so refusals given while the record still stood are simply
    // retried.
    while (!second.registered() && presses < 100 && second.process.state() == QProcess::Running) {
        ++presses;
        ASSERT_TRUE(second.pressRegister());
    }
    const qint64 claimed = sinceKill.elapsed();
    // After the loop, success means the player page is showing; otherwise the last error text is
    // reported.
    ASSERT_TRUE(second.registered()) << second.errorText().toStdString();
    const Json presence = stack().readRealtime(QStringLiteral("presence/DEMO01"));
    // The new presence record must mark the second device as connected.
    EXPECT_EQ(presence.value("connected", false), true);
    // The figure is only printed, not checked. "press" gets "es" for any count other than one.
    std::printf("[ MEASURE  ] kill to the second device's claim: %lld ms (branch free after %lld ms, %d press%s; "
                "goal under 5000 ms)\n",
                static_cast<long long>(claimed), static_cast<long long>(freed), presses, presses == 1 ? "" : "es");
    // The flush makes the measurement appear at once, in line with gtest's own output.
    std::fflush(stdout);
}

} // namespace
} // namespace velmora::testing
