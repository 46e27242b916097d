/*
 * Drives the player's status panel, a stacked layout with two pages: the scheduled page (status
 * line, progress block, error text, Start and Stop with a busy spinner) and the manual page
 * (title, error text, seek slider, times and the previous, play/pause and next buttons). The owner
 * pushes state in through showScheduled or showManual. These switch to the right page and touch
 * only the widgets whose state changed. User actions go out through the std::function members
 * onStart, onStop, onPrevious, onPlayPause, onNext and onSeek, each called only when it is set.
 * While the handle is dragged or stepped with keys, manual seeking holds a pending value in
 * _dragValue and calls onSeek once, when the drag or the key is released. _applying marks the
 * slider changes the code makes itself, so they are not taken for key steps.
 */
#include "app/view/player_page/status_panel.h"

#include "app/utils/playlist/playlist_time_utils.h"
#include "app/view/icons.h"
#include "app/view/outside_text.h"
#include "app/view/player_page/player_widgets.h"
#include "app/view/progress_ring.h"
#include "app/view/theme.h"

#include <QBoxLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedLayout>
#include <QStyle>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

namespace velmora::detail {
namespace {

constexpr int kIconSize = 22;

QString lengthText(Duration length)
{
    // Both progress blocks format their position and length texts through PlaylistTimeUtils.
    return QString::fromStdString(PlaylistTimeUtils::formatLength(length));
}

std::int64_t wholeMilliseconds(Duration d)
{
    // duration_cast truncates, so any part below a millisecond is dropped.
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void setIcon(QLabel& label, const char* name)
{
    // The icon's name is stored in a property, so a repeated name returns early without resetting
    // the glyph.
    if (label.property("iconName").toString() == QLatin1String(name))
        return;
    label.setText(iconGlyph(name));
    label.setProperty("iconName", QString::fromLatin1(name));
}

void setText(QLabel& label, const QString& text)
{
    // Skipping an equal text spares a relayout on every position report.
    if (label.text() != text)
        label.setText(text);
}

void showError(QLabel& label, const std::optional<QString>& error)
{
    setText(label, error.value_or(QString()));
    // isVisibleTo(parent) reads the label's own visibility flag, so the comparison holds even
    // while an ancestor is hidden. An empty optional clears the label and hides it.
    if (label.isVisibleTo(label.parentWidget()) != error.has_value())
        label.setVisible(error.has_value());
}

QLabel* errorLabel(QWidget* parent, const char* name)
{
    auto* label = plainLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setProperty(kRoleProperty, kErrorTextRole);
    label->setWordWrap(true);
    // Error text can be selected with the mouse. The label starts hidden until showError gives it
    // a message.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->hide();
    return label;
}

QLabel* smallText(QWidget* parent, const char* name)
{
    // Times start at "0:00" until the first status arrives.
    auto* label = plainLabel(parent, QStringLiteral("0:00"));
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(smallFont());
    label->setProperty(kRoleProperty, kMutedTextRole);
    return label;
}

QToolButton* transportButton(QWidget* parent, const char* name, const char* icon, const QString& tip, bool filled)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setProperty(kRoleProperty, filled ? kFilledIconButtonRole : kIconButtonRole);
    // Filled buttons are 56 px with 30 px icons, plain ones 44 px with 28 px icons. The second
    // colour passed to iconImage is the one the icon has while disabled.
    const int size = filled ? 56 : 44;
    button->setFixedSize(size, size);
    button->setIconSize(QSize(filled ? 30 : 28, filled ? 30 : 28));
    // Disabled: the filled one greys as the filled "Başlat" does; the plain ones fade.
    QColor faded = appColors().onSurface;
    faded.setAlphaF(0.38f);
    button->setIcon(iconImage(icon, filled ? appColors().onPrimary : appColors().onSurface,
                              filled ? appColors().onSurfaceVariant : faded, filled ? 30 : 28));
    // The stored icon name lets setStatus tell whether the play/pause icon needs changing.
    button->setProperty("iconName", QString::fromLatin1(icon));
    button->setToolTip(tip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

// --- ScheduledProgress -----------------------------------------------------------------

ScheduledProgress::ScheduledProgress(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("scheduled_progress"));
    // It paints its own card-coloured background, so a position report repaints the block
    // alone and not the card and window behind it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    _bar = new QProgressBar(this);
    _bar->setObjectName(QStringLiteral("progress_bar"));
    // A range of 0 to 1000 gives the bar a step of a tenth of a percent.
    _bar->setRange(0, 1000);
    _bar->setValue(0);
    _bar->setTextVisible(false);
    _bar->setFixedHeight(4);
    column->addWidget(_bar);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    _position = smallText(this, "progress_position");
    _length = smallText(this, "progress_length");
    row->addWidget(_position);
    row->addStretch(1);
    row->addWidget(_length);
    column->addLayout(row);
}

void ScheduledProgress::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), appColors().surface);
}

void ScheduledProgress::setProgress(Duration position, Duration length)
{
    const std::int64_t l = wholeMilliseconds(length);
    const std::int64_t p = wholeMilliseconds(position);
    // Example: 90 s of a 240 s track gives 0.375, which becomes 375. A length under 1 ms gives 0,
    // and a position past the length fills the bar to 1000.
    const double progress = l < 1 ? 0.0 : std::clamp(static_cast<double>(p) / static_cast<double>(l), 0.0, 1.0);
    const int value = static_cast<int>(std::lround(progress * 1000));
    if (_bar->value() != value)
        _bar->setValue(value);
    // The position is not clamped: beyond the length it is shown as it is.
    setText(*_position, lengthText(position));
    // Each label is only set when its text changes (see setText).
    setText(*_length, lengthText(length));
}

// --- SeekSlider ------------------------------------------------------------------------

SeekSlider::SeekSlider(QWidget* parent)
    : QSlider(Qt::Horizontal, parent)
{
    setObjectName(QStringLiteral("manual_slider"));
    setFixedHeight(28);
    setCursor(Qt::PointingHandCursor);
}

int SeekSlider::valueAt(int x) const
{
    // The half handle is subtracted so the handle's centre lands under the pointer. The span is at
    // least 1, so a slider narrower than the handle still maps. Example: 216 px wide, range 0 to
    // 200000, x = 108 gives position 100 of a 200 px span, which is 100000.
    constexpr int kHandle = 16;
    return QStyle::sliderValueFromPosition(minimum(), maximum(), x - kHandle / 2, std::max(1, width() - kHandle));
}

void SeekSlider::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // A left press jumps the handle straight to the pointer instead of paging toward it. Marking
    // the slider down first makes setSliderPosition report the jump as sliderMoved.
    event->accept();
    setSliderDown(true);
    setSliderPosition(valueAt(event->position().toPoint().x()));
}

void SeekSlider::mouseMoveEvent(QMouseEvent* event)
{
    // Moves are followed only after a press began on this slider.
    if (!isSliderDown()) {
        event->ignore();
        return;
    }
    event->accept();
    setSliderPosition(valueAt(event->position().toPoint().x()));
}

void SeekSlider::mouseReleaseEvent(QMouseEvent* event)
{
    if (!isSliderDown() || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    event->accept();
    // The final position is set before setSliderDown(false). That call emits sliderReleased, and
    // ManualControls reads the value in its handler to seek.
    setSliderPosition(valueAt(event->position().toPoint().x()));
    setSliderDown(false);
}

void SeekSlider::keyPressEvent(QKeyEvent* event)
{
    const int before = sliderPosition();
    QSlider::keyPressEvent(event);
    // Only keys that really moved the handle arm the seek on release.
    if (sliderPosition() != before)
        _keyStepped = true;
}

void SeekSlider::keyReleaseEvent(QKeyEvent* event)
{
    QSlider::keyReleaseEvent(event);
    // Auto-repeat releases are skipped, so holding an arrow key seeks once, when the key is really
    // let go.
    if (event->isAutoRepeat() || !_keyStepped)
        return;
    _keyStepped = false;
    if (onKeyStepsReleased)
        onKeyStepsReleased();
}

void SeekSlider::wheelEvent(QWheelEvent* event)
{
    // The wheel never seeks; the event goes on to the parent so the panel can still scroll.
    event->ignore();
}

// --- ManualControls --------------------------------------------------------------------

ManualControls::ManualControls(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("manual_controls"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    _icon = plainLabel(this);
    _icon->setObjectName(QStringLiteral("manual_icon"));
    _icon->setFont(iconFont(kIconSize));
    _icon->setFixedSize(kIconSize, kIconSize);
    _icon->setStyleSheet(QStringLiteral("color: %1;").arg(appColors().primary.name()));
    titleRow->addWidget(_icon);
    _title = new ElidedLabel(this);
    _title->setObjectName(QStringLiteral("manual_title"));
    QFont strong = bodyFont();
    strong.setPixelSize(15);
    strong.setBold(true);
    _title->setFont(strong);
    titleRow->addWidget(_title, 1);
    column->addLayout(titleRow);

    _error = errorLabel(this, "manual_error_text");
    column->addWidget(_error);

    _slider = new SeekSlider(this);
    // Slider values are milliseconds. The range stays 0 to 1 until refreshValue sets the track's
    // length, a single step is 5 s and a page step is 30 s.
    _slider->setRange(0, 1);
    _slider->setSingleStep(5000);
    _slider->setPageStep(30000);
    column->addWidget(_slider);
    auto* times = new QHBoxLayout;
    _position = smallText(this, "manual_position");
    _length = smallText(this, "manual_length");
    times->addWidget(_position);
    times->addStretch(1);
    times->addWidget(_length);
    column->addLayout(times);

    auto* transport = new QHBoxLayout;
    transport->setSpacing(16);
    transport->addStretch(1);
    _previous = transportButton(this, "manual_previous", "skip_previous", QStringLiteral("Önceki"), false);
    _playPause = transportButton(this, "manual_play_pause", "play_arrow", QStringLiteral("Çal"), true);
    _next = transportButton(this, "manual_next", "skip_next", QStringLiteral("Sonraki"), false);
    transport->addWidget(_previous);
    transport->addWidget(_playPause);
    transport->addWidget(_next);
    transport->addStretch(1);
    column->addLayout(transport);
    column->addStretch(1);

    QObject::connect(_previous, &QToolButton::clicked, this, [this] {
        if (onPrevious)
            onPrevious();
    });
    QObject::connect(_playPause, &QToolButton::clicked, this, [this] {
        if (onPlayPause)
            onPlayPause();
    });
    QObject::connect(_next, &QToolButton::clicked, this, [this] {
        if (onNext)
            onNext();
    });
    // A drag step follows the pointer; the release seeks there.
    QObject::connect(_slider, &QSlider::sliderMoved, this, [this](int value) {
        _dragValue = value;
        refreshValue();
    });
    QObject::connect(_slider, &QSlider::sliderReleased, this, [this] {
        // Uses the pending drag value, or else the slider's own value. The value is cleared before
        // refreshValue, so the handle returns to the player's position until the next status
        // arrives.
        const double value = _dragValue.value_or(_slider->value());
        _dragValue.reset();
        refreshValue();
        if (onSeek)
            onSeek(std::chrono::milliseconds(std::llround(value)));
    });
    // A key step moves the handle like a drag step; the key's release seeks there once.
    QObject::connect(_slider, &QSlider::valueChanged, this, [this](int value) {
        // refreshValue's own setValue calls are skipped through _applying. So are changes during a
        // pointer drag, since sliderMoved already covers those.
        if (_applying || _slider->isSliderDown())
            return;
        _dragValue = value;
        refreshValue();
    });
    _slider->onKeyStepsReleased = [this] {
        // Nothing is sought when no key step is pending, or while a pointer drag is running; that
        // drag's release seeks instead.
        if (!_dragValue || _slider->isSliderDown())
            return;
        const double value = *_dragValue;
        _dragValue.reset();
        refreshValue();
        if (onSeek)
            onSeek(std::chrono::milliseconds(std::llround(value)));
    };
    // The empty starting status shows the prompt text and disables every control until a track is
    // given.
    setStatus(ManualStatus{});
}

void ManualControls::setStatus(const ManualStatus& status)
{
    _status = status;
    const bool hasItem = status.title.has_value();
    setIcon(*_icon, status.playing ? "equalizer" : "music_note");
    if (status.title)
        _title->setTitle(*status.title);
    else
        _title->setFullText(QStringLiteral("Listeden bir parça seçin"));
    showError(*_error, status.error);
    // The slider and all three transport buttons are enabled exactly when there is a track title.
    for (QWidget* control : {static_cast<QWidget*>(_slider), static_cast<QWidget*>(_previous),
                             static_cast<QWidget*>(_playPause), static_cast<QWidget*>(_next)}) {
        if (control->isEnabled() != hasItem)
            control->setEnabled(hasItem);
    }
    const char* icon = status.playing ? "pause" : "play_arrow";
    // The icon and tooltip are replaced only when the playing state changes.
    if (_playPause->property("iconName").toString() != QLatin1String(icon)) {
        _playPause->setIcon(iconImage(icon, appColors().onPrimary, appColors().onSurfaceVariant, 30));
        _playPause->setProperty("iconName", QString::fromLatin1(icon));
        _playPause->setToolTip(status.playing ? QStringLiteral("Duraklat") : QStringLiteral("Çal"));
    }
    // When the track goes away, a drag or key step in progress is dropped, so no seek is sent
    // afterwards.
    if (!hasItem && (_slider->isSliderDown() || _dragValue))
        discardDrag();
    refreshValue();
}

void ManualControls::refreshValue()
{
    const std::int64_t length = wholeMilliseconds(_status.duration);
    // A zero length still gives the slider a range of 0 to 1. The player's position is clamped
    // into the range, and a pending drag value wins over it. Example: a 210 s track reporting 250
    // s shows 210000 on the slider and 3:30 as the position.
    const double maximum = length >= 1 ? static_cast<double>(length) : 1.0;
    const double playerValue = std::clamp(static_cast<double>(wholeMilliseconds(_status.position)), 0.0, maximum);
    const double value = _dragValue.value_or(playerValue);
    // The slider takes int values, so very long lengths are capped at INT_MAX.
    const int sliderMax = static_cast<int>(std::min<double>(maximum, INT_MAX));
    {
        _applying = true;
        if (_slider->maximum() != sliderMax)
            _slider->setMaximum(sliderMax);
        // The handle is not moved while the pointer holds it, so status reports do not pull it
        // from under the pointer.
        if (!_slider->isSliderDown()) {
            const int sliderValue = static_cast<int>(std::min<double>(value, INT_MAX));
            if (_slider->value() != sliderValue)
                _slider->setValue(sliderValue);
        }
        _applying = false;
    }
    // The position text follows the pending value when there is one, and the clamped player
    // position otherwise.
    setText(*_position, lengthText(std::chrono::milliseconds(std::llround(value))));
    setText(*_length, lengthText(_status.duration));
}

void ManualControls::discardDrag()
{
    _dragValue.reset();
    if (_slider->isSliderDown()) {
        // The signal blocker keeps setSliderDown(false) from emitting sliderReleased, which would
        // seek to the dropped value.
        const QSignalBlocker quiet(_slider);
        _slider->setSliderDown(false);
    }
    refreshValue();
}

// --- StatusPanel -----------------------------------------------------------------------

StatusPanel::StatusPanel(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("status_content"));
    _stack = new QStackedLayout(this);
    _stack->setContentsMargins(0, 0, 0, 0);

    _scheduled = new QWidget(this);
    _scheduled->setObjectName(QStringLiteral("scheduled_status"));
    auto* column = new QVBoxLayout(_scheduled);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(10);
    _statusIcon = plainLabel(_scheduled);
    _statusIcon->setObjectName(QStringLiteral("status_icon"));
    _statusIcon->setFont(iconFont(kIconSize));
    _statusIcon->setFixedSize(kIconSize, kIconSize);
    _statusIcon->setStyleSheet(QStringLiteral("color: %1;").arg(appColors().primary.name()));
    statusRow->addWidget(_statusIcon);
    _statusText = new ElidedLabel(_scheduled);
    _statusText->setObjectName(QStringLiteral("status_text"));
    QFont strong = bodyFont();
    strong.setPixelSize(15);
    strong.setBold(true);
    _statusText->setFont(strong);
    statusRow->addWidget(_statusText, 1);
    column->addLayout(statusRow);

    _progress = new ScheduledProgress(_scheduled);
    column->addWidget(_progress);
    _error = errorLabel(_scheduled, "player_error_text");
    column->addWidget(_error);

    _buttons = new QBoxLayout(QBoxLayout::TopToBottom);
    _buttons->setSpacing(10);
    _start = makeButton(QStringLiteral("Başlat"), kFilledButtonRole, "start_button", _scheduled);
    // The spinner is a child of the Start button and is shown over it only while busy. The event
    // filter on the button keeps it placed after resizes.
    _startSpinner = new ProgressRing(appColors().onSurfaceVariant, 20, _start);
    _startSpinner->setObjectName(QStringLiteral("start_progress"));
    _startSpinner->hide();
    _start->installEventFilter(this);
    _stop = makeButton(QStringLiteral("Durdur"), kOutlinedButtonRole, "stop_button", _scheduled);
    // Disabled buttons draw their text in onSurfaceVariant (the theme); their icons follow.
    _stop->setIcon(iconImage("stop", appColors().primary, appColors().onSurfaceVariant, 20));
    _buttons->addWidget(_start, 1);
    _buttons->addWidget(_stop, 1);
    column->addLayout(_buttons);
    column->addStretch(1);
    QObject::connect(_start, &QPushButton::clicked, this, [this] {
        if (onStart)
            onStart();
    });
    QObject::connect(_stop, &QPushButton::clicked, this, [this] {
        if (onStop)
            onStop();
    });
    _stack->addWidget(_scheduled);

    _manual = new ManualControls(this);
    _stack->addWidget(_manual);
    // The panel starts on the scheduled page with an empty status, which shows "Şu an çalmıyor".
    showPage(_scheduled);
    showScheduled(ScheduledStatus{});
}

void StatusPanel::showPage(QWidget* page)
{
    // Only the page shown counts for the panel's size.
    for (QWidget* other : {_scheduled, static_cast<QWidget*>(_manual)})
        other->setSizePolicy(other == page ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                             other == page ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    _stack->setCurrentWidget(page);
}

void StatusPanel::setWide(bool wide)
{
    // Also checking the layout direction makes the first call apply even when _wide already
    // matches but the direction does not. Wide stacks the buttons; narrow puts them side by side.
    if (wide == _wide && _buttons->direction() == (wide ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight))
        return;
    _wide = wide;
    _buttons->setDirection(wide ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
}

void StatusPanel::showScheduled(const ScheduledStatus& status)
{
    if (_stack->currentWidget() != _scheduled) {
        // Leaving the manual page drops any pending seek, so no late onSeek fires from a hidden
        // slider.
        _manual->discardDrag();
        showPage(_scheduled);
    }
    setIcon(*_statusIcon, status.isRunning ? "equalizer" : "pause_circle_outline");
    // A current title wins over the starting text, and the starting text wins over the idle text.
    if (status.currentTitle)
        _statusText->setTitle(*status.currentTitle, QStringLiteral("Çalıyor: "));
    else if (status.isStarting)
        _statusText->setFullText(QStringLiteral("Başlatılıyor…"));
    else
        _statusText->setFullText(QStringLiteral("Şu an çalmıyor"));
    // The progress block is shown only while something is playing, and updated only then.
    if (_progress->isVisibleTo(_scheduled) != status.currentTitle.has_value())
        _progress->setVisible(status.currentTitle.has_value());
    if (status.currentTitle)
        _progress->setProgress(status.position, status.duration);
    showError(*_error, status.error);

    if (_start->isEnabled() != status.startAllowed)
        _start->setEnabled(status.startAllowed);
    if (_stop->isEnabled() != status.stopAllowed)
        _stop->setEnabled(status.stopAllowed);
    // The button's icon and the spinner swap only when the busy state changes. The blank 20 px
    // icon keeps the space where the spinner stands, so the text does not shift.
    if (_busyShown != status.isBusy) {
        _busyShown = status.isBusy;
        // While busy the spinner stands where the play icon is.
        if (status.isBusy) {
            QPixmap blank(20, 20);
            blank.fill(Qt::transparent);
            _start->setIcon(QIcon(blank));
        } else {
            _start->setIcon(iconImage("play_arrow", appColors().onPrimary, appColors().onSurfaceVariant, 20));
        }
        _startSpinner->setVisible(status.isBusy);
    }
    // Placed again on every busy report, as well as on each resize of the button.
    if (status.isBusy)
        placeSpinner();
}

void StatusPanel::placeSpinner()
{
    // Where the button draws its icon: the icon and the text are centred together.
    const int content = 20 + 6 + _start->fontMetrics().horizontalAdvance(_start->text());
    _startSpinner->move((_start->width() - content) / 2, (_start->height() - 20) / 2);
}

bool StatusPanel::eventFilter(QObject* watched, QEvent* event)
{
    // A resize of the Start button, for example after setWide changes the direction, moves the
    // spinner with it.
    if (watched == _start && event->type() == QEvent::Resize)
        placeSpinner();
    return QWidget::eventFilter(watched, event);
}

void StatusPanel::showManual(const ManualStatus& status)
{
    // Switching to the manual page drops nothing; the scheduled page holds no pending state.
    if (_stack->currentWidget() != _manual)
        showPage(_manual);
    _manual->setStatus(status);
}

} // namespace velmora::detail
