/*
 * Starts a private Xvfb server and runs the X window tools against it. The constructor blocks
 * until Xvfb prints the display number it picked and keeps it as ":N", and it throws when Xvfb
 * does not start or prints nothing. environment() points programs at that display. run() starts a
 * tool with that environment and waits for it, and findWindow, screenshot and requestClose are
 * built on run(). The destructor stops the server, so windows and tools must be done before the
 * session ends.
 */
#include "x11_session.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <stdexcept>

namespace velmora::testing {

X11Session::X11Session(int dpi)
{
    // -displayfd 1: Xvfb picks a free display and prints its number once it accepts
    // connections.
    _server.setProgram(QStringLiteral("Xvfb"));
    // The screen is 2560x1600 at depth 24. -nolisten tcp accepts local connections only, and
    // -noreset keeps the server from resetting when its last client disconnects.
    _server.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                          QStringLiteral("0"), QStringLiteral("2560x1600x24"), QStringLiteral("-dpi"),
                          QString::number(dpi), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                          QStringLiteral("-noreset")});
    // The display number is read from standard output alone, and standard error is kept apart for
    // the error message below.
    _server.setProcessChannelMode(QProcess::SeparateChannels);
    _server.start();
    if (!_server.waitForStarted(10000))
        throw std::runtime_error("Xvfb does not start (is the xvfb package installed?)");
    QElapsedTimer waited;
    waited.start();
    QByteArray output;
    // Reads until a newline arrives, for at most 30 seconds, and stops early if Xvfb exits.
    while (!output.contains('\n') && waited.elapsed() < 30000 && _server.state() == QProcess::Running) {
        _server.waitForReadyRead(1000);
        output += _server.readAllStandardOutput();
    }
    // For output "99\n" the number is "99" and the display ":99". Empty output means Xvfb exited
    // or timed out first.
    const QString number = QString::fromLatin1(output).trimmed();
    if (number.isEmpty())
        throw std::runtime_error("Xvfb gave no display: " + _server.readAllStandardError().toStdString());
    _display = QLatin1Char(':') + number;
}

X11Session::~X11Session()
{
    // Asks Xvfb to stop, and kills it if it is still running after five seconds.
    _server.terminate();
    if (!_server.waitForFinished(5000)) {
        _server.kill();
        _server.waitForFinished(5000);
    }
}

QProcessEnvironment X11Session::environment(QProcessEnvironment base) const
{
    base.insert(QStringLiteral("DISPLAY"), _display);
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    base.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return base;
}

QString X11Session::run(const QString& program, const QStringList& arguments, int* exitCode) const
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(program, arguments);
    // A tool still running after 30 seconds is killed, so a hung tool cannot stall a test.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
    }
    // A crashed or killed tool reports -1, so callers that check for 0 treat it as failed.
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput());
}

std::optional<WindowInfo> X11Session::findWindow(const QString& title) const
{
    int exitCode = 0;
    const QString text = run(QStringLiteral("xwininfo"), {QStringLiteral("-name"), title}, &exitCode);
    // A non-zero exit from xwininfo is taken as no window with that title.
    if (exitCode != 0)
        return std::nullopt;
    WindowInfo info;
    // Reads the integer after "name:" in the xwininfo text, signs included. A field that is
    // missing reads as 0.
    const auto field = [&](const QString& name) {
        const auto match = QRegularExpression(QRegularExpression::escape(name) + QStringLiteral(":\\s*(-?\\d+)"))
                               .match(text);
        return match.hasMatch() ? match.captured(1).toInt() : 0;
    };
    // Without a window id there is nothing to screenshot or close, so the whole lookup fails.
    const auto id = QRegularExpression(QStringLiteral("Window id: (0x[0-9a-fA-F]+)")).match(text);
    if (!id.hasMatch())
        return std::nullopt;
    info.id = id.captured(1);
    info.x = field(QStringLiteral("Absolute upper-left X"));
    info.y = field(QStringLiteral("Absolute upper-left Y"));
    info.width = field(QStringLiteral("Width"));
    info.height = field(QStringLiteral("Height"));
    // The window counts as viewable only when xwininfo reports that map state.
    info.viewable = text.contains(QStringLiteral("Map State: IsViewable"));
    return info;
}

std::optional<WindowInfo> X11Session::waitForViewableWindow(const QString& title, QProcess& process,
                                                            std::chrono::milliseconds limit) const
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < limit.count()) {
        if (auto window = findWindow(title); window && window->viewable)
            return window;
        // waitForFinished(50) serves as the pause between lookups, and it also ends the wait at
        // once when the process exits.
        if (process.state() == QProcess::NotRunning || process.waitForFinished(50))
            return std::nullopt;
    }
    return std::nullopt;
}

bool X11Session::screenshot(const QString& windowId, const QString& pngPath) const
{
    int exitCode = 0;
    // The tool's output is discarded, and only its exit code decides the result.
    run(QStringLiteral("import"), {QStringLiteral("-window"), windowId, pngPath}, &exitCode);
    return exitCode == 0;
}

bool X11Session::requestClose(const QString& windowId) const
{
    int exitCode = 0;
    // The close tool's path is fixed at build time, and the window id is its only argument.
    run(QStringLiteral(VELMORA_CLOSE_WINDOW_TOOL), {windowId}, &exitCode);
    return exitCode == 0;
}

} // namespace velmora::testing
