// `./dev demo` as a user starts it on a machine without a display: it comes up under its
// own Xvfb on the register screen, writes screenshots, and a Ctrl+C (SIGINT to its process
// group, as a terminal sends it) stops everything it started.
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

TEST(DemoCommand, ComesUpUnderXvfbOnTheRegisterScreenAndStopsEverythingOnSigint)
{
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/velmora-demo-XXXXXX"));
    ASSERT_TRUE(folder.isValid());
    WidgetDriver driver(folder.filePath(QStringLiteral("driver.sock")));
    auto env = driver.environment(QProcessEnvironment::systemEnvironment());
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "VELMORA_DEPLOYMENT", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        env.remove(QString::fromLatin1(name));
    // Its own installation, devices and stack state: nothing of a user's demo is touched.
    env.insert(QStringLiteral("VELMORA_DEMO_HOME"), folder.filePath(QStringLiteral("demo")));
    env.insert(QStringLiteral("VELMORA_STACK_ROOT"), folder.path());

    QProcess demo;
    demo.setProcessEnvironment(env);
    demo.setProcessChannelMode(QProcess::MergedChannels);
    // A process group of its own, as a shell's job is, with the signals a terminal's job has.
    demo.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
    });
    demo.start(kSourceDir + QStringLiteral("/dev"), {QStringLiteral("demo")});
    ASSERT_TRUE(demo.waitForStarted(10000));
    const qint64 group = demo.processId();
    QByteArray output;
    const auto read = [&] { output += demo.readAll(); return QString::fromUtf8(output); };

    // Building, installing and generating the demo's media come first on a fresh machine.
    ASSERT_TRUE(driver.connectTo(demo, std::chrono::minutes(12))) << read().toStdString();
    ASSERT_TRUE(WidgetDriver::waitUntil([&] { return driver.shows(QStringLiteral("register_page")); }, demo))
        << read().toStdString();
    EXPECT_EQ(driver.find(QStringLiteral("register_submit_button")).text, QString::fromUtf8("Kay\xC4\xB1t Ol"));

    // It says where it runs, where its screenshots go and which audio output it took.
    const QRegularExpression xvfb(QStringLiteral("running under Xvfb on :\\d+; a screenshot every \\d+ s in (\\S+) "));
    QRegularExpressionMatch said;
    ASSERT_TRUE(WidgetDriver::waitUntil([&] { return (said = xvfb.match(read())).hasMatch(); }, demo))
        << read().toStdString();
    EXPECT_TRUE(read().contains(QStringLiteral("[demo] audio: "))) << read().toStdString();
    const QString latest = said.captured(1) + QStringLiteral("/latest.png");
    ASSERT_TRUE(WidgetDriver::waitUntil([&] { return QImage(latest).width() > 0; }, demo)) << read().toStdString();
    const QString kept = kScreenshotDir + QStringLiteral("/demo_register_screen.png");
    QFile::remove(kept);
    ASSERT_TRUE(QFile::copy(latest, kept));
    EXPECT_EQ(QImage(kept).size(), QSize(1280, 720));

    // What it started: its process group, the groups of its own sessions (screenshots) and
    // the stack's servers (sessions of their own).
    QFile pidsFile(folder.filePath(QStringLiteral(".stack/pids.json")));
    ASSERT_TRUE(pidsFile.open(QIODevice::ReadOnly));
    const QJsonObject pids = QJsonDocument::fromJson(pidsFile.readAll()).object();
    const std::set<qint64> servers = {pids.value("firestore").toInteger(), pids.value("backend").toInteger()};
    for (qint64 pid : servers)
        ASSERT_TRUE(alive(pid)) << pid;
    std::set<qint64> groups = {group};
    for (const auto& process : processes())
        if (process.commandLine.contains(folder.path()))
            groups.insert(process.group);

    ASSERT_EQ(::kill(static_cast<pid_t>(-group), SIGINT), 0);
    ASSERT_TRUE(demo.waitForFinished(120000)) << read().toStdString();
    EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(demo.exitCode(), 130) << read().toStdString();
    EXPECT_TRUE(read().contains(QStringLiteral("[demo] local stack stopped"))) << read().toStdString();

    for (const auto& process : processes()) {
        EXPECT_FALSE(groups.count(process.group) || servers.count(process.pid) ||
                     process.commandLine.contains(folder.path()))
            << "left running: " << process.pid << " " << process.commandLine.toStdString();
    }
}

} // namespace
} // namespace velmora::testing
