// Linux: the host's top-level window, the monitor query, the font reload and the event
// loop, all over Qt, which owns the display connection here.

#include "engine/engine_internal.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEvent>
#include <QFileSystemWatcher>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QSet>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <fontconfig/fontconfig.h>

#include <cstdio>

using namespace velmora::engine;

namespace {

// The views alive in the process, so a handle from the host is checked before use.
QSet<QWidget*>& liveViews()
{
    static QSet<QWidget*> views;
    return views;
}

qreal ratioOf(const QWidget* widget)
{
    if (widget && widget->screen())
        return widget->screen()->devicePixelRatio();
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

} // namespace

struct VelmoraWindow;

namespace {

class HostWindowWidget final : public QWidget {
public:
    explicit HostWindowWidget(VelmoraWindow* owner) : _owner(owner)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }

    bool deliver(uint32_t message, intptr_t wparam = 0, intptr_t lparam = 0);

protected:
    void closeEvent(QCloseEvent* event) override
    {
        deliver(VELMORA_WINDOW_EVENT_CLOSING);
        event->accept();
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        const qreal ratio = ratioOf(this);
        deliver(VELMORA_WINDOW_EVENT_RESIZED, qRound(width() * ratio), qRound(height() * ratio));
    }
    void changeEvent(QEvent* event) override
    {
        QWidget::changeEvent(event);
        // An activated window gives its content the keyboard focus, unless a widget in it
        // has it already: without a window manager the window is first activated by a
        // click, and the focus that click gave (a text field's) must stay.
        if (event->type() == QEvent::ActivationChange && isActiveWindow())
            if (!deliver(VELMORA_WINDOW_EVENT_ACTIVATED) && _content && !_content->isAncestorOf(focusWidget()))
                _content->setFocus();
    }

public:
    QPointer<QWidget> _content;

private:
    VelmoraWindow* _owner;
};

} // namespace

struct VelmoraWindow {
    std::unique_ptr<HostWindowWidget> widget;
    VelmoraWindowEventCallback callback = nullptr;
    void* userData = nullptr;
    std::unique_ptr<QFileSystemWatcher> fontWatcher;
    bool closing = false;
};

bool HostWindowWidget::deliver(uint32_t message, intptr_t wparam, intptr_t lparam)
{
    if (!_owner->callback)
        return false;
    if (message == VELMORA_WINDOW_EVENT_CLOSING) {
        if (_owner->closing)
            return false;
        _owner->closing = true;
    }
    intptr_t result = 0;
    return _owner->callback(_owner->userData, _owner, message, wparam, lparam, &result);
}

namespace velmora::engine {

void registerLiveView(QWidget* view) { liveViews().insert(view); }
void unregisterLiveView(QWidget* view) { liveViews().remove(view); }

void reloadSystemFonts(QWidget* view)
{
    // fontconfig rebuilds its configuration and rescans the font folders (its own check
    // of folder time stamps waits out a rescan interval and sees changes only a second
    // later). Qt 6.4 has no public call to rebuild its own font list, but dropping an
    // application font does: add one (the default sans font's file) and remove it again.
    FcInitReinitialize();
    QString file;
    if (FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"))) {
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
            FcChar8* path = nullptr;
            if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path)
                file = QString::fromUtf8(reinterpret_cast<const char*>(path));
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pattern);
    }
    if (!file.isEmpty()) {
        const int id = QFontDatabase::addApplicationFont(file);
        if (id >= 0)
            QFontDatabase::removeApplicationFont(id);
    }
    // Lay every widget out again with the fonts as they are now.
    QApplication::setFont(QApplication::font());
    if (view)
        view->update();
}

} // namespace velmora::engine

extern "C" {

intptr_t velmora_monitor_from_point(int32_t x, int32_t y)
{
    if (!ensureApplication())
        return 0;
    QScreen* screen = QGuiApplication::screenAt(QPoint(x, y));
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return reinterpret_cast<intptr_t>(screen);
}

VelmoraWindow* velmora_window_create(const char* title, int32_t x, int32_t y, int32_t width, int32_t height,
                                     VelmoraWindowEventCallback callback, void* userData)
{
    if (!ensureApplication() || !QGuiApplication::primaryScreen() || width < 1 || height < 1)
        return nullptr;
    auto window = std::make_unique<VelmoraWindow>();
    window->callback = callback;
    window->userData = userData;
    window->widget = std::make_unique<HostWindowWidget>(window.get());
    window->widget->setWindowTitle(QString::fromUtf8(title ? title : ""));
    QScreen* screen = QGuiApplication::screenAt(QPoint(x, y));
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const qreal ratio = screen->devicePixelRatio();
    window->widget->move(qRound(x / ratio), qRound(y / ratio));
    window->widget->resize(qMax(1, qRound(width / ratio)), qMax(1, qRound(height / ratio)));
    // Make the native window now, so creation fails here rather than at the first show.
    window->widget->winId();

    // Fonts installed or removed for the user or the system reach the host as an event.
    QStringList fontFolders;
    for (const QString& folder : {QStringLiteral("/usr/share/fonts"), QStringLiteral("/usr/local/share/fonts"),
                                  QDir::homePath() + QStringLiteral("/.local/share/fonts"),
                                  QDir::homePath() + QStringLiteral("/.fonts")})
        if (QDir(folder).exists()) {
            // Packages add fonts in folders one level down (truetype/, opentype/, …).
            fontFolders << folder;
            for (const QFileInfo& sub : QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
                fontFolders << sub.filePath();
        }
    if (!fontFolders.isEmpty()) {
        window->fontWatcher = std::make_unique<QFileSystemWatcher>(fontFolders);
        HostWindowWidget* widget = window->widget.get();
        QObject::connect(window->fontWatcher.get(), &QFileSystemWatcher::directoryChanged, widget,
                         [widget] { widget->deliver(VELMORA_WINDOW_EVENT_FONT_CHANGE); });
    }
    return window.release();
}

void velmora_window_destroy(VelmoraWindow* window)
{
    if (!window)
        return;
    if (window->widget->isVisible())
        window->widget->close();
    else
        window->widget->deliver(VELMORA_WINDOW_EVENT_CLOSING);
    window->fontWatcher.reset();
    // Content that is still there belongs to its view controller, not to the window.
    if (QWidget* content = window->widget->_content) {
        content->hide();
        content->setParent(nullptr);
    }
    window->widget.reset();
    delete window;
}

intptr_t velmora_window_get_native(VelmoraWindow* window)
{
    return window ? static_cast<intptr_t>(window->widget->winId()) : 0;
}

void velmora_window_get_client_size(VelmoraWindow* window, int32_t* width, int32_t* height)
{
    if (!window)
        return;
    const qreal ratio = ratioOf(window->widget.get());
    if (width)
        *width = qRound(window->widget->width() * ratio);
    if (height)
        *height = qRound(window->widget->height() * ratio);
}

void velmora_window_attach_content(VelmoraWindow* window, intptr_t content)
{
    auto* view = reinterpret_cast<QWidget*>(content);
    if (!window || !liveViews().contains(view))
        return;
    view->setParent(window->widget.get());
    window->widget->layout()->addWidget(view);
    window->widget->_content = view;
    view->show();
    view->setFocus();
}

bool velmora_window_reveal(VelmoraWindow* window)
{
    if (!window)
        return false;
    const bool wasVisible = window->widget->isVisible();
    window->widget->show();
    return wasVisible;
}

int velmora_run_event_loop(void)
{
    QApplication* application = ensureApplication();
    if (!application)
        return 1;
    QApplication::setQuitOnLastWindowClosed(true);
    return QApplication::exec();
}

void velmora_quit_event_loop(int exitCode)
{
    QCoreApplication::exit(exitCode);
}

} // extern "C"
