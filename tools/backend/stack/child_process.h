#pragma once

// A server process of the local stack, held by its PID.

#include <QString>
#include <QList>
#include <QStringList>

#include <utility>

#include <chrono>
#include <memory>

class QProcess;

namespace velmora::stack {

struct ChildSpec {
    QString program;
    QStringList arguments;
    QString logFile; // standard output and error are appended here
    // false: the child dies with this process (PR_SET_PDEATHSIG); true: it runs in its own
    // session and outlives this process (the command-line `start`).
    bool detached = false;
    // Variables added to the child's environment (which, unlike its command line, only
    // its owner can read): secrets go here.
    QList<std::pair<QString, QString>> environment = {};
};

class ChildProcess {
public:
    // Starts the program; throws StackError when it cannot be started at all.
    static std::unique_ptr<ChildProcess> start(const ChildSpec& spec);
    // A process started earlier (by another run of the launcher), known only by its PID.
    static std::unique_ptr<ChildProcess> adopt(qint64 pid);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    qint64 pid() const { return pid_; }
    bool alive() const;
    // SIGTERM, then SIGKILL once `grace` has passed; returns when the process is gone.
    void stop(std::chrono::milliseconds grace);

private:
    ChildProcess() = default;

    qint64 pid_ = 0;
    std::unique_ptr<QProcess> process_; // only for attached children
};

// Whether a process with this PID exists and is not a zombie.
bool processAlive(qint64 pid);
// The process's command line with NULs as blanks, or empty when it does not exist.
QString processCommandLine(qint64 pid);

} // namespace velmora::stack
