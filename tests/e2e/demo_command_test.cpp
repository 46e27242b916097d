// `./dev demo` as a user starts it on a machine without a display: it comes up under its
// own Xvfb on the register screen, writes screenshots, and a Ctrl+C (SIGINT to its process
// group, as a terminal sends it) or closing its window stops everything it started; a
// second device's demo shares the stack, which the last of them stops.
#include "widget_driver_client.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

#include <signal.h>
#include <unistd.h>

namespace velmora::testing {
namespace {

const QString kSourceDir = QStringLiteral(VELMORA_SOURCE_DIR_PATH);
const QString kScreenshotDir = QStringLiteral(VELMORA_SCREENSHOT_DIR);

struct ProcessInfo {
    qint64 pid = 0;
    qint64 group = 0;
    qint64 session = 0;
    QString commandLine;
};

// Every process of the machine, as /proc shows it.
std::vector<ProcessInfo> processes()
{
    std::vector<ProcessInfo> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid pgrp session …": the name may hold blanks and brackets.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 4 || fields[0] == "Z")
            continue;
        found.push_back({pid, fields[2].toLongLong(), fields[3].toLongLong(),
                         QString::fromLocal8Bit(cmdline.readAll().replace('\0', ' '))});
    }
    return found;
}

bool alive(qint64 pid)
{
    for (const auto& process : processes())
        if (process.pid == pid)
            return true;
    return false;
}

// One `./dev demo` run: a process group of its own, as a shell's job is, with the signals
// a terminal's job has, its widgets driven through velmora_widget_driver.
class Demo {
public:
    Demo(const QTemporaryDir& folder, const QString& device)
        : driver(folder.filePath(QStringLiteral("driver-%1.sock").arg(device)))
    {
        auto env = driver.environment(QProcessEnvironment::systemEnvironment());
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "VELMORA_DEPLOYMENT", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            env.remove(QString::fromLatin1(name));
        // Its own installation, devices and stack state: nothing of a user's demo is touched.
        env.insert(QStringLiteral("VELMORA_DEMO_HOME"), folder.filePath(QStringLiteral("demo")));
        env.insert(QStringLiteral("VELMORA_STACK_ROOT"), folder.path());
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setChildProcessModifier([] {
            ::setpgid(0, 0);
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
        });
        process.start(kSourceDir + QStringLiteral("/dev"), {QStringLiteral("demo"), QStringLiteral("--device"), device});
    }
    ~Demo()
    {
        if (process.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(-process.processId()), SIGTERM);
            process.waitForFinished(60000);
        }
    }

    qint64 group() const { return process.processId(); }
    QString output()
    {
        _output += process.readAll();
        return QString::fromUtf8(_output);
    }
    // Building, installing and generating the demo's media come first on a fresh machine.
    bool comesUpOnTheRegisterScreen()
    {
        return process.waitForStarted(10000) && driver.connectTo(process, std::chrono::minutes(12)) &&
               WidgetDriver::waitUntil([&] { return driver.shows(QStringLiteral("register_page")); }, process);
    }
    // Closes its window as a window manager's close button does, on the demo's own Xvfb.
    bool closeWindow()
    {
        const auto display = QRegularExpression(QStringLiteral("running under Xvfb on (:\\d+)")).match(output());
        if (!display.hasMatch())
            return false;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display.captured(1));
        QProcess lookup;
        lookup.setProcessEnvironment(env);
        lookup.start(QStringLiteral("xwininfo"), {QStringLiteral("-name"), QStringLiteral("velmora_client")});
        lookup.waitForFinished(30000);
        const auto id = QRegularExpression(QStringLiteral("Window id: (0x[0-9a-fA-F]+)"))
                            .match(QString::fromUtf8(lookup.readAllStandardOutput()));
        if (!id.hasMatch())
            return false;
        QProcess close;
        close.setProcessEnvironment(env);
        close.start(QStringLiteral(VELMORA_CLOSE_WINDOW_TOOL), {id.captured(1)});
        return close.waitForFinished(30000) && close.exitCode() == 0 && process.waitForFinished(120000);
    }
    // Ctrl+C in its terminal.
    bool interrupt()
    {
        return ::kill(static_cast<pid_t>(-group()), SIGINT) == 0 && process.waitForFinished(120000);
    }

    WidgetDriver driver;
    QProcess process;

private:
    QByteArray _output;
};

TEST(DemoCommand, ComesUpUnderXvfbOnTheRegisterScreenAndStopsEverythingOnCtrlCOrAClosedWindow)
{
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/velmora-demo-XXXXXX"));
    ASSERT_TRUE(folder.isValid());
    Demo first(folder, QStringLiteral("1"));
    ASSERT_TRUE(first.comesUpOnTheRegisterScreen()) << first.output().toStdString();
    EXPECT_EQ(first.driver.find(QStringLiteral("register_submit_button")).text, QString::fromUtf8("Kay\xC4\xB1t Ol"));

    // It says where it runs, where its screenshots go and which audio output it took.
    const QRegularExpression xvfb(QStringLiteral("running under Xvfb on :\\d+; a screenshot every \\d+ s in (\\S+) "));
    QRegularExpressionMatch said;
    ASSERT_TRUE(WidgetDriver::waitUntil([&] { return (said = xvfb.match(first.output())).hasMatch(); }, first.process))
        << first.output().toStdString();
    EXPECT_TRUE(first.output().contains(QStringLiteral("[demo] audio: "))) << first.output().toStdString();
    const QString latest = said.captured(1) + QStringLiteral("/latest.png");
    ASSERT_TRUE(WidgetDriver::waitUntil([&] { return QImage(latest).width() > 0; }, first.process))
        << first.output().toStdString();
    const QString kept = kScreenshotDir + QStringLiteral("/demo_register_screen.png");
    QFile::remove(kept);
    ASSERT_TRUE(QFile::copy(latest, kept));
    EXPECT_EQ(QImage(kept).size(), QSize(1280, 720));

    // A second device on the same stack.
    Demo second(folder, QStringLiteral("2"));
    ASSERT_TRUE(second.comesUpOnTheRegisterScreen()) << second.output().toStdString();
    EXPECT_TRUE(second.output().contains(QStringLiteral("using the local stack another demo device started")))
        << second.output().toStdString();

    // What they started: their process groups, the groups of their own sessions
    // (screenshots) and the stack's servers (sessions of their own).
    QFile pidsFile(folder.filePath(QStringLiteral(".stack/pids.json")));
    ASSERT_TRUE(pidsFile.open(QIODevice::ReadOnly));
    const QJsonObject pids = QJsonDocument::fromJson(pidsFile.readAll()).object();
    const std::set<qint64> servers = {pids.value("firestore").toInteger(), pids.value("backend").toInteger()};
    for (qint64 pid : servers)
        ASSERT_TRUE(alive(pid)) << pid;
    std::set<qint64> groups = {first.group(), second.group()};
    for (const auto& process : processes())
        if (process.commandLine.contains(folder.path()))
            groups.insert(process.group);

    // The first to end leaves the stack to the other; the last one stops it.
    ASSERT_TRUE(first.interrupt()) << first.output().toStdString();
    EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process.exitCode(), 130) << first.output().toStdString();
    EXPECT_TRUE(first.output().contains(QStringLiteral("[demo] local stack left running for the other demo devices")))
        << first.output().toStdString();
    for (qint64 pid : servers)
        EXPECT_TRUE(alive(pid)) << pid;
    EXPECT_TRUE(second.driver.shows(QStringLiteral("register_page")));

    // Closing the last window ends its demo too.
    ASSERT_TRUE(second.closeWindow()) << second.output().toStdString();
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0) << second.output().toStdString();
    EXPECT_TRUE(second.output().contains(QStringLiteral("[demo] local stack stopped"))) << second.output().toStdString();

    for (const auto& process : processes()) {
        EXPECT_FALSE(groups.count(process.group) || servers.count(process.pid) ||
                     process.commandLine.contains(folder.path()))
            << "left running: " << process.pid << " " << process.commandLine.toStdString();
    }
}

} // namespace
} // namespace velmora::testing
