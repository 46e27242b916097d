// The D-Bus wake lock against fake screen-saver and login1 services on private buses.

#include "platform/wake_lock.h"

#include "common/run_task.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QProcess>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <vector>

using namespace velmora;
using velmora::testing::runTask;

namespace {

// A dbus-daemon of our own, gone with the object. No service directories: nothing of
// the machine's is started on demand.
class PrivateBus {
public:
    // Writes a bus configuration that lets any connection own any name and send anywhere, then
    // starts dbus-daemon on it in the foreground. The address is read from the first line the
    // daemon prints; construction throws runtime_error if nothing is printed within 10 s.
    PrivateBus()
    {
        if (!_config.open())
            throw std::runtime_error("no temporary file for the bus configuration");
        _config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
                      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        // Flushed so that the daemon, which reads the file by its name, sees the whole
        // configuration.
        _config.flush();
        _daemon.start("dbus-daemon", {"--config-file=" + _config.fileName(), "--nofork", "--print-address=1"});
        if (!_daemon.waitForStarted() || !_daemon.waitForReadyRead(10000))
            throw std::runtime_error("dbus-daemon did not start");
        address = QString::fromUtf8(_daemon.readLine()).trimmed();
    }
    // terminate() asks the daemon to quit, and waiting keeps the process from outliving the
    // object.
    ~PrivateBus()
    {
        _daemon.terminate();
        _daemon.waitForFinished();
    }
    // The name identifies the connection inside Qt: while a connection of that name exists, Qt
    // hands back the same one, which is why TearDown() disconnects the names.
    QDBusConnection connect(const QString& name) const { return QDBusConnection::connectToBus(address, name); }

    QString address;

private:
    QTemporaryFile _config;
    QProcess _daemon;
};

// Stands in for the session screen saver: it records each call as text and hands out cookies
// counting up from 41.
class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    std::vector<QString> calls;

public slots:
    uint Inhibit(const QString& application, const QString& reason)
    {
        calls.push_back("Inhibit " + application + " / " + reason);
        return nextCookie++;
    }
    void UnInhibit(uint cookie) { calls.push_back("UnInhibit " + QString::number(cookie)); }

private:
    uint nextCookie = 41;
};

// Stands in for the login1 manager. Each Inhibit() makes a pipe, keeps the write end and returns
// the read end, so the inhibitor counts as held while any copy of that read end is open.
class FakeLogin : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogin() override
    {
        for (int fd : writeEnds)
            ::close(fd);
    }
    std::vector<QString> calls;
    std::vector<int> writeEnds;

    // Whether the client still holds the descriptor it was given last.
    bool inhibitorHeld() const
    {
        // Needs at least one earlier Inhibit(). The zero time-out makes poll return at once, and
        // POLLERR on a pipe's write end means every copy of the read end is closed.
        pollfd p{writeEnds.back(), POLLOUT, 0};
        ::poll(&p, 1, 0);
        return (p.revents & POLLERR) == 0;
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
    {
        calls.push_back(what + " " + who + " " + why + " " + mode);
        int fds[2];
        // On failure the caller gets an invalid descriptor and nothing is added to writeEnds,
        // though the call is already recorded.
        if (::pipe(fds) != 0)
            return {};
        writeEnds.push_back(fds[1]);
        QDBusUnixFileDescriptor readEnd(fds[0]); // a duplicate
        ::close(fds[0]);
        return readEnd;
    }
};

// Members are built in declaration order: both buses, the service connections, the fakes, and last
// the wake lock on its own client connections, which is therefore destroyed first.
class DBusWakeLockTest : public ::testing::Test {
protected:
    // A failed ASSERT here ends only this helper, not the test that called it.
    void offerScreenSaver(const QString& path)
    {
        ASSERT_TRUE(sessionService.registerService("org.freedesktop.ScreenSaver"));
        ASSERT_TRUE(sessionService.registerObject(path, &screenSaver, QDBusConnection::ExportAllSlots));
    }
    void offerLogin()
    {
        ASSERT_TRUE(systemService.registerService("org.freedesktop.login1"));
        ASSERT_TRUE(systemService.registerObject("/org/freedesktop/login1", &login, QDBusConnection::ExportAllSlots));
    }
    // Drops the four named connections so the next test connects afresh to its own new buses
    // instead of reusing these.
    void TearDown() override
    {
        for (const char* name : {"service", "client"}) {
            QDBusConnection::disconnectFromBus(QString("session-") + name);
            QDBusConnection::disconnectFromBus(QString("system-") + name);
        }
    }

    PrivateBus sessionBus, systemBus;
    QDBusConnection sessionService = sessionBus.connect("session-service");
    QDBusConnection systemService = systemBus.connect("system-service");
    FakeScreenSaver screenSaver;
    FakeLogin login;
    DBusWakeLock wakeLock{sessionBus.connect("session-client"), systemBus.connect("system-client")};
};

TEST_F(DBusWakeLockTest, InhibitsTheScreenSaverAndReleasesItWithItsCookie)
{
    // The service name is claimed once; only the object path changes between the rounds.
    ASSERT_TRUE(sessionService.registerService("org.freedesktop.ScreenSaver"));
    // The fake's counter is not reset between rounds, so the first round expects cookie 41 and the
    // second 42.
    uint cookie = 41;
    for (const char* path : {"/org/freedesktop/ScreenSaver", "/ScreenSaver"}) {
        SCOPED_TRACE(path);
        screenSaver.calls.clear();
        ASSERT_TRUE(sessionService.registerObject(path, &screenSaver, QDBusConnection::ExportAllSlots));
        runTask(wakeLock.enable());
        EXPECT_TRUE(wakeLock.isEnabled());
        runTask(wakeLock.enable()); // already on: no second inhibition
        runTask(wakeLock.disable());
        EXPECT_FALSE(wakeLock.isEnabled());
        runTask(wakeLock.disable());
        EXPECT_EQ(screenSaver.calls,
                  (std::vector<QString>{"Inhibit Velmora / Music is playing", "UnInhibit " + QString::number(cookie)}));
        ++cookie;
        // Unregistered so the next round finds only its own path.
        sessionService.unregisterObject(path);
    }
}

TEST_F(DBusWakeLockTest, HoldsTheLoginIdleInhibitorUntilTurnedOff)
{
    offerScreenSaver("/org/freedesktop/ScreenSaver");
    offerLogin();
    runTask(wakeLock.enable());
    // The fake joins what, who, why and mode with spaces: idle, Velmora, the reason, and block.
    ASSERT_EQ(login.calls, (std::vector<QString>{"idle Velmora Music is playing block"}));
    EXPECT_TRUE(login.inhibitorHeld());
    runTask(wakeLock.disable());
    // The last copy of the descriptor may close an event-loop turn after disable().
    EXPECT_TRUE(velmora::testing::waitUntil([&] { return !login.inhibitorHeld(); }));
}

TEST_F(DBusWakeLockTest, EitherInhibitorAloneIsEnough)
{
    // Only login1 is offered; the screen-saver name has no owner on this bus.
    offerLogin();
    runTask(wakeLock.enable());
    EXPECT_TRUE(wakeLock.isEnabled());
    EXPECT_TRUE(login.inhibitorHeld());
    runTask(wakeLock.disable());
    // The last copy of the descriptor may close an event-loop turn after disable().
    EXPECT_TRUE(velmora::testing::waitUntil([&] { return !login.inhibitorHeld(); }));
}

TEST_F(DBusWakeLockTest, FailsWhenNoInhibitorIsPresent)
{
    // With no service on either bus, enable() throws and the lock stays off.
    EXPECT_THROW(runTask(wakeLock.enable()), WakeLockError);
    EXPECT_FALSE(wakeLock.isEnabled());
    runTask(wakeLock.disable()); // nothing to release
}

TEST_F(DBusWakeLockTest, OverlappingCallsTakeEffectInOrder)
{
    offerScreenSaver("/org/freedesktop/ScreenSaver");
    // All three requests exist before the first is run; the recorded calls must still follow the
    // order in which they were made.
    auto on = wakeLock.enable();
    auto off = wakeLock.disable();
    auto onAgain = wakeLock.enable();
    runTask(std::move(on));
    runTask(std::move(off));
    runTask(std::move(onAgain));
    // The last request decides the final state: the lock ends up on.
    EXPECT_TRUE(wakeLock.isEnabled());
    EXPECT_EQ(screenSaver.calls, (std::vector<QString>{"Inhibit Velmora / Music is playing", "UnInhibit 41",
                                                       "Inhibit Velmora / Music is playing"}));
}

} // namespace

#include "wake_lock_test.moc"
