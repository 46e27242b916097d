#include "java_archive.h"

#include "child_process.h"
#include "http_call.h"
#include "stack_error.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QThread>

#include <cstdio>

#include <unistd.h>

namespace velmora::stack {
namespace {

using namespace std::chrono_literals;

int freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw StackError("no free TCP port on 127.0.0.1");
    return probe.serverPort();
}

// Starts the emulator archiving into `file` and waits until it answers; false when it
// exited first (a port taken meanwhile) or did not answer in time.
bool trainingRun(const LocalStack::Options& options, const QString& file, const QString& log)
{
    const int port = freePort();
    QStringList arguments{QStringLiteral("-XX:ArchiveClassesAtExit=") + file};
    arguments << firestoreEmulatorArguments(options, port);
    auto emulator = ChildProcess::start({.program = options.javaProgram, .arguments = arguments, .logFile = log});
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    QElapsedTimer elapsed;
    elapsed.start();
    bool answered = false;
    while (!answered && emulator->alive() && !elapsed.hasExpired(60000)) {
        const HttpReply reply = httpCall("GET", url, {}, {}, 1s);
        answered = reply.status == 200 && reply.body.trimmed() == "Ok";
        if (!answered)
            QThread::msleep(50);
    }
    // The first requests of a fresh emulator load as many classes again as its start (a
    // first seed takes seconds, later ones a fraction of one): make the kinds the stack
    // and the tests make, so their classes are in the archive too.
    if (answered) {
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        const QString database = QStringLiteral("projects/%1/databases/(default)").arg(LocalStack::projectId);
        const QString document = database + QStringLiteral("/documents/archive/first");
        const HttpHeaders owner{{"Authorization", "Bearer owner"}};
        const QByteArray write = QStringLiteral(R"({"writes": [{"update": {"name": "%1", "fields": {"text": )"
                                                R"({"stringValue": "a"}, "count": {"integerValue": "1"}}}}]})")
                                     .arg(document)
                                     .toUtf8();
        httpCall("POST", QUrl(base + "/v1/" + database + "/documents:commit"), write, owner);
        httpCall("GET", QUrl(base + "/v1/" + document), {}, owner);
        httpCall("GET", QUrl(base + "/v1/" + document)); // through the rules
        httpCall("DELETE", QUrl(base + "/emulator/v1/" + database + "/documents"), {}, owner);
    }
    // The archive is written while the JVM shuts down: give it the time that takes.
    emulator->stop(60s);
    return answered;
}

} // namespace

bool javaAcceptsArchive(const LocalStack::Options& options, const QString& archive)
{
    if (!QFileInfo(archive).isFile())
        return false;
    QProcess java;
    java.setProgram(options.javaProgram);
    java.setArguments({QStringLiteral("-XX:SharedArchiveFile=") + archive, QStringLiteral("-Xshare:on"),
                       QStringLiteral("-cp"), options.firestoreJar, QStringLiteral("-version")});
    java.setStandardInputFile(QProcess::nullDevice());
    java.setProcessChannelMode(QProcess::MergedChannels);
    java.start();
    if (!java.waitForFinished(30000)) {
        java.kill();
        java.waitForFinished();
        return false;
    }
    return java.exitStatus() == QProcess::NormalExit && java.exitCode() == 0;
}

JavaArchiveOutcome makeJavaArchive(const LocalStack::Options& options, QString* reason)
{
    const auto unavailable = [&](const QString& why) {
        if (reason)
            *reason = why;
        return JavaArchiveOutcome::unavailable;
    };
    const QString archive = options.javaArchive;
    if (archive.isEmpty())
        return unavailable(QStringLiteral("no archive file is configured"));
    if (javaAcceptsArchive(options, archive))
        return JavaArchiveOutcome::present;
    if (!QFileInfo::exists(options.firestoreJar))
        return unavailable(QStringLiteral("no emulator at ") + options.firestoreJar);
    if (!QDir().mkpath(QFileInfo(archive).absolutePath()))
        return unavailable(QStringLiteral("cannot create the folder of ") + archive);

    // Files of this run only: another run may be making its own at the same time.
    const QString temporary = QStringLiteral("%1.%2.tmp").arg(archive).arg(::getpid());
    const QString log = temporary + QStringLiteral(".log");
    QFile::remove(temporary);
    QFile::remove(log);
    const auto cleanUp = [&] {
        QFile::remove(temporary);
        QFile::remove(log);
    };
    try {
        if (!trainingRun(options, temporary, log)) {
            const QString why = QStringLiteral("the emulator did not come up (see %1)").arg(log);
            QFile::remove(temporary);
            return unavailable(why);
        }
    } catch (const StackError& error) {
        cleanUp();
        return unavailable(QString::fromStdString(error.what()));
    }
    if (!javaAcceptsArchive(options, temporary)) {
        cleanUp();
        return unavailable(QStringLiteral("java did not write an archive it accepts"));
    }
    // rename() replaces an archive java refused in one step.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(archive).constData()) != 0) {
        cleanUp();
        return unavailable(QStringLiteral("cannot move the archive to ") + archive);
    }
    QFile::remove(log);
    return JavaArchiveOutcome::made;
}

} // namespace velmora::stack
