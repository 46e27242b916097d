/*
 * Keeps the desktop's screen saver and logind's idle handling from acting while enabled, through
 * D-Bus calls that State carries out. enable() and disable() each start State::run on a shared
 * State, which first takes a turn so that calls run one after another in the order they were made,
 * then turns on or off and hands the turn to the next waiter. Turning on asks the screen saver on
 * the session bus for a cookie and logind on the system bus for a descriptor, and fails only when
 * neither is obtained. The destructor releases whatever is still held without waiting for any
 * reply.
 */
#include "platform/wake_lock.h"

#include <QCoro/QCoroSignal>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QStringList>

#include <coroutine>
#include <deque>
#include <optional>

namespace velmora {

namespace {

constexpr auto screenSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* screenSaverPaths[] = {"/org/freedesktop/ScreenSaver", "/ScreenSaver"};
constexpr auto applicationName = "Velmora";
constexpr auto reason = "Music is playing";

// Awaits the finished signal only when the reply is not already in, then returns the reply, which
// may be an error message rather than a ReplyMessage.
QCoro::Task<QDBusMessage> call(QDBusConnection bus, QDBusMessage message)
{
    QDBusPendingCallWatcher watcher(bus.asyncCall(message));
    if (!watcher.isFinished())
        co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    co_return watcher.reply();
}

} // namespace

struct DBusWakeLock::State {
    QDBusConnection session;
    QDBusConnection system;
    bool enabled = false;
    // The screen saver's inhibition handle, which UnInhibit needs back on the same object path it
    // came from (cookiePath).
    std::optional<uint> cookie;
    QString cookiePath;
    // The descriptor logind returns; the idle inhibitor stays in force while it is held open.
    QDBusUnixFileDescriptor idleInhibitor;

    // Calls run one at a time, in order.
    bool busy = false;
    // Coroutines suspended in Turn, waiting for the one running call to end its turn.
    std::deque<std::coroutine_handle<>> queue;

    struct Turn {
        State* state;
        // When free, the caller claims the turn and goes on without suspending; otherwise
        // await_suspend queues it.
        bool await_ready() noexcept
        {
            if (state->busy)
                return false;
            state->busy = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> h) { state->queue.push_back(h); }
        void await_resume() noexcept {}
    };
    // Must run once per turn taken, even when the call failed; otherwise every later call would
    // stay queued.
    void endTurn()
    {
        if (queue.empty()) {
            busy = false;
            return;
        }
        auto next = queue.front();
        queue.pop_front();
        // The next waiter resumes inside this call, before endTurn returns.
        next.resume(); // stays busy: the turn passes on
    }

    State(QDBusConnection sessionBus, QDBusConnection systemBus)
        : session(std::move(sessionBus)), system(std::move(systemBus))
    {
    }

    // Asks only for what is not yet held, so a retried enable() keeps an earlier cookie or
    // descriptor.
    static QCoro::Task<void> turnOn(std::shared_ptr<State> self)
    {
        QStringList failures;
        if (!self->cookie) {
            // Tries each object path in order and stops at the first one that returns a cookie;
            // each refusal is kept for the error text.
            for (const char* path : screenSaverPaths) {
                auto message = QDBusMessage::createMethodCall(screenSaverService, path, screenSaverService, "Inhibit");
                message << QString(applicationName) << QString(reason);
                const QDBusMessage reply = co_await call(self->session, message);
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                    self->cookie = reply.arguments().first().toUInt();
                    self->cookiePath = path;
                    break;
                }
                failures << QStringLiteral("screen saver at %1: %2").arg(path, reply.errorMessage());
            }
        }
        // Skipped when the system bus is not connected; the screen saver alone then decides
        // success.
        if (!self->idleInhibitor.isValid() && self->system.isConnected()) {
            auto message = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                          "org.freedesktop.login1.Manager", "Inhibit");
            message << QString("idle") << QString(applicationName) << QString(reason) << QString("block");
            const QDBusMessage reply = co_await call(self->system, message);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                self->idleInhibitor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
            if (!self->idleInhibitor.isValid())
                failures << "login1: " + (reply.errorMessage().isEmpty() ? QString("no descriptor") : reply.errorMessage());
        }
        // Throws only when neither inhibitor is held, so enabled becomes true with just one of
        // them, e.g. a cookie but no logind descriptor.
        if (!self->cookie && !self->idleInhibitor.isValid())
            throw WakeLockError(("no inhibitor took the wake lock (" + failures.join("; ") + ")").toStdString());
        self->enabled = true;
    }

    static QCoro::Task<void> turnOff(std::shared_ptr<State> self)
    {
        // Local state is cleared before the await, so isEnabled() reads false at once.
        self->enabled = false;
        self->idleInhibitor = QDBusUnixFileDescriptor(); // closing it ends the inhibitor
        if (!self->cookie)
            co_return;
        auto message = QDBusMessage::createMethodCall(screenSaverService, self->cookiePath, screenSaverService, "UnInhibit");
        // The cookie is forgotten before the reply arrives, so a refused UnInhibit is not retried
        // by a later disable().
        message << *std::exchange(self->cookie, std::nullopt);
        const QDBusMessage reply = co_await call(self->session, message);
        if (reply.type() != QDBusMessage::ReplyMessage)
            throw WakeLockError(("the screen saver refused to end the inhibition: " + reply.errorMessage()).toStdString());
    }

    // Holds its own shared_ptr to State, so a queued call keeps State alive even when the
    // DBusWakeLock has gone.
    static QCoro::Task<void> run(std::shared_ptr<State> self, bool on)
    {
        Turn turn{self.get()};
        co_await turn;
        std::exception_ptr failure;
        try {
            // disable() also runs turnOff when enabled is false but a cookie or descriptor is
            // still held.
            if (on && !self->enabled)
                co_await turnOn(self);
            else if (!on && (self->enabled || self->cookie || self->idleInhibitor.isValid()))
                co_await turnOff(self);
        } catch (...) {
            // The failure is held until the turn has passed on, then rethrown to the caller.
            failure = std::current_exception();
        }
        self->endTurn();
        if (failure)
            std::rethrow_exception(failure);
    }
};

DBusWakeLock::DBusWakeLock() : DBusWakeLock(QDBusConnection::sessionBus(), QDBusConnection::systemBus()) {}

DBusWakeLock::DBusWakeLock(QDBusConnection sessionBus, QDBusConnection systemBus)
    : _state(std::make_shared<State>(std::move(sessionBus), std::move(systemBus)))
{
}

// The UnInhibit call is sent without a reply being awaited; resetting the cookie keeps any later
// turnOff from sending it again.
DBusWakeLock::~DBusWakeLock()
{
    _state->idleInhibitor = QDBusUnixFileDescriptor();
    if (_state->cookie) {
        auto message = QDBusMessage::createMethodCall(screenSaverService, _state->cookiePath, screenSaverService, "UnInhibit");
        message << *_state->cookie;
        _state->session.asyncCall(message); // not waited for
        _state->cookie.reset();
    }
}

QCoro::Task<void> DBusWakeLock::enable() { return State::run(_state, true); }

QCoro::Task<void> DBusWakeLock::disable() { return State::run(_state, false); }

bool DBusWakeLock::isEnabled() const { return _state->enabled; }

} // namespace velmora
