// velmora_soak MINUTES: the installed player left running in real time, as a store runs it
// (`./dev soak [MINUTES]`, which builds it first; never part of the test run).
//
// It starts a local stack of its own in build/dev/soak (token lifetime shortened, so that
// refreshes happen within the run, and the demo plan's segment moved to this minute, the
// plan covering the run), runs `tools/demo --headless` on it as a new device with the
// widget driver loaded, registers with DEMO01, presses "Başlat" and then watches once a
// minute: the screen's status and error texts, the presence record, the backend's counts
// and the client's RSS and CPU. At the end it prints a report and stops what it started.
// Exit code 0 when the player still plays and no error text was seen, else 1.
//
// Options: --token-lifetime SECONDS (600; 0 keeps the stack's own), --sample SECONDS (60).

#include "stack/local_stack.h"
#include "stack/stack_error.h"
#include "widget_driver_client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

using namespace velmora;
using velmora::testing::WidgetDriver;

namespace {

// Both paths come from build-time macros; every file the soak makes (stack state, device folder,
// driver socket, output log, lock) lives under kSoakHome, so a soak never touches another stack's
// state.
const QString kSourceDir = QStringLiteral(VELMORA_SOURCE_DIR_PATH);
const QString kSoakHome = QStringLiteral(VELMORA_SOAK_HOME);
const QString kBranchCode = QStringLiteral("DEMO01");
const QString kDevice = QStringLiteral("soak");
// Status-text prefix that means playback is running: registerAndStart and sample test it with
// startsWith, and progress strips it with mid(kPlaying.size()) to show only the track part.
const QString kPlaying = QStringLiteral("Çalıyor: ");

// Written only by onSignal and read by the sampling loop in Soak::run; volatile sig_atomic_t lets
// the handler's write be seen by that loop.
volatile sig_atomic_t interrupted = 0;

// Flushes after every line so progress shows at once even when stdout is a pipe or a file.
void say(const QString& line)
{
    std::printf("[soak] %s\n", qPrintable(line));
    std::fflush(stdout);
}

QString utcText(const QDateTime& at) { return at.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + " UTC"; }

// The first three fields of /proc/loadavg, the 1, 5 and 15 minute load averages; "?" when the file
// cannot be read or has fewer than three fields.
QString loadText()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 3 ? QString::fromLatin1(fields[0] + ", " + fields[1] + ", " + fields[2]) : QStringLiteral("?");
}

// What /proc says of one process.
struct Usage {
    // True only when /proc/PID/stat was read, had enough fields and the state was not Z; rssMb may
    // still be filled when this stays false.
    bool alive = false;
    double rssMb = 0;
    double cpuSeconds = 0; // user and system time so far
};

// Reads both /proc files, and returns the default Usage (not alive, zeros) if either cannot be
// opened, as when the process is gone. VmRSS is given in kB, so "VmRSS:   204800 kB" gives mid(6)
// "204800 kB", first word 204800, and 204800 / 1024 = 200 MB.
Usage usageOf(qint64 pid)
{
    Usage usage;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
        return usage;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            usage.rssMb = line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    // "pid (name) state …": utime and stime are the 14th and 15th fields.
    const QByteArray text = stat.readAll();
    // Splitting after the last ')' and its following space skips the process name, which may
    // itself hold spaces or parentheses; fields[0] is then the state (field 3), so utime (field
    // 14) is fields[11] and stime (field 15) is fields[12].
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // A zombie still has /proc entries but no longer runs, so it counts as not alive.
    if (fields.size() < 13 || fields[0] == "Z")
        return usage;
    // utime and stime are in clock ticks; dividing their sum by ticks per second gives CPU
    // seconds, e.g. 1500 ticks at 100 per second is 15 s.
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    usage.cpuSeconds = (fields[11].toDouble() + fields[12].toDouble()) / ticks;
    usage.alive = true;
    return usage;
}

// The velmora_client that `parent` (the demo's shell) started; 0 while there is none.
qint64 childClient(qint64 parent)
{
    // Scans every numeric /proc entry and returns the first match in directory order; only a
    // direct child of `parent` matches, since fields[1] here is the parent pid (field 4 of stat).
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The name is the text between the first '(' and the last ')', so a name containing
        // parentheses stays whole.
        const QByteArray name = text.mid(text.indexOf('(') + 1, text.lastIndexOf(')') - text.indexOf('(') - 1);
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (name == "velmora_client" && fields.size() > 1 && fields[1].toLongLong() == parent)
            return pid;
    }
    return 0;
}

// The stack launcher on the soak's own state folder.
struct StackCommand {
    int exitCode = -1;
    QString output;
};

// Runs the stack script with VELMORA_STACK_ROOT set to the soak's home, so every command acts on
// the soak's own stack. The output of both channels is collected in one string, and echoed as it
// arrives when `echo` is set. exitCode is -1 when the script did not end normally.
StackCommand runStack(const QStringList& arguments, bool echo)
{
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_STACK_ROOT"), kSoakHome);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    StackCommand result;
    const auto take = [&] {
        const QByteArray got = process.readAll();
        result.output += QString::fromUtf8(got);
        if (echo && !got.isEmpty()) {
            std::fwrite(got.data(), 1, std::size_t(got.size()), stdout);
            std::fflush(stdout);
        }
    };
    process.start(kSourceDir + QStringLiteral("/tools/backend/stack/stack"), arguments);
    // Media generation and the start take their time; their progress is shown as it comes.
    while (process.state() != QProcess::NotRunning && !process.waitForFinished(200))
        take();
    // A final read after the process ends, so output written just before exit is kept too.
    take();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

// Minutes of the schedule's day the segments `now` printed cover, from `from` on: the
// first minute at or after `from` that no segment covers (1440 when the day is covered).
int coveredUntil(const QString& nowOutput, int from)
{
    // Each segment is a pair of (start minute, end minute) of the day; the end is exclusive, so
    // 11:00-12:30 becomes (660, 750).
    std::vector<std::pair<int, int>> segments;
    // Matches indented lines that begin "HH:MM-HH:MM" followed by whitespace; other lines of the
    // `now` output are ignored.
    static const QRegularExpression line(QStringLiteral("^\\s+(\\d\\d):(\\d\\d)-(\\d\\d):(\\d\\d)\\s"),
                                         QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(nowOutput); it.hasNext();) {
        const auto m = it.next();
        segments.emplace_back(m.captured(1).toInt() * 60 + m.captured(2).toInt(),
                              m.captured(3).toInt() * 60 + m.captured(4).toInt());
    }
    // Repeats passes until no segment extends `reached`, so segments may come in any order and may
    // overlap. Example with from 600: segments (540, 660) and (660, 750) give 660, then 750, then
    // a pass with no growth, so 750 is returned. A segment ending exactly at `reached` does not
    // extend it.
    int reached = from;
    for (bool grew = true; grew && reached < 1440;) {
        grew = false;
        for (const auto& [start, end] : segments)
            if (start <= reached && end > reached) {
                reached = end;
                grew = true;
            }
    }
    return reached;
}

// Error texts seen, each with when it was first and last seen and how often.
class ErrorLog {
public:
    // Entries are keyed by source plus trimmed text, so one text from two labels counts as two
    // entries, and blank texts are dropped. A repeated text only raises the count and moves
    // `last`.
    void seen(const QString& where, const QString& text, int minute)
    {
        if (text.trimmed().isEmpty())
            return;
        auto& entry = _entries[where + QStringLiteral(": ") + text.trimmed()];
        if (entry.count++ == 0)
            entry.first = minute;
        entry.last = minute;
    }
    bool empty() const { return _entries.empty(); }
    std::size_t size() const { return _entries.size(); }
    // Lines come out in the map's key order (source, then text), not in the order first seen.
    QStringList lines() const
    {
        QStringList out;
        for (const auto& [text, entry] : _entries)
            out << QStringLiteral("%1 (minute %2 to %3, %4 time%5)")
                       .arg(text)
                       .arg(entry.first)
                       .arg(entry.last)
                       .arg(entry.count)
                       .arg(entry.count == 1 ? "" : "s");
        return out;
    }

private:
    struct Entry {
        int count = 0;
        int first = 0;
        int last = 0;
    };
    std::map<QString, Entry> _entries;
};

// The demo run the soak drives: `tools/demo --headless` in a process group of its own,
// its output (the client's included) kept in a file and read line by line.
class DemoRun {
public:
    // The environment is built from the driver's and then stripped of the display, deployment and
    // XDG variables, so the headless demo does not take them from the caller's session. setpgid(0,
    // 0) runs in the child before exec and gives it a process group of its own, which stop signals
    // as a whole. The log file is truncated, so each run's output replaces the last.
    explicit DemoRun(const QString& driverSocket, const QString& logFile)
        : driver(driverSocket), _log(logFile)
    {
        _log.open(QIODevice::WriteOnly | QIODevice::Truncate);
        auto env = driver.environment(QProcessEnvironment::systemEnvironment());
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "VELMORA_DEPLOYMENT", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("VELMORA_DEMO_HOME"), kSoakHome);
        env.insert(QStringLiteral("VELMORA_STACK_ROOT"), kSoakHome);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
        process.start(kSourceDir + QStringLiteral("/tools/demo"),
                      {QStringLiteral("--headless"), QStringLiteral("--device"), kDevice});
    }
    ~DemoRun() { stop(); }

    // SIGTERM to its group: the demo stops the client, Xvfb and the screenshots.
    void stop()
    {
        // A negative pid signals the whole group. SIGTERM is sent first with up to 60 s to finish;
        // only then SIGKILL and another 10 s. The final readLines keeps the output written while
        // shutting down.
        if (process.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(-process.processId()), SIGTERM);
        if (!process.waitForFinished(60000)) {
            ::kill(static_cast<pid_t>(-process.processId()), SIGKILL);
            process.waitForFinished(10000);
        }
        readLines();
    }

    bool running() const { return process.state() != QProcess::NotRunning; }

    // New complete lines of its output (also written to the log file).
    QStringList readLines()
    {
        // Only complete lines are returned; a trailing partial line waits in _pending until its
        // newline arrives. Example: "a\nb" returns ["a"] and keeps "b".
        _pending += process.readAll();
        QStringList lines;
        for (qsizetype end; (end = _pending.indexOf('\n')) >= 0;) {
            const QByteArray line = _pending.left(end);
            _pending.remove(0, end + 1);
            _log.write(line + '\n');
            lines << QString::fromUtf8(line);
        }
        _log.flush();
        return lines;
    }

    // Public so that Soak can use the driver and the process directly.
    WidgetDriver driver;
    QProcess process;

private:
    QFile _log;
    QByteArray _pending;
};

// What one minute's look at the player found.
struct Sample {
    // The minute of the run that the sample stands for, not the sample's index; run passes index *
    // _sampleSeconds / 60.
    int minute = 0;
    bool clientAlive = false;
    bool answers = false; // the driver answered
    // True only when the screen answered, the status starts with kPlaying and the stop button is
    // enabled.
    bool playing = false;
    QString status;
    Usage usage;
    // Filled in by Soak::run after sample returns; sample leaves it at 0.
    double cpuPercent = 0; // over the interval since the previous sample
    Json presence;
    Json stats;
};

// Drives one soak: startStack, then a DemoRun, then registerAndStart, then one Sample per interval
// until the run ends, then report. The private fields collect what the samples find across the
// whole run, and report prints them.
class Soak {
public:
    Soak(int minutes, int tokenLifetime, int sampleSeconds)
        : _minutes(minutes), _tokenLifetime(tokenLifetime), _sampleSeconds(sampleSeconds)
    {
    }

    int run();

private:
    bool startStack();
    bool registerAndStart(DemoRun& demo);
    Sample sample(DemoRun& demo, int minute);
    void takeOutput(DemoRun& demo, int minute);
    void progress(const Sample& s) const;
    void report(const Sample& first, const Sample& last);
    Json admin(const QByteArray& method, const QString& path, const Json& body = nullptr);

    int _minutes;
    int _tokenLifetime;
    int _sampleSeconds;
    std::unique_ptr<stack::LocalStack> _stack;
    // 0 until the demo's velmora_client is found; usageOf and the report use it.
    qint64 _clientPid = 0;
    QDateTime _started;
    QString _loadBefore;
    QString _logFile;
    // Empty until a presence record shows a 32-hex-digit id; the first such id is kept, and every
    // later record must match it.
    QString _deviceId;
    ErrorLog _errors;
    int _trackStarts = 0;
    int _notPlayingSamples = 0;
    // Capped at 20 entries, while _notPlayingSamples counts all of them.
    QStringList _notPlayingAt;
    double _maxRssMb = 0;
    double _firstCpu = 0;
    qint64 _maxPresenceAgeS = 0;
    bool _presenceOk = true;
    QStringList _presenceFaults;
    // Stats taken just before the first sample; the report prints the refreshes and calls since
    // then.
    Json _statsBefore;
    QString _clientEnd;
};

// A StackError is turned into a printed message and a null Json, so one failed admin call does not
// end the run. Callers must therefore accept null, as the is_object checks and statValue's -1 do.
Json Soak::admin(const QByteArray& method, const QString& path, const Json& body)
{
    try {
        return _stack->admin(method, path, body);
    } catch (const stack::StackError& error) {
        say(QStringLiteral("admin call failed: ") + QString::fromStdString(error.what()));
        return nullptr;
    }
}

// Steps in order: stop a leftover stack, generate media, start, attach to the recorded deployment,
// shorten token lifetime, print the plan with `now`, and check that it covers the run. A nonzero
// exit code at any step returns false.
bool Soak::startStack()
{
    // Under the soak's lock, a stack recorded in its folder is one a soak left behind.
    runStack({QStringLiteral("stop")}, false);
    if (runStack({QStringLiteral("media")}, true).exitCode != 0)
        return false;
    const StackCommand started = runStack({QStringLiteral("start")}, true);
    if (started.exitCode != 0)
        return false;
    try {
        _stack = stack::LocalStack::attach(kSoakHome + QStringLiteral("/.stack/deployment.json"), 0, 0);
    } catch (const stack::StackError& error) {
        say(QStringLiteral("the stack cannot be reached: ") + QString::fromStdString(error.what()));
        return false;
    }
    _stack->leaveRunning();
    // Before the client signs up, so that its first token already has the short lifetime.
    if (_tokenLifetime > 0) {
        admin("POST", QStringLiteral("token-lifetime"), Json{{"seconds", _tokenLifetime}});
        say(QStringLiteral("ID tokens last %1 s on this stack").arg(_tokenLifetime));
    }
    const StackCommand now = runStack({QStringLiteral("now")}, true);
    if (now.exitCode != 0)
        return false;
    // Something must be due for the whole run (or until the day's end, after which the
    // next day's plan takes over).
    const QDateTime schedule = QDateTime::currentDateTimeUtc().addSecs(3 * 3600);
    const int from = schedule.time().hour() * 60 + schedule.time().minute();
    const int until = coveredUntil(now.output, from);
    // The run needs segments up to the minute after it ends, but no further than midnight.
    // Example: from 600 and 60 minutes needs coverage up to 661; from 1400 and 60 minutes needs
    // only 1440.
    const int needed = std::min(from + _minutes + 1, 1440);
    if (until < needed) {
        say(QStringLiteral("the plan leaves the run without a segment from minute %1 of the day").arg(until));
        return false;
    }
    say(QStringLiteral("the plan has a segment due for the whole run%1")
            .arg(from + _minutes + 1 > 1440 ? QStringLiteral(" (until midnight; then the next day's plan)") : QString()));
    return true;
}

bool Soak::registerAndStart(DemoRun& demo)
{
    auto& d = demo.driver;
    // Each wait also drains the demo's output, counted as minute 0, so player errors logged during
    // setup are recorded and the pipe keeps flowing.
    const auto alive = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return WidgetDriver::waitUntil(
            [&] {
                takeOutput(demo, 0);
                return done();
            },
            demo.process, limit);
    };
    // The limits are 5 minutes for the client to connect, 2 for the register screen and the track
    // list, and 1 each for the player page and for playback. Each failure prints what the screen
    // shows and returns false, which leaves the client pid unset.
    if (!d.connectTo(demo.process, std::chrono::minutes(5))) {
        say(QStringLiteral("the client did not come up"));
        return false;
    }
    if (!alive([&] { return d.shows(QStringLiteral("register_page")); }, std::chrono::minutes(2))) {
        say(QStringLiteral("the register screen did not appear"));
        return false;
    }
    d.type(QStringLiteral("register_code_field"), kBranchCode);
    d.click(QStringLiteral("register_submit_button"));
    if (!alive([&] { return d.shows(QStringLiteral("player_page")); }, std::chrono::minutes(1))) {
        say(QStringLiteral("registration with %1 failed: %2")
                .arg(kBranchCode, d.find(QStringLiteral("register_error_text")).text));
        return false;
    }
    say(QStringLiteral("registered with %1").arg(kBranchCode));
    // As a user does: "Başlat" once the day's tracks are listed ("Başlat" is enabled while
    // they load, and a start then finds no tracks).
    if (!alive([&] { return d.shows(QStringLiteral("track_row_0")) && !d.shows(QStringLiteral("list_loading")) &&
                            d.find(QStringLiteral("start_button")).enabled; },
               std::chrono::minutes(2))) {
        say(QStringLiteral("\"Başlat\" did not become enabled; the screen says: %1 %2")
                .arg(d.find(QStringLiteral("status_text")).text, d.find(QStringLiteral("list_error_text")).text));
        return false;
    }
    d.click(QStringLiteral("start_button"));
    if (!alive([&] { return d.find(QStringLiteral("status_text")).text.startsWith(kPlaying); }, std::chrono::minutes(1))) {
        say(QStringLiteral("no playback after \"Başlat\": %1 %2")
                .arg(d.find(QStringLiteral("status_text")).text, d.find(QStringLiteral("player_error_text")).text));
        return false;
    }
    say(QStringLiteral("\"Başlat\" pressed: %1").arg(d.find(QStringLiteral("status_text")).text));
    return true;
}

// Lines are matched by substring. Each matching error line is recorded with its full trimmed text,
// so lines that differ in any detail become separate entries. The client-end line is kept for the
// report's "client is gone" reason, and a later one replaces it.
void Soak::takeOutput(DemoRun& demo, int minute)
{
    for (const QString& line : demo.readLines()) {
        if (line.contains(QStringLiteral("[Player] playback started successfully")))
            ++_trackStarts;
        if (line.contains(QStringLiteral("[Player] play() THREW")) ||
            line.contains(QStringLiteral("[Player] parça çalınamadı")) ||
            line.contains(QStringLiteral("[Player] ilerleme durdu")) ||
            line.contains(QStringLiteral("[Player] segmentte çalınabilir parça kalmadı")))
            _errors.seen(QStringLiteral("output"), line.trimmed(), minute);
        if (line.startsWith(QStringLiteral("[demo] velmora_client ended")))
            _clientEnd = QStringLiteral("minute %1: %2").arg(minute).arg(line);
    }
}

Sample Soak::sample(DemoRun& demo, int minute)
{
    Sample s;
    s.minute = minute;
    // Output is drained before reading /proc, so a client-end line that came in during the
    // interval is already recorded when the sample finds the client gone.
    takeOutput(demo, minute);
    s.usage = usageOf(_clientPid);
    s.clientAlive = s.usage.alive;
    auto& d = demo.driver;
    // The screen is queried only while the process is alive; otherwise answers, playing and status
    // keep their defaults.
    if (s.clientAlive) {
        const auto status = d.find(QStringLiteral("status_text"));
        s.answers = status.found;
        s.status = status.text;
        const auto stop = d.find(QStringLiteral("stop_button"));
        s.playing = s.answers && s.status.startsWith(kPlaying) && stop.enabled;
        // An error label counts only when it is both found and visible.
        for (const char* name : {"player_error_text", "list_error_text", "manual_error_text"}) {
            const auto label = d.find(QString::fromLatin1(name));
            if (label.found && label.visible)
                _errors.seen(QString::fromLatin1(name), label.text, minute);
        }
        if (d.shows(QStringLiteral("blocked_view")))
            _errors.seen(QStringLiteral("blocked_message"), d.find(QStringLiteral("blocked_message")).text, minute);
        if (d.shows(QStringLiteral("register_page")))
            _errors.seen(QStringLiteral("register_page"), QStringLiteral("the register screen is shown"), minute);
    }
    // Presence and stats are fetched even when the client is gone; a failed call yields null,
    // which counts as a presence fault below.
    s.presence = admin("GET", QStringLiteral("rtdb?path=/presence/") + kBranchCode);
    s.stats = admin("GET", QStringLiteral("stats"));

    // The presence record: this device's id all along, claimed again at every watchdog tick.
    const std::string id = s.presence.is_object() ? s.presence.value("deviceId", std::string()) : std::string();
    const bool connected = s.presence.is_object() && s.presence.value("connected", false);
    if (_deviceId.isEmpty() && QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromStdString(id)).hasMatch())
        _deviceId = QString::fromStdString(id);
    // Each sample where the record is not connected, shows another id, or no id has been adopted
    // yet marks presence wrong for the whole run and adds a fault line with the raw record.
    if (!connected || QString::fromStdString(id) != _deviceId || _deviceId.isEmpty()) {
        _presenceOk = false;
        _presenceFaults << QStringLiteral("minute %1: %2").arg(minute).arg(QString::fromStdString(s.presence.dump()));
    }
    if (s.presence.is_object() && s.presence.contains("since") && s.presence["since"].is_number()) {
        // `since` is read as milliseconds since the epoch; the age is in whole seconds, and the
        // report shows the largest age seen.
        const qint64 age = (QDateTime::currentMSecsSinceEpoch() - s.presence["since"].get<qint64>()) / 1000;
        _maxPresenceAgeS = std::max(_maxPresenceAgeS, age);
    }
    // Samples whose minute is 0 are never counted as not playing. With --sample 30, the first
    // interval gives minute 1 * 30 / 60 = 0, so it is skipped as well.
    if (!s.playing && minute > 0) {
        ++_notPlayingSamples;
        if (_notPlayingAt.size() < 20)
            _notPlayingAt << QStringLiteral("minute %1 (%2)")
                                 .arg(minute)
                                 .arg(!s.clientAlive ? QStringLiteral("client gone")
                                      : !s.answers   ? QStringLiteral("no answer from the screen")
                                                     : s.status);
    }
    _maxRssMb = std::max(_maxRssMb, s.usage.rssMb);
    return s;
}

// Returns -1 when the stats are not an object or the key is missing or not an integer, so a failed
// stats call shows as -1 in the progress line.
qint64 statValue(const Json& stats, const char* key)
{
    return stats.is_object() && stats.contains(key) && stats[key].is_number_integer() ? stats[key].get<qint64>() : -1;
}

void Soak::progress(const Sample& s) const
{
    // One line per sample; the load average is read again for each line.
    say(QStringLiteral("%1/%2 min  %3  tracks %4  rss %5 MB  cpu %6 %  refreshes %7  calls %8  presence %9  load %10")
            .arg(s.minute)
            .arg(_minutes)
            .arg(s.playing ? QStringLiteral("playing \"%1\"").arg(s.status.mid(kPlaying.size()))
                           : QStringLiteral("NOT PLAYING (%1)").arg(s.clientAlive ? s.status : QStringLiteral("client gone")))
            .arg(_trackStarts)
            .arg(s.usage.rssMb, 0, 'f', 1)
            .arg(s.cpuPercent, 0, 'f', 1)
            .arg(statValue(s.stats, "refreshes"))
            .arg(statValue(s.stats, "functionCalls"))
            .arg(_presenceOk ? QStringLiteral("ok") : QStringLiteral("WRONG"))
            .arg(loadText()));
}

void Soak::report(const Sample& first, const Sample& last)
{
    // Wall time since the first sample, at least 1 s. Example: CPU seconds going from 12 to 72
    // over 3600 s gives 100 * 60 / 3600 = 1.7 %.
    const double elapsed = std::max(1.0, double(_started.secsTo(QDateTime::currentDateTimeUtc())));
    const double average = 100.0 * (last.usage.cpuSeconds - first.usage.cpuSeconds) / elapsed;
    // A missing baseline is taken as 0, so the whole count is reported; a missing final value
    // gives a negative result.
    const qint64 refreshes = statValue(last.stats, "refreshes") - std::max<qint64>(0, statValue(_statsBefore, "refreshes"));
    const qint64 calls = statValue(last.stats, "functionCalls") - std::max<qint64>(0, statValue(_statsBefore, "functionCalls"));
    // _minutes is the requested length, so an interrupted or early-ended run still prints it; the
    // times show how long it really ran.
    std::printf("\n[soak] report: %d minute%s of the installed velmora_client (pid %lld) on %s, %s to %s\n", _minutes,
                _minutes == 1 ? "" : "s", static_cast<long long>(_clientPid), qPrintable(kBranchCode),
                qPrintable(utcText(_started)), qPrintable(utcText(QDateTime::currentDateTimeUtc())));
    std::printf("  still playing:   %s\n",
                last.playing ? qPrintable(QStringLiteral("yes, \"%1\"").arg(last.status))
                             : qPrintable(QStringLiteral("NO: %1").arg(last.clientAlive ? last.status : QStringLiteral("the client is gone ") + _clientEnd)));
    std::printf("  not playing at:  %s\n", _notPlayingAt.isEmpty() ? "no sample" : qPrintable(_notPlayingAt.join(", ")));
    std::printf("  error texts:     %s\n", _errors.empty() ? "none" : qPrintable(QString::number(_errors.size())));
    for (const QString& line : _errors.lines())
        std::printf("    %s\n", qPrintable(line));
    std::printf("  presence:        %s\n", qPrintable(QString::fromStdString(last.presence.dump())));
    std::printf("                   %s; 'since' at most %lld s old at a sample\n",
                _presenceOk ? qPrintable(QStringLiteral("this device's id (%1) at every sample").arg(_deviceId))
                            : qPrintable(QStringLiteral("WRONG at: ") + _presenceFaults.mid(0, 5).join("; ")),
                static_cast<long long>(_maxPresenceAgeS));
    std::printf("  token refreshes: %lld (ID tokens last %s; sign-ups %lld)\n", static_cast<long long>(refreshes),
                _tokenLifetime > 0 ? qPrintable(QStringLiteral("%1 s").arg(_tokenLifetime)) : "the stack's default",
                static_cast<long long>(statValue(last.stats, "signUps")));
    std::printf("  track changes:   %d starts (\"[Player] playback started\" lines), %lld function calls since Başlat\n",
                _trackStarts, static_cast<long long>(calls));
    std::printf("  RSS:             %.1f MB at the start, %.1f MB at the end (at most %.1f MB)\n", first.usage.rssMb,
                last.usage.rssMb, _maxRssMb);
    std::printf("  CPU:             %.1f %% in the first minute, %.1f %% in the last, %.1f %% over the run (%.0f s)\n",
                _firstCpu, last.cpuPercent, average, last.usage.cpuSeconds - first.usage.cpuSeconds);
    std::printf("  load average:    %s before, %s after (%d cores)\n", qPrintable(_loadBefore), qPrintable(loadText()),
                QThread::idealThreadCount());
    std::printf("  output:          %s\n", qPrintable(_logFile));
    std::printf("  screenshot:      %s/device-%s/screenshots/latest.png\n", qPrintable(kSoakHome), qPrintable(kDevice));
    std::fflush(stdout);
}

// Only a run that found the client and sampled it can return 0; every other path leaves result at
// 1.
int Soak::run()
{
    _loadBefore = loadText();
    if (!startStack())
        return 1;
    // A new device each time: it registers as a store's new player does.
    QDir(kSoakHome + QStringLiteral("/device-") + kDevice).removeRecursively();
    _logFile = kSoakHome + QStringLiteral("/output.log");
    DemoRun demo(kSoakHome + QStringLiteral("/driver.sock"), _logFile);
    int result = 1;
    // childClient is called only after registration and start succeeded; a failure at either step
    // leaves _clientPid at 0 and leads to the output tail below.
    if (registerAndStart(demo) && (_clientPid = childClient(demo.process.processId())) == 0)
        say(QStringLiteral("the demo's velmora_client process was not found"));
    if (_clientPid) {
        _started = QDateTime::currentDateTimeUtc();
        _statsBefore = admin("GET", QStringLiteral("stats"));
        const Sample first = sample(demo, 0);
        say(QStringLiteral("watching velmora_client (pid %1) for %2 min: rss %3 MB, presence %4")
                .arg(_clientPid)
                .arg(_minutes)
                .arg(first.usage.rssMb, 0, 'f', 1)
                .arg(QString::fromStdString(first.presence.dump())));
        Sample previous = first;
        Sample last = first;
        QElapsedTimer clock;
        clock.start();
        // The number of samples is _minutes * 60 / _sampleSeconds, rounded down. Example: 60
        // minutes at 45 s gives 80 samples; 1 minute at 90 s gives none, and the report then uses
        // the first sample as the last.
        for (int minute = 1; minute <= _minutes * 60 / _sampleSeconds && !interrupted; ++minute) {
            // Due times count from the clock's start, so a slow sample does not push later samples
            // back.
            const qint64 due = qint64(minute) * _sampleSeconds * 1000;
            // While waiting, output is drained about every 200 ms and Qt events are processed, so
            // lines get the current minute and the demo's pipe does not fill.
            while (clock.elapsed() < due && !interrupted) {
                takeOutput(demo, minute);
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                QThread::msleep(200);
            }
            last = sample(demo, minute * _sampleSeconds / 60);
            // Seconds since the previous sample's due time, not its actual time. Example: sample
            // 60, index 2, due 120000, elapsed 120300 gives (120300 - 60000) / 1000 = 60.3 s.
            const double seconds = std::max(0.001, (clock.elapsed() - (due - _sampleSeconds * 1000)) / 1000.0);
            last.cpuPercent = 100.0 * (last.usage.cpuSeconds - previous.usage.cpuSeconds) / seconds;
            if (minute == 1)
                _firstCpu = last.cpuPercent;
            progress(last);
            previous = last;
            // Once the client is gone, further samples would only repeat that, so the loop ends
            // and the report follows.
            if (!last.clientAlive)
                break;
        }
        if (interrupted)
            say(QStringLiteral("interrupted: the report covers what ran"));
        report(first, last);
        // Exit 0 requires that the last sample plays, no error text was ever seen, and presence
        // was right at every sample.
        result = last.playing && _errors.empty() && _presenceOk ? 0 : 1;
    } else {
        QFile log(_logFile);
        // Reads the file DemoRun wrote, which holds everything drained so far; the last 40 lines
        // are printed.
        log.open(QIODevice::ReadOnly);
        const QStringList lines = QString::fromUtf8(log.readAll()).split('\n');
        const QStringList tail = lines.mid(std::max<qsizetype>(0, lines.size() - 40));
        say(QStringLiteral("the output so far (%1):").arg(_logFile));
        std::printf("%s\n", qPrintable(tail.join('\n')));
    }
    say(QStringLiteral("stopping the client and the stack"));
    // The demo and its client are stopped before the stack, and the stack's stop command runs
    // after the LocalStack object is released.
    demo.stop();
    _stack.reset();
    runStack({QStringLiteral("stop")}, false);
    return result;
}

// Only sets the flag; the waiting loop and the sampling loop in Soak::run check it between steps.
void onSignal(int) { interrupted = 1; }

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int minutes = 60;
    int tokenLifetime = 600;
    int sampleSeconds = 60;
    const QStringList arguments = app.arguments().mid(1);
    // An argument that is not a recognized option with a value is read as MINUTES, and a later one
    // replaces an earlier one. An option given last without a value is read as MINUTES too, fails
    // toInt and ends in the usage message.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        bool ok = true;
        const QString& a = arguments[i];
        if (a == QLatin1String("--token-lifetime") && i + 1 < arguments.size())
            tokenLifetime = arguments[++i].toInt(&ok);
        else if (a == QLatin1String("--sample") && i + 1 < arguments.size())
            sampleSeconds = arguments[++i].toInt(&ok);
        else
            minutes = a.toInt(&ok);
        // Checked after each argument; invalid input exits with code 2, not the 1 of a failed
        // soak.
        if (!ok || minutes < 1 || tokenLifetime < 0 || sampleSeconds < 1) {
            std::fprintf(stderr, "usage: velmora_soak [MINUTES] [--token-lifetime SECONDS] [--sample SECONDS]\n");
            return 2;
        }
    }
    // The folder must exist before the lock file can be made in it.
    QDir().mkpath(kSoakHome);
    // One soak at a time in this build folder: its stack, device and output are its own.
    QLockFile lock(kSoakHome + QStringLiteral("/soak.lock"));
    lock.setStaleLockTime(0);
    // tryLock(0) fails at once instead of waiting while another soak holds the lock.
    if (!lock.tryLock(0)) {
        std::fprintf(stderr, "velmora_soak: another soak runs in %s\n", qPrintable(kSoakHome));
        return 1;
    }
    ::signal(SIGINT, onSignal);
    ::signal(SIGTERM, onSignal);
    ::signal(SIGHUP, onSignal);
    say(QStringLiteral("%1 minute%2 in real time; load average %3").arg(minutes).arg(minutes == 1 ? "" : "s").arg(loadText()));
    return Soak(minutes, tokenLifetime, sampleSeconds).run();
}
