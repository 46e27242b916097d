// velmora-stack: the local backend for the demo and for hand testing.
//
//   velmora-stack start [--no-seed]   start a stack that outlives this command; writes
//                                     .stack/deployment.json and .stack/pids.json
//   velmora-stack stop                end the recorded servers
//   velmora-stack status              say what runs where
//   velmora-stack seed [PATH…]        load fixtures (default: tools/backend/seed/)
//   velmora-stack wipe                remove every document and realtime value
//   velmora-stack media               generate the seed's media into the cache now
//   velmora-stack java-archive        make the emulator's class-data archive unless java
//                                     accepts the one there (the build runs it)
//   velmora-stack now [PLAYLIST-ID]   the demo plan as seeded, with the segment of the
//                                     playlist (else the one after the segment due now)
//                                     starting at this minute
// Options: --root DIR (the repository; .stack/ lives there), --backend PROGRAM.

#include "child_process.h"
#include "demo_plan.h"
#include "fixture.h"
#include "java_archive.h"
#include "local_stack.h"
#include "media_cache.h"
#include "stack_error.h"
#include "support/clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>

#include <unistd.h>

using namespace velmora;
using namespace velmora::stack;

namespace {

// Every path sits under the repository's .stack folder, which the start command also uses as the
// stack's work directory.
struct Paths {
    QString state;       // <root>/.stack
    QString deployment;  // <root>/.stack/deployment.json
    QString pids;        // <root>/.stack/pids.json
};

// What a recorded PID's command line must contain before it is signalled, so a PID that
// the system has given to another program since is left alone.
const QString firestoreMark = QStringLiteral("com.google.cloud.datastore.emulator.firestore.CloudFirestore");
const QString backendMark = QStringLiteral("velmora-backend");

// PIDs read from pids.json, with 0 standing for none or for one that failed its check.
struct Recorded {
    qint64 firestore = 0;
    qint64 backend = 0;
};

// A missing or unreadable file, or a file that is not valid JSON, gives both PIDs as 0. Absent
// keys give 0 as well.
Recorded readPids(const Paths& paths)
{
    QFile file(paths.pids);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    try {
        const Json pids = Json::parse(file.readAll().toStdString());
        Recorded recorded{pids.value("firestore", qint64{0}), pids.value("backend", qint64{0})};
        // A recorded PID is kept only while that process's command line still holds the mark.
        // Otherwise it becomes 0, and nothing signals it later.
        if (!processCommandLine(recorded.firestore).contains(firestoreMark))
            recorded.firestore = 0;
        if (!processCommandLine(recorded.backend).contains(backendMark))
            recorded.backend = 0;
        return recorded;
    } catch (const Json::exception&) {
        return {};
    }
}

// QSaveFile writes to a temporary file and replaces pids.json only on commit, so readers never see
// a half-written record. Any failed step throws.
void writePids(const Paths& paths, const LocalStack& stack)
{
    QSaveFile file(paths.pids);
    const QByteArray text = QByteArray::fromStdString(
        Json{{"firestore", stack.firestorePid()}, {"backend", stack.backendPid()}}.dump(2) + "\n");
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw StackError("cannot write " + paths.pids.toStdString());
}

void printEndpoints(const LocalStack& stack)
{
    const Endpoints& e = stack.endpoints();
    std::printf("  deployment: %s\n", qPrintable(stack.deploymentFile()));
    std::printf("  firestore:  %s\n", qPrintable(e.firestore));
    std::printf("  database:   %s\n", qPrintable(e.database));
    std::printf("  http:       %s (auth, functions, media, /admin/)\n", qPrintable(e.http));
    std::printf("  sntp:       %s\n", qPrintable(e.sntp));
}

// Returns nullptr unless both PIDs pass their check and the deployment file exists. A stack with
// only one server alive therefore counts as not running.
std::unique_ptr<LocalStack> attachRunning(const Paths& paths)
{
    const Recorded pids = readPids(paths);
    if (!pids.firestore || !pids.backend || !QFileInfo::exists(paths.deployment))
        return nullptr;
    return LocalStack::attach(paths.deployment, pids.firestore, pids.backend);
}

// Used by the commands that act on a live stack; the error ends the command with exit code 1
// through main.
std::unique_ptr<LocalStack> requireRunning(const Paths& paths)
{
    auto stack = attachRunning(paths);
    if (!stack)
        throw StackError("no stack is running (./dev stack start)");
    return stack;
}

// Attaches when at least one recorded process still passes its check, and ends it. The PID,
// deployment and ready files are then removed whether or not anything ran, so the next start finds
// a clean folder.
void stopRecorded(const Paths& paths)
{
    const Recorded pids = readPids(paths);
    if (pids.firestore || pids.backend) {
        auto stack = LocalStack::attach(paths.deployment, pids.firestore, pids.backend);
        stack->stop();
    }
    QFile::remove(paths.pids);
    QFile::remove(paths.deployment);
    QFile::remove(paths.state + "/backend.ready.json");
}

Fixture fixtureAt(const QString& path)
{
    return QFileInfo(path).isDir() ? Fixture::fromDirectory(path) : Fixture::fromFile(path);
}

// Generates the fixture's missing media into the cache, one line of progress per file (a
// single rewritten line on a terminal).
void makeMedia(const Fixture& fixture, const QString& cacheDirectory)
{
    // Media items that name a file of their own are skipped; only recipes go to the cache.
    std::vector<Json> recipes;
    for (const auto& item : fixture.media)
        if (item.file.isEmpty())
            recipes.push_back(item.recipe);
    const MediaCache cache(cacheDirectory);
    std::size_t toGenerate = 0;
    for (const auto& recipe : recipes)
        if (!QFileInfo::exists(cache.pathFor(recipe)))
            ++toGenerate;
    // When every file is already in the cache, nothing is printed.
    if (!toGenerate)
        return;
    std::printf("Generating %zu media files into %s (once; later starts reuse them)\n", toGenerate,
                qPrintable(cache.directory()));
    std::fflush(stdout);
    // On a terminal each progress report returns to the start of the line and overwrites it;
    // otherwise each report gets its own line, which suits logs.
    const bool terminal = ::isatty(STDOUT_FILENO);
    QElapsedTimer timer;
    timer.start();
    // Called once per generated file. On a terminal, a final newline is printed after the last
    // file, when made equals toMake.
    cache.ensure(recipes, [&](std::size_t made, std::size_t toMake) {
        std::printf(terminal ? "\r  %zu of %zu made (%.0f s)" : "  %zu of %zu made (%.0f s)\n", made, toMake,
                    timer.elapsed() / 1000.0);
        if (terminal && made == toMake)
            std::printf("\n");
        std::fflush(stdout);
    });
}

// With no sources the default seed folder is loaded. Otherwise each path, file or folder, is
// appended to one fixture in the order given.
void seed(LocalStack& stack, const QStringList& sources)
{
    Fixture fixture;
    for (const QString& source : sources.isEmpty() ? QStringList{defaultSeedDirectory()} : sources)
        fixture.append(fixtureAt(source));
    QElapsedTimer timer;
    timer.start();
    // Generates the media first, with its own progress output, so the seed step then finds the
    // files in the cache.
    makeMedia(fixture, stack.options().mediaCacheDirectory);
    stack.seed(fixture);
    std::printf("Seeded %zu documents, %zu realtime values, %zu media files in %.1f s\n", fixture.documents.size(),
                fixture.realtime.size(), fixture.media.size(), timer.elapsed() / 1000.0);
}

// The demo plan as the seed has it.
Json seededDemoPlan()
{
    // The plan is read from the seed folder on disk, not from the running emulator, so earlier
    // changes to the live document do not affect it.
    const Fixture fixture = Fixture::fromDirectory(defaultSeedDirectory());
    for (const auto& document : fixture.documents)
        if (document.path == demoPlanPath)
            return document.data;
    throw StackError(std::string("the seed has no ") + demoPlanPath);
}

// Rewrites only the demo plan document, seeding the moved plan over it, and then prints the day's
// list from that plan.
void moveDemoSegment(LocalStack& stack, const std::string& playlistId)
{
    const DateTime now = scheduleClock(Clock::system().now());
    const MovedSegment moved = moveSegmentToNow(seededDemoPlan(), now, playlistId);
    Fixture fixture;
    fixture.documents.push_back({demoPlanPath, moved.plan});
    stack.seed(fixture);
    std::printf("%s, today's list (%s), as of %s on the schedule's clock (UTC+3):\n", demoPlanPath, moved.listKey.c_str(),
                clockText(now - now.startOfDay()).c_str());
    // listKey is a path of keys separated by '/': a key "a/b" walks to plan["a"]["b"], the list of
    // entries.
    const Json* list = &moved.plan;
    for (const auto& part : QString::fromStdString(moved.listKey).split('/'))
        list = &(*list)[part.toStdString()];
    for (const Json& entry : *list) {
        // startTimeMs and durationMs are millisecond offsets; the end time printed is their sum.
        const Duration start = milliseconds(entry["startTimeMs"].get<std::int64_t>());
        const Duration end = start + milliseconds(entry["durationMs"].get<std::int64_t>());
        // The entry whose start equals the moved segment's start is marked as the one starting
        // now.
        const bool placed = start == moved.start;
        std::printf("  %s-%s  %s (%s)%s\n", clockText(start).c_str(), clockText(end).c_str(),
                    entry["playlist"].value("playlistName", std::string()).c_str(),
                    entry["playlist"].value("playlistId", std::string()).c_str(), placed ? "  <- starts now" : "");
    }
}

// Exit code 2 marks a usage error, apart from 1 for a failure and 3 for a status that finds no
// stack.
int usage()
{
    std::fprintf(stderr, "usage: velmora-stack [--root DIR] [--backend PROGRAM] "
                         "start [--no-seed] | stop | status | seed [PATH…] | wipe | media | now [PLAYLIST-ID]\n");
    return 2;
}

int run(QStringList args)
{
    QString root = sourceDirectory();
    LocalStack::Options options;
    bool doSeed = true;
    QStringList rest;
    // Options may appear anywhere on the line, before or after the command. An option missing its
    // value falls through to `rest` and is treated as a command word or an argument.
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == "--root" && i + 1 < args.size())
            root = args[++i];
        else if (args[i] == "--backend" && i + 1 < args.size())
            options.backendProgram = args[++i];
        else if (args[i] == "--no-seed")
            doSeed = false;
        else if (args[i] == "-h" || args[i] == "--help")
            return usage();
        else
            rest << args[i];
    }
    if (rest.isEmpty())
        return usage();
    const QString command = rest.takeFirst();
    Paths paths;
    // .stack is resolved against the repository root, which can be changed with --root, so every
    // command run with the same root finds the same record.
    paths.state = QDir(root).absoluteFilePath(".stack");
    paths.deployment = paths.state + "/deployment.json";
    paths.pids = paths.state + "/pids.json";

    if (command == "start") {
        // A stack that is already running is reported and left alone. leaveRunning keeps the
        // attached object's destructor from stopping it.
        if (auto running = attachRunning(paths)) {
            std::printf("The stack is already running:\n");
            printEndpoints(*running);
            running->leaveRunning();
            return 0;
        }
        // Clears what is left of an earlier stack that failed the running check, such as one
        // surviving server or stale files.
        stopRecorded(paths); // whatever is left of an earlier stack
        // Detached servers outlive this command, and the work directory is the state folder, so
        // logs and the backend's ready file land in .stack.
        options.detached = true;
        options.workDirectory = paths.state;
        options.deploymentFile = paths.deployment;
        auto stack = std::make_unique<LocalStack>(options);
        QElapsedTimer timer;
        timer.start();
        stack->start();
        // The PIDs are recorded as soon as both servers answer, before seeding. The timer
        // separates server start-up from the time until the stack is ready.
        writePids(paths, *stack);
        const double started = timer.elapsed() / 1000.0;
        if (doSeed)
            seed(*stack, {});
        std::printf("Stack running (servers up in %.1f s, ready in %.1f s); stop it with ./dev stack stop\n",
                    started, timer.elapsed() / 1000.0);
        printEndpoints(*stack);
        std::printf("%s\n", qPrintable(paths.deployment));
        // Without this call the stack's destructor would stop the servers that were just started.
        stack->leaveRunning(); // the servers outlive this command
        return 0;
    }
    if (command == "stop") {
        stopRecorded(paths);
        std::printf("Stack stopped\n");
        return 0;
    }
    if (command == "status") {
        auto stack = attachRunning(paths);
        if (!stack) {
            std::printf("No stack is running\n");
            // Exit code 3 lets scripts tell "not running" apart from a failure, which gives 1.
            return 3;
        }
        std::printf("Stack running (firestore pid %lld, backend pid %lld):\n",
                    static_cast<long long>(stack->firestorePid()), static_cast<long long>(stack->backendPid()));
        printEndpoints(*stack);
        // The stats request is best effort: when the backend does not answer, status still reports
        // the stack as running and exits with 0.
        try {
            std::printf("  stats:      %s\n", stack->admin("GET", "stats").dump().c_str());
        } catch (const StackError& error) {
            std::printf("  stats:      unavailable (%s)\n", error.what());
        }
        stack->leaveRunning();
        return 0;
    }
    if (command == "seed" || command == "wipe") {
        auto stack = requireRunning(paths);
        if (command == "wipe") {
            stack->wipe();
            std::printf("Stack wiped\n");
        } else {
            seed(*stack, rest);
        }
        stack->leaveRunning();
        return 0;
    }
    if (command == "now") {
        // At most one playlist ID is accepted. With none, an empty ID is passed on and
        // moveSegmentToNow picks the segment.
        if (rest.size() > 1)
            return usage();
        auto stack = requireRunning(paths);
        moveDemoSegment(*stack, rest.isEmpty() ? std::string() : rest.first().toStdString());
        stack->leaveRunning();
        return 0;
    }
    if (command == "java-archive") {
        // Run by the build; a stack starts without the archive when this fails.
        QElapsedTimer timer;
        timer.start();
        QString reason;
        // The archive is made from the same options as a started stack, so it lands at the path
        // that start later checks.
        switch (makeJavaArchive(options, &reason)) {
        case JavaArchiveOutcome::present:
            return 0;
        case JavaArchiveOutcome::made:
            std::printf("Made %s (%.1f s)\n", qPrintable(options.javaArchive), timer.elapsed() / 1000.0);
            return 0;
        case JavaArchiveOutcome::unavailable:
            std::fprintf(stderr, "velmora-stack: no class-data archive for the Firestore emulator: %s\n",
                         qPrintable(reason));
            return 1;
        }
        // Reached only if makeJavaArchive returns a value outside the three listed cases.
        return 1;
    }
    // Needs no running stack: it fills the cache that a later start or seed reads.
    if (command == "media") {
        const Fixture fixture = Fixture::fromDirectory(defaultSeedDirectory());
        QElapsedTimer timer;
        timer.start();
        makeMedia(fixture, options.mediaCacheDirectory);
        std::printf("%zu media files ready in %s (%.1f s)\n", fixture.media.size(),
                    qPrintable(options.mediaCacheDirectory), timer.elapsed() / 1000.0);
        return 0;
    }
    return usage();
}

} // namespace

// Any exception that escapes a command, StackError included, is printed with the program's name
// and gives exit code 1.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    try {
        return run(args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmora-stack: %s\n", error.what());
        return 1;
    }
}
