/*
 * Starts, adopts, watches and stops the processes of the local stack. An attached child runs
 * through a QProcess owned by its ChildProcess and gets SIGKILL when the launcher dies. A detached
 * or adopted one is known only by its PID and is signalled directly, with liveness read from /proc
 * so that a zombie counts as gone. stop escalates from SIGTERM to SIGKILL once the grace period
 * has passed, and the destructor kills an attached child that is still running.
 */
#include "child_process.h"

#include "stack_error.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace velmora::stack {
namespace {

// Polls every 10 ms until the process is gone or the limit has passed, and returns either way
// without telling which.
void waitGone(qint64 pid, std::chrono::milliseconds limit)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (processAlive(pid) && !elapsed.hasExpired(limit.count()))
        QThread::msleep(10);
}

} // namespace

bool processAlive(qint64 pid)
{
    // Signal 0 only checks that the PID exists and may be signalled; any failure, a permission
    // refusal included, counts as not alive.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    // A child that has exited but is not reaped yet still answers kill(0).
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The state letter sits two bytes after the command name's closing parenthesis. The name may
    // itself contain ')', so the last one is used. Z (zombie) and X (dead) count as gone, and a
    // line that cannot be parsed counts as alive.
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || close + 2 >= line.size() || (line[close + 2] != 'Z' && line[close + 2] != 'X');
}

QString processCommandLine(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray text = file.readAll();
    // /proc separates the arguments with NULs; the final NUL becomes a trailing blank, which
    // trimmed() removes.
    text.replace('\0', ' ');
    return QString::fromLocal8Bit(text).trimmed();
}

std::unique_ptr<ChildProcess> ChildProcess::start(const ChildSpec& spec)
{
    std::unique_ptr<ChildProcess> child(new ChildProcess);
    auto process = std::make_unique<QProcess>();
    process->setProgram(spec.program);
    process->setArguments(spec.arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    // Added variables overlay a copy of this process's environment; with none, the child simply
    // inherits the environment.
    if (!spec.environment.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : spec.environment)
            environment.insert(name, value);
        process->setProcessEnvironment(environment);
    }
    if (!spec.logFile.isEmpty()) {
        process->setStandardOutputFile(spec.logFile, QIODevice::Append);
        process->setStandardErrorFile(spec.logFile, QIODevice::Append);
    }
    const bool detached = spec.detached;
    // Taken before the fork, so the child can compare its parent PID with it after prctl.
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec.
    process->setChildProcessModifier([detached, parent] {
        if (detached) {
            ::setsid();
        } else {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have died between fork and prctl.
            if (::getppid() != parent)
                ::_exit(1);
        }
    });
    if (detached) {
        qint64 pid = 0;
        // A detached child keeps no QProcess; as with adopt, only its PID is stored, so stop and
        // alive work through signals and /proc.
        if (!process->startDetached(&pid) || pid <= 0)
            throw StackError("cannot start " + spec.program.toStdString());
        child->pid_ = pid;
        return child;
    }
    process->start();
    // Waits up to ten seconds for the program to start.
    if (!process->waitForStarted(10000))
        throw StackError("cannot start " + spec.program.toStdString() + ": " +
                         process->errorString().toStdString());
    child->pid_ = process->processId();
    child->process_ = std::move(process);
    return child;
}

std::unique_ptr<ChildProcess> ChildProcess::adopt(qint64 pid)
{
    std::unique_ptr<ChildProcess> child(new ChildProcess);
    child->pid_ = pid;
    return child;
}

ChildProcess::~ChildProcess()
{
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(2000);
    }
}

bool ChildProcess::alive() const
{
    // An attached child counts as alive only while QProcess reports it running and /proc shows it
    // is not a zombie.
    if (process_)
        return process_->state() != QProcess::NotRunning && processAlive(pid_);
    return processAlive(pid_);
}

void ChildProcess::stop(std::chrono::milliseconds grace)
{
    if (process_) {
        if (process_->state() == QProcess::NotRunning)
            return;
        process_->terminate();
        // terminate sends SIGTERM; after the grace period kill sends SIGKILL, followed by at most
        // five more seconds of waiting.
        if (!process_->waitForFinished(static_cast<int>(grace.count()))) {
            process_->kill();
            process_->waitForFinished(5000);
        }
        return;
    }
    if (!processAlive(pid_))
        return;
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    waitGone(pid_, grace);
    if (processAlive(pid_)) {
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
        waitGone(pid_, std::chrono::seconds(5));
    }
}

} // namespace velmora::stack
