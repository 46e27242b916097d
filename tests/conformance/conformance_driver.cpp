// Starts a local stack, seeds the conformance fixture and runs the Node test files of
// this folder (node --test) against it. Exit status: node's.
//   conformance_driver NODE TEST_FOLDER NODE_PACKAGES

#include "stack/local_stack.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

using namespace velmora;

// Checks its three arguments (usage error: 2) and that the Firebase package sits in the packages
// folder. It then starts a local stack and seeds it from the test folder's fixture.json. Node's
// test runner is launched on every *.test.mjs file, sorted by name, one file at a time. The runner
// is given the stack's deployment file and the packages folder through the environment and shares
// this process's output. Through PR_SET_PDEATHSIG, node is killed if the driver dies. The driver
// waits with no time limit and returns node's exit code. A crash of node, a failed start or any
// exception gives 1. After a failing run, the last 4000 bytes of backend.log are printed before
// the stack goes out of scope.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: conformance_driver NODE TEST_FOLDER NODE_PACKAGES\n");
        return 2;
    }
    const QString node = args[1];
    const QDir tests(args[2]);
    const QString packages = args[3];
    if (!QDir(packages + "/node_modules/firebase").exists()) {
        std::fprintf(stderr, "the Firebase SDK is not installed in %s (./dev installs it)\n", qPrintable(packages));
        return 1;
    }
    try {
        stack::LocalStack stack;
        stack.start();
        stack.seedFile(tests.filePath("fixture.json"));

        QProcess runner;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VELMORA_DEPLOYMENT", stack.deploymentFile());
        environment.insert("VELMORA_NODE_PACKAGES", packages);
        runner.setProcessEnvironment(environment);
        runner.setProcessChannelMode(QProcess::ForwardedChannels);
        runner.setWorkingDirectory(tests.path());
        runner.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        QStringList arguments{"--test", "--test-concurrency=1"};
        for (const QString& file : tests.entryList({"*.test.mjs"}, QDir::Files, QDir::Name))
            arguments << tests.filePath(file);
        runner.start(node, arguments);
        if (!runner.waitForStarted(10000)) {
            std::fprintf(stderr, "cannot run %s\n", qPrintable(node));
            return 1;
        }
        runner.waitForFinished(-1);
        if (runner.exitStatus() != QProcess::NormalExit)
            return 1;
        if (runner.exitCode() != 0) {
            // The stack's folder goes with it: show the end of the backend's log now.
            QFile log(QDir(stack.workDirectory()).filePath("backend.log"));
            if (log.open(QIODevice::ReadOnly)) {
                log.seek(std::max<qint64>(0, log.size() - 4000));
                std::fprintf(stderr, "--- end of backend.log ---\n%s\n", log.readAll().constData());
            }
        }
        return runner.exitCode();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "conformance_driver: %s\n", error.what());
        return 1;
    }
}
