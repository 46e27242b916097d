/*
 * Builds the player screen's small widgets: a one-line label that elides its text and puts the
 * whole of it in the tooltip, a card frame, the day header, the blocked view whose message wraps
 * at a balanced width, and the change-branch dialog drawn on a dimmed backdrop. The dialog creates
 * its own ModalBackdrop over the given screen and uses it as its parent. The backdrop follows the
 * screen's resizes through an event filter and centres each direct child in itself. When the
 * dialog finishes, the backdrop is hidden and deleted, and the dialog goes with it as the
 * backdrop's child. ElidedLabel keeps the text it was given apart from the line it lays out, and
 * it recomputes what it shows after every new text, resize or font change.
 */
#include "app/view/player_page/player_widgets.h"

#include "app/view/icons.h"
#include "app/view/outside_text.h"
#include "app/view/theme.h"

#include <QBoxLayout>
#include <QChildEvent>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextDocument>

#include <algorithm>

#include <algorithm>

namespace velmora::detail {

ElidedLabel::ElidedLabel(QWidget* parent)
    : QLabel(parent)
{
    // The ignored horizontal policy lets a layout make the label narrower than its text. The text
    // is then elided instead of widening the row.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Plain text format keeps tags or entities in a title from outside from being read as markup.
    setTextFormat(Qt::PlainText);
}

void ElidedLabel::setFullText(const QString& text)
{
    set({}, text, false);
}

void ElidedLabel::setTitle(const QString& title, const QString& prefix)
{
    set(prefix, title, true);
}

void ElidedLabel::set(const QString& prefix, const QString& given, bool isTitle)
{
    // Setting the same text of the same kind again returns here, with no geometry update and no
    // new elision. _hasText makes the first call apply even when its texts are empty.
    if (_hasText && isTitle == _isTitle && prefix == _prefix && given == _given)
        return;
    _hasText = true;
    _prefix = prefix;
    _given = given;
    _isTitle = isTitle;
    // Own text never goes through oneLineTitle, so the cut flag is cleared first. For a title,
    // oneLineTitle reports through it whether it shortened the line.
    _cut = false;
    _line = isTitle ? oneLineTitle(given, &_cut) : given;
    // The size hint is built from _prefix and _line, so the layout must ask for it again.
    updateGeometry();
    elide();
}

QSize ElidedLabel::minimumSizeHint() const
{
    // A zero minimum width lets layouts squeeze the label down to nothing, while it keeps one line
    // of height.
    return {0, fontMetrics().height()};
}

QSize ElidedLabel::sizeHint() const
{
    // The preferred width is the whole prefix and line, so the label gets room for the full text
    // whenever the layout has it.
    return {fontMetrics().horizontalAdvance(_prefix + _line), fontMetrics().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        elide();
}

void ElidedLabel::elide()
{
    const QFontMetrics metrics = fontMetrics();
    const int room = contentsRect().width();
    QString shown;
    QString tip;
    if (_isTitle) {
        const int prefixWidth = metrics.horizontalAdvance(_prefix);
        // The title gets the room the prefix leaves, clamped at zero when the prefix alone is
        // wider than the label.
        QString title = metrics.elidedText(_line, Qt::ElideRight, std::max(0, room - prefixWidth));
        // The title counts as elided when oneLineTitle already cut it, even if what is left fits.
        // In that case the ellipsis is appended by hand, so a shortened title never looks
        // complete. Example: a title cut to "Song" that fits shows "Song…", and its tooltip shows
        // the prefix with "Song…".
        _elided = _cut || title != _line;
        if (_cut && title == _line)
            title += QChar(0x2026);
        shown = _prefix + isolated(title);
        if (_elided)
            tip = Qt::convertFromPlainText(_prefix + isolated(_cut ? _line + QChar(0x2026) : _line));
    } else {
        shown = metrics.elidedText(_line, Qt::ElideRight, room);
        _elided = shown != _line;
        if (_elided)
            tip = Qt::convertFromPlainText(_line);
    }
    // Text and tooltip are only set when they differ. The repeated calls from resize events then
    // cause no extra repaint.
    if (shown != text())
        setText(shown);
    if (tip != toolTip())
        setToolTip(tip);
}

Panel::Panel(QWidget* child, int padding, QWidget* parent)
    : QFrame(parent)
{
    // The role property lets the theme draw this frame as a card.
    setProperty(kRoleProperty, kCardRole);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(0);
    // The child is reparented onto the card and fills it, with zero spacing.
    child->setParent(this);
    layout->addWidget(child);
}

DayHeader::DayHeader(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("day_header"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(10);
    auto* icon = makeIconLabel("calendar_today", appColors().primary, 22, this);
    icon->setObjectName(QStringLiteral("day_icon"));
    row->addWidget(icon);
    _dayLabel = plainLabel(this);
    _dayLabel->setObjectName(QStringLiteral("day_label"));
    QFont large = bodyFont();
    large.setPixelSize(20);
    large.setBold(true);
    _dayLabel->setFont(large);
    row->addWidget(_dayLabel);
    row->addStretch(1);
    _dateTimeText = plainLabel(this);
    _dateTimeText->setObjectName(QStringLiteral("date_time_text"));
    // DejaVu Sans, which the installation ships beside the icon font, draws its digits at one
    // width, so the clock keeps its place.
    QFont digits = bodyFont();
    digits.setPixelSize(16);
    _dateTimeText->setFont(digits);
    _dateTimeText->setProperty(kRoleProperty, kMutedTextRole);
    row->addWidget(_dateTimeText);
}

// Each label is touched only when its text differs. A clock tick then leaves the unchanged weekday
// label alone.
void DayHeader::setTexts(const QString& dayLabel, const QString& dateTimeText)
{
    if (_dayLabel->text() != dayLabel)
        _dayLabel->setText(dayLabel);
    if (_dateTimeText->text() != dateTimeText)
        _dateTimeText->setText(dateTimeText);
}

// Every button made here is 48 px high with a 20 px icon. The object name is the one tests look it
// up by.
QPushButton* makeButton(const QString& text, const char* role, const char* name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setProperty(kRoleProperty, role);
    button->setFixedHeight(48);
    button->setIconSize(QSize(20, 20));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

ConnectionBlockedView::ConnectionBlockedView(std::function<void()> onRetry, std::function<void()> onChangeBranch,
                                             QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("blocked_view"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(16);
    outer->addStretch(1);

    auto* icon = makeIconLabel("link_off", appColors().error, 64, this);
    icon->setObjectName(QStringLiteral("blocked_icon"));
    outer->addWidget(icon, 0, Qt::AlignHCenter);

    _message = plainLabel(this);
    _message->setObjectName(QStringLiteral("blocked_message"));
    _message->setAlignment(Qt::AlignCenter);
    _message->setWordWrap(true);
    // A starting cap; setMessage narrows it for each message.
    _message->setMaximumWidth(520);
    QFont font = bodyFont();
    font.setPixelSize(16);
    _message->setFont(font);
    _message->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* messageRow = new QHBoxLayout;
    messageRow->addStretch(1);
    // Stretch factors of 1, 100 and 1 give the message nearly the whole row, and keep it centred
    // once its maximum width caps it.
    messageRow->addWidget(_message, 100);
    messageRow->addStretch(1);
    outer->addLayout(messageRow);
    outer->addSpacing(8);

    auto* retry = makeButton(QStringLiteral("Tekrar Dene"), kFilledButtonRole, "blocked_retry_button", this);
    retry->setIcon(iconImage("refresh", appColors().onPrimary, 20));
    retry->setMinimumWidth(220);
    QObject::connect(retry, &QPushButton::clicked, this, [onRetry = std::move(onRetry)] { onRetry(); });
    outer->addWidget(retry, 0, Qt::AlignHCenter);

    auto* change =
        makeButton(QStringLiteral("Şube Değiştir"), kOutlinedButtonRole, "blocked_change_branch_button", this);
    change->setMinimumWidth(220);
    QObject::connect(change, &QPushButton::clicked, this,
                     [onChangeBranch = std::move(onChangeBranch)] { onChangeBranch(); });
    outer->addWidget(change, 0, Qt::AlignHCenter);
    outer->addStretch(1);
}

namespace {

// The narrowest width up to `maxWidth` at which `text` wraps into no more lines than at
// `maxWidth`: its lines come out of even length, and the last is not a lone word.
int balancedWidth(const QFontMetrics& metrics, const QString& text, int maxWidth)
{
    // Measures the wrapped height at a given width. The huge height limit keeps the measurement
    // from being cut off.
    const auto height = [&](int width) {
        return metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap | Qt::AlignCenter, text).height();
    };
    // This is a pixel height, not a line count, and the search compares heights. It relies on the
    // height never growing as the width grows.
    const int lines = height(maxWidth);
    int low = 1;
    int high = maxWidth;
    // Binary search for the smallest width whose height is no greater than the height at maxWidth.
    // For a text taking two lines at 520 px, it stops just before the width at which a third line
    // appears, so the two lines come out close to equal.
    while (low < high) {
        const int middle = (low + high) / 2;
        if (height(middle) <= lines)
            high = middle;
        else
            low = middle + 1;
    }
    return high;
}

} // namespace

void ConnectionBlockedView::setMessage(const QString& message)
{
    // An unchanged message returns early and skips the width search.
    if (_message->text() == message)
        return;
    _message->setText(message);
    // A few pixels more than the text needs: QLabel wraps inside its contents margins.
    _message->setMaximumWidth(
        std::min(kMessageMaxWidth, balancedWidth(_message->fontMetrics(), message, kMessageMaxWidth) + 4));
}

ModalBackdrop::ModalBackdrop(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("modal_backdrop"));
    // Mouse events the backdrop receives go no further to the widgets beneath it.
    setAttribute(Qt::WA_NoMousePropagation);
    // The filter on the parent is what lets eventFilter follow the parent's resizes. The initial
    // geometry and raise put the backdrop over the parent's other children from the start.
    parent->installEventFilter(this);
    setGeometry(parent->rect());
    raise();
}

bool ModalBackdrop::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    // The event is passed on, never swallowed, so the parent still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void ModalBackdrop::paintEvent(QPaintEvent*)
{
    // Material's scrim: black at 32 %.
    QPainter(this).fillRect(rect(), QColor(0, 0, 0, 82));
}

void ModalBackdrop::mousePressEvent(QMouseEvent* event)
{
    // Accepting every press keeps a click on the dimmed area from reaching anything below it.
    event->accept();
}

void ModalBackdrop::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeDialog();
}

void ModalBackdrop::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    placeDialog();
}

void ModalBackdrop::placeDialog()
{
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // The width comes from the child's size hint, clamped to its minimum and maximum and
        // limited to the backdrop width less 16 px on each side. The height comes from
        // heightForWidth when the child has one. Example: the 440 px dialog in a 1000 px wide
        // backdrop starts at x = 280.
        const int wanted = std::clamp(child->sizeHint().width(), child->minimumWidth(), child->maximumWidth());
        const int width = std::min(wanted, this->width() - 32);
        const int height = child->hasHeightForWidth() ? child->heightForWidth(width) : child->sizeHint().height();
        child->setGeometry(QRect(QPoint((this->width() - width) / 2, (this->height() - height) / 2),
                                 QSize(width, height)));
    }
}

ChangeBranchDialog::ChangeBranchDialog(QWidget* screen)
    : QDialog(new ModalBackdrop(screen), Qt::SubWindow)
{
    setObjectName(QStringLiteral("change_branch_dialog"));
    setWindowTitle(QStringLiteral("Şube Değiştir"));
    setModal(true);
    // A sub-window keeps Tab among its own buttons; the backdrop goes when it does.
    QWidget* backdrop = parentWidget();
    QObject::connect(this, &QDialog::finished, backdrop, [backdrop] {
        backdrop->hide();
        backdrop->deleteLater();
    });
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(32);
    shadow->setOffset(0, 8);
    shadow->setColor(QColor(0, 0, 0, 90));
    setGraphicsEffect(shadow);
    // A fixed width makes the clamp in placeDialog yield 440 whatever the size hint is.
    setFixedWidth(440);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(16);

    auto* title = plainLabel(this, QStringLiteral("Şube Değiştir"));
    title->setObjectName(QStringLiteral("change_branch_title"));
    title->setFont(titleFont());
    layout->addWidget(title);
    auto* text = plainLabel(this, QStringLiteral("Bu cihazın şube kaydı silinecek ve yayın durdurulacak. Farklı bir "
                                                 "şube koduyla tekrar kayıt olmanız gerekecek. Devam etmek istiyor "
                                                 "musunuz?"));
    text->setObjectName(QStringLiteral("change_branch_text"));
    text->setWordWrap(true);
    text->setProperty(kRoleProperty, kMutedTextRole);
    layout->addWidget(text);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    _keep = makeButton(QStringLiteral("Vazgeç"), kTextButtonRole, "change_branch_cancel", this);
    // With auto-default off, neither button becomes the default when it takes focus, so Return
    // presses neither. Space on the focused button still does.
    _keep->setAutoDefault(false);
    // Each button finishes the dialog with its own result code, which is all the caller sees.
    QObject::connect(_keep, &QPushButton::clicked, this, [this] { done(kKeep); });
    buttons->addWidget(_keep);
    auto* change = makeButton(QStringLiteral("Evet, Değiştir"), kFilledButtonRole, "change_branch_confirm", this);
    change->setAutoDefault(false);
    QObject::connect(change, &QPushButton::clicked, this, [this] { done(kChange); });
    buttons->addWidget(change);
    layout->addLayout(buttons);
}

void ChangeBranchDialog::open()
{
    // The backdrop is shown and raised before the dialog opens, so the dim covers the screen
    // first. QDialog::open is window-modal and returns at once.
    parentWidget()->show();
    parentWidget()->raise();
    QDialog::open();
    // The answer that changes nothing has the focus.
    _keep->setFocus(Qt::OtherFocusReason);
}

void ChangeBranchDialog::paintEvent(QPaintEvent*)
{
    // The card is a rounded rectangle in the surface colour, antialiased at the corners. Nothing
    // else of the dialog's background is drawn.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    painter.fillPath(card, appColors().surface);
}

} // namespace velmora::detail
