#pragma once

// Keeping the machine and its display awake while music plays.

#include <QCoro/QCoroTask>
#include <QDBusConnection>

#include <memory>
#include <stdexcept>

namespace velmora {

// No inhibitor took the request (none present, or each refused it).
class WakeLockError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WakeLock {
public:
    virtual ~WakeLock() = default;
    // Keeps the machine and the display awake until disable(); again while on: nothing.
    virtual QCoro::Task<void> enable() = 0;
    // Lets them sleep again; while off: nothing.
    virtual QCoro::Task<void> disable() = 0;
    virtual bool isEnabled() const = 0;
};

// On the desktop's D-Bus services: org.freedesktop.ScreenSaver's Inhibit on the session
// bus (the display) and, where present, systemd-logind's "idle" inhibitor on the system
// bus (a descriptor held open). enable() succeeds when at least one of them took it.
// Calls are carried out one after another in the order they were made.
class DBusWakeLock final : public WakeLock {
public:
    DBusWakeLock();
    DBusWakeLock(QDBusConnection sessionBus, QDBusConnection systemBus);
    ~DBusWakeLock() override; // releases what is held, without waiting

    QCoro::Task<void> enable() override;
    QCoro::Task<void> disable() override;
    bool isEnabled() const override;

    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace velmora
