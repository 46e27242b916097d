/*
 * Shows the playlist as a scroll area that only builds tiles for the rows in view, taking hidden
 * tiles back into a spare pool and reusing them as the list scrolls. Each TrackTile draws one
 * TrackRow and hands taps, check-box clicks and drags back to its TrackListView, which passes them
 * out through onTap, onToggle and onReorder. A drag runs in a fixed order: a press records the
 * pointer, a move past the system drag distance calls beginDrag, later moves call dragTo, and the
 * release calls endDrag. TrackListArea switches between loading, error, empty and list pages.
 * ModeToggle's two checkable buttons show only the mode last given to setMode.
 */
#include "app/view/player_page/track_list.h"

#include "app/utils/playlist/playlist_time_utils.h"
#include "app/view/icons.h"
#include "app/view/outside_text.h"
#include "app/view/player_page/player_widgets.h"
#include "app/view/progress_ring.h"
#include "app/view/theme.h"
#include "support/logging.h"

#include <QApplication>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>

#include <algorithm>
#include <cmath>

namespace velmora::detail {
namespace {

// Compares the four item fields a tile shows, so TrackRow::sameAs can let setRow skip a tile whose
// visible data has not changed.
bool sameItem(const PlaylistMediaItem& a, const PlaylistMediaItem& b)
{
    return a.id() == b.id() && a.title() == b.title() && a.duration() == b.duration() && a.type() == b.type();
}

// A check box drawn as the theme draws one: a rounded square, filled with the brand
// colour and ticked when checked.
class RowCheckBox final : public QCheckBox {
public:
    explicit RowCheckBox(QWidget* parent)
        : QCheckBox(parent)
    {
        // The 40 by 40 hit area centres the 18 by 18 box drawn at offset 11, since 11 + 18 + 11 =
        // 40.
        setFixedSize(40, 40);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box(11, 11, 18, 18);
        const ColorScheme& c = appColors();
        // On hover a faint circle, primary at alpha 28 out of 255, fills the whole 40 by 40 area
        // behind the box.
        if (underMouse()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(c.primary.red(), c.primary.green(), c.primary.blue(), 28));
            painter.drawEllipse(rect());
        }
        if (isChecked()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(c.primary);
            painter.drawRoundedRect(box, 3, 3);
            QPen tick(c.onPrimary, 2.2);
            tick.setCapStyle(Qt::RoundCap);
            tick.setJoinStyle(Qt::RoundJoin);
            painter.setPen(tick);
            // The tick's three points lie inside the box, which spans 11 to 29 on both axes.
            painter.drawPolyline(QPolygonF({QPointF(15, 20.5), QPointF(18.5, 24), QPointF(25, 16.5)}));
        } else {
            painter.setPen(QPen(c.onSurfaceVariant, 2));
            painter.setBrush(Qt::NoBrush);
            // Insetting by 1 keeps the 2 px pen, which is centred on the path, inside the 18 by 18
            // square, so the outline matches the filled checked box.
            painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 2, 2);
        }
    }
    // The whole widget counts as the button, so a click anywhere in the 40 by 40 area toggles, not
    // only on the small square.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// Places the symbol between two equal stretches, so it sits in the vertical middle, and adds
// wrapped, centred text under it when text is given. Both widgets are reparented to the notice, so
// callers may create them with a null parent.
QWidget* centredNotice(QWidget* parent, const char* name, QWidget* symbol, QLabel* text)
{
    auto* notice = new QWidget(parent);
    notice->setObjectName(QString::fromLatin1(name));
    auto* column = new QVBoxLayout(notice);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addStretch(1);
    symbol->setParent(notice);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    if (text) {
        text->setParent(notice);
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        column->addWidget(text);
    }
    column->addStretch(1);
    return notice;
}

} // namespace

// Covers every field setRow reads: the item, editable, active, manualMode, isPlaying and playable.
bool TrackRow::sameAs(const TrackRow& other) const
{
    return sameItem(item, other.item) && editable == other.editable && active == other.active
           && manualMode == other.manualMode && isPlaying == other.isPlaying && playable == other.playable;
}

// --- TrackTile -------------------------------------------------------------------------

TrackTile::TrackTile(TrackListView& list, QWidget* parent)
    : QWidget(parent)
    , _list(list)
{
    // Tiles keep a fixed height because TrackListView places them by kHeight and kPitch and never
    // asks for their size.
    setFixedHeight(kHeight);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(19, 0, 8, 0);
    row->setSpacing(14);
    _icon = plainLabel(this);
    _icon->setObjectName(QStringLiteral("track_icon"));
    _icon->setFont(iconFont(24));
    _icon->setFixedSize(24, 24);
    _icon->setAlignment(Qt::AlignCenter);
    row->addWidget(_icon);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->addStretch(1);
    _title = new ElidedLabel(this);
    _title->setObjectName(QStringLiteral("track_title"));
    QFont titleType = bodyFont();
    titleType.setPixelSize(15);
    _title->setFont(titleType);
    texts->addWidget(_title);
    _subtitle = plainLabel(this);
    _subtitle->setObjectName(QStringLiteral("track_subtitle"));
    _subtitle->setFont(smallFont());
    _subtitle->setProperty(kRoleProperty, kMutedTextRole);
    texts->addWidget(_subtitle);
    texts->addStretch(1);
    row->addLayout(texts, 1);

    _check = new RowCheckBox(this);
    // QCheckBox has already flipped itself by the time clicked fires. Resetting it to the row's
    // state means the box only changes when a later setRow brings the new value.
    QObject::connect(_check, &QCheckBox::clicked, this, [this] {
        // The box shows what MusicVm holds, whatever it reported.
        _check->setChecked(_row.active);
        if (_list.onToggle)
            _list.onToggle(_index);
    });
    row->addWidget(_check);
    _playingIcon = makeIconLabel("graphic_eq", appColors().primary, 22, this);
    _playingIcon->setObjectName(QStringLiteral("track_playing_icon"));
    row->addWidget(_playingIcon);
    _handle = makeIconLabel("drag_indicator", appColors().outline, 22, this);
    _handle->setObjectName(QStringLiteral("track_drag_handle"));
    row->addWidget(_handle);
    row->addSpacing(4);

    // Dimming is done with this opacity effect, which starts off; setRow turns it on, and isDimmed
    // reports whether it is on.
    _dim = new QGraphicsOpacityEffect(this);
    _dim->setOpacity(kDimmedOpacity);
    _dim->setEnabled(false);
    setGraphicsEffect(_dim);
}

bool TrackTile::isDimmed() const
{
    return _dim->isEnabled();
}

void TrackTile::setRow(const TrackRow& row, int index)
{
    // Tiles are reused for other rows, so object names follow the index. This runs before the
    // early return, so a reused tile showing identical data is still renamed.
    if (index != _index) {
        _index = index;
        setObjectName(QStringLiteral("track_row_%1").arg(index));
        _check->setObjectName(QStringLiteral("track_check_%1").arg(index));
    }
    // The first call always goes through, because _hasRow is false until then.
    if (_hasRow && row.sameAs(_row))
        return;
    _hasRow = true;
    _row = row;
    setProperty("itemId", QString::fromStdString(row.item.id()));

    // The item's duration string is parsed and then formatted again as the length shown in the
    // subtitle.
    const QString length = QString::fromStdString(
        PlaylistTimeUtils::formatLength(PlaylistTimeUtils::parseDuration(row.item.duration())));
    const bool announcement = row.item.type() == PlaylistItemType::announcement;
    _title->setTitle(boundedTitle(row.item.title()));
    _subtitle->setText((announcement ? QStringLiteral("Anons") : QStringLiteral("Şarkı")) + QStringLiteral(" · ")
                       + length);

    // The equalizer icon marks the playing row only in manual mode. In scheduled mode the playing
    // row keeps its type icon (announcement or song) and is coloured with primary instead.
    const char* icon = row.manualMode && row.isPlaying ? "equalizer" : announcement ? "campaign" : "music_note";
    _icon->setText(iconGlyph(icon));
    _icon->setProperty("iconName", QString::fromLatin1(icon));
    const QColor iconColor = row.isPlaying ? appColors().primary : appColors().onSurfaceVariant;
    _icon->setStyleSheet(QStringLiteral("color: %1;").arg(iconColor.name()));

    // The check box appears only in scheduled mode on editable rows. The playing icon and the drag
    // handle appear only in manual mode.
    _check->setVisible(!row.manualMode && row.editable);
    _check->setChecked(row.active);
    _playingIcon->setVisible(row.manualMode && row.isPlaying);
    _handle->setVisible(row.manualMode && row.editable);

    // Manual rows are enabled when playable, scheduled rows when editable. Only non-editable
    // scheduled rows are dimmed, and those also let mouse events pass to whatever lies beneath
    // them.
    const bool enabled = row.manualMode ? row.playable : row.editable;
    setEnabled(enabled);
    const bool dimmed = !row.manualMode && !row.editable;
    _dim->setEnabled(dimmed);
    setAttribute(Qt::WA_TransparentForMouseEvents, dimmed);
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void TrackTile::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme& c = appColors();
    QPainterPath shape;
    // Both fills are clipped to a rounded rectangle of radius 10, so the 3 px bar on the playing
    // row follows the left corners.
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    painter.setClipPath(shape);
    if (_row.isPlaying) {
        QColor fill = c.primaryContainer.isValid() ? c.primaryContainer : c.primary;
        fill.setAlphaF(0.55f);
        painter.fillRect(rect(), fill);
        painter.fillRect(QRect(0, 0, 3, height()), c.primary);
    } else {
        painter.fillRect(rect(), c.surfaceContainerLow.isValid() ? c.surfaceContainerLow : c.surface);
    }
    // The outline is drawn only on the tile that the list holds for this index and that is itself
    // dragging. Clipping is turned off, and the 0.75 inset keeps the 1.5 px pen inside the rect.
    if (_list.isDragging() && _list.tileAt(_index) == this && _dragging) {
        painter.setClipping(false);
        painter.setPen(QPen(c.primary, 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 10, 10);
    }
}

void TrackTile::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The global position is kept because the tile moves under the pointer while dragging, so
    // positions relative to the tile would drift.
    _pressedAt = event->globalPosition().toPoint();
    _dragging = false;
    event->accept();
}

void TrackTile::mouseMoveEvent(QMouseEvent* event)
{
    if (!_pressedAt) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPoint at = event->globalPosition().toPoint();
    // A drag starts only on editable rows in manual mode, once the Manhattan distance from the
    // press reaches the system's start distance. For example, a press at (100,200) and a move to
    // (103,205) gives 3 + 5 = 8.
    if (!_dragging && _row.manualMode && _row.editable
        && (at - *_pressedAt).manhattanLength() >= QApplication::startDragDistance()) {
        _dragging = true;
        _list.beginDrag(*this, *_pressedAt);
    }
    if (_dragging)
        _list.dragTo(at);
    event->accept();
}

void TrackTile::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !_pressedAt) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // The press is cleared first, so moves after this release are passed on and start no drag.
    _pressedAt.reset();
    event->accept();
    if (_dragging) {
        _dragging = false;
        _list.endDrag(event->globalPosition().toPoint());
        return;
    }
    // A release outside the tile after a press inside it is not a tap, which lets the user cancel
    // by moving away.
    if (rect().contains(event->position().toPoint()) && _list.onTap)
        _list.onTap(_index);
}

// --- TrackListView ---------------------------------------------------------------------

TrackListView::TrackListView(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    setObjectName(QStringLiteral("track_list"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // A wheel or arrow step moves half a row pitch.
    verticalScrollBar()->setSingleStep(kPitch / 2);
}

int TrackListView::contentTop() const
{
    // The viewport y of the content's top edge: kPadding at scroll 0, moving up as the list
    // scrolls.
    return kPadding - verticalScrollBar()->value();
}

void TrackListView::setRows(std::vector<TrackRow> rows, bool manualMode)
{
    const bool modeChanged = manualMode != _manual;
    _manual = manualMode;
    _rows = std::move(rows);
    const int n = static_cast<int>(_rows.size());
    // A drag in progress is dropped if its row no longer exists or the list has left manual mode.
    if (_dragIndex && (*_dragIndex >= n || !_manual)) {
        _dragIndex.reset();
        _dropSlot.reset();
    }
    // The content is n pitches plus padding above and below. The scroll range is whatever part of
    // it does not fit the viewport, and never less than 0.
    const int content = 2 * kPadding + n * kPitch;
    verticalScrollBar()->setRange(0, std::max(0, content - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    // The separator lines depend on the mode, so a mode change needs a full viewport repaint even
    // if no tile moves.
    if (modeChanged)
        viewport()->update();
    layoutTiles();
}

TrackTile* TrackListView::tileAt(int index) const
{
    // Returns null for any row that has no tile laid out at the moment.
    const auto found = _shown.find(index);
    return found == _shown.end() ? nullptr : found->second;
}

void TrackListView::scrollToRow(int index)
{
    // A row above the view is scrolled to sit kPadding below the top. A row cut off at the bottom
    // is scrolled so its pitch ends kPadding above the bottom. A row already in view does not move
    // the list.
    const int top = kPadding + index * kPitch;
    QScrollBar* bar = verticalScrollBar();
    if (top < bar->value())
        bar->setValue(top - kPadding);
    else if (top + kPitch > bar->value() + viewport()->height())
        bar->setValue(top + kPitch + kPadding - viewport()->height());
}

void TrackListView::layoutTiles()
{
    const int n = static_cast<int>(_rows.size());
    const int scroll = verticalScrollBar()->value();
    // While a row is dragged the others move by one place, so one more on each side.
    const int reach = _dragIndex ? 1 : 0;
    // The first and last visible rows come from the scroll offset in whole pitches. For example, a
    // scroll of kPadding plus exactly three pitches gives a first row of 3.
    const int first = std::max(0, (scroll - kPadding) / kPitch - reach);
    const int last = std::min(n - 1, (scroll + viewport()->height() - kPadding) / kPitch + reach);
    const int width = viewport()->width() - 2 * kPadding;

    // Tiles that leave the range, or whose row no longer exists after a shrink, are hidden and put
    // in the spare pool. The dragged tile is kept, so it stays shown at _dragY even when its own
    // place has scrolled away.
    for (auto it = _shown.begin(); it != _shown.end();) {
        const bool dragged = _dragIndex && it->first == *_dragIndex;
        if ((it->first < first || it->first > last || it->first >= n) && !dragged) {
            it->second->hide();
            _spare.push_back(it->second);
            it = _shown.erase(it);
        } else {
            ++it;
        }
    }
    for (int index = first; index <= last; ++index) {
        TrackTile*& tile = _shown[index];
        // A tile missing from the range is taken from the spare pool first, and a new one is built
        // only when the pool is empty. All tiles are children of the viewport.
        if (!tile) {
            if (_spare.empty()) {
                tile = new TrackTile(*this, viewport());
            } else {
                tile = _spare.back();
                _spare.pop_back();
            }
        }
    }
    for (auto& [index, tile] : _shown) {
        tile->setRow(_rows[index], index);
        const bool dragged = _dragIndex && index == *_dragIndex;
        // The dragged tile follows the pointer at _dragY and is raised above the others. Every
        // other tile goes to the place placeOf gives it.
        const int y = dragged ? _dragY : contentTop() + placeOf(index) * kPitch;
        tile->setGeometry(kPadding, y, width, TrackTile::kHeight);
        if (dragged)
            tile->raise();
        tile->show();
    }
}

void TrackListView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // The range and page step both depend on the viewport height, so they are worked out again on
    // each resize.
    const int content = 2 * kPadding + static_cast<int>(_rows.size()) * kPitch;
    verticalScrollBar()->setRange(0, std::max(0, content - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    layoutTiles();
}

void TrackListView::scrollContentsBy(int, int)
{
    // The scroll deltas are ignored. Tiles are placed again from the scroll value, and the
    // viewport is repainted so the separators move with them.
    layoutTiles();
    viewport()->update();
}

void TrackListView::paintEvent(QPaintEvent*)
{
    if (!_rowsPainted && !_rows.empty() && isVisible()) {
        // Once per list: the moment its rows first reach the screen (start-up is timed by it).
        _rowsPainted = true;
        qCDebug(lcApp, "track list: first paint with %d rows (%s)", static_cast<int>(_rows.size()),
                _manual ? "manual" : "scheduled");
    }
    QPainter painter(viewport());
    const ColorScheme& c = appColors();
    if (!_manual) {
        // The thin line between neighbouring rows.
        const int scroll = verticalScrollBar()->value();
        // Starting at row 1 means no line is drawn above the first row. The +1 on the last row
        // covers a partly visible row at the bottom.
        const int first = std::max(1, (scroll - kPadding) / kPitch);
        const int last = std::min(static_cast<int>(_rows.size()) - 1,
                                  (scroll + viewport()->height() - kPadding) / kPitch + 1);
        for (int index = first; index <= last; ++index) {
            // Each line sits 1 px above its row's top, in the gap between rows, and is inset 12 px
            // more than the rows on both sides.
            const int y = contentTop() + index * kPitch - 1;
            // Between two rows drawn at half opacity the line is too.
            const bool dimmed = !_rows[static_cast<std::size_t>(index - 1)].editable
                                && !_rows[static_cast<std::size_t>(index)].editable;
            painter.setOpacity(dimmed ? TrackTile::kDimmedOpacity : 1.0);
            painter.fillRect(QRect(kPadding + 12, y, viewport()->width() - 2 * kPadding - 24, 1), c.outlineVariant);
        }
    }
}

int TrackListView::placeOf(int index) const
{
    if (!_dragIndex || !_dropSlot)
        return index;
    // The row's index once the dragged one is out, then one further from the place the
    // dragged one would take.
    const int without = index > *_dragIndex ? index - 1 : index;
    // Example: dragging row 2 over slot 5. Row 4 becomes 3, which is below 5, so it stays at 3.
    // Row 6 becomes 5, which is at least 5, so it goes to 6. Row 1 keeps 1. So rows 3 to 5 move up
    // one place and slot 5 is left free.
    return without >= *_dropSlot ? without + 1 : without;
}

int TrackListView::slotUnderDraggedRow() const
{
    const int top = _dragY - contentTop();
    const int n = static_cast<int>(_rows.size());
    // The dragged tile's top is rounded to the nearest pitch and clamped to 0 through n−1. For
    // example, a top 1.6 pitches down gives floor(2.1), which is slot 2.
    return std::clamp(static_cast<int>(std::floor((top + kPitch / 2.0) / kPitch)), 0, std::max(0, n - 1));
}

void TrackListView::beginDrag(TrackTile& tile, QPoint globalPos)
{
    _dragIndex = tile.index();
    // The grab offset keeps the same point of the tile under the pointer while dragging. Setting
    // the drop slot to the tile's own index means a drag that ends where it began reorders
    // nothing.
    _grabOffset = viewport()->mapFromGlobal(globalPos).y() - tile.y();
    _dragY = tile.y();
    _dropSlot = *_dragIndex;
    tile.raise();
}

void TrackListView::dragTo(QPoint globalPos)
{
    if (!_dragIndex)
        return;
    const QPoint inView = viewport()->mapFromGlobal(globalPos);
    // Near the edges the list scrolls with the pointer.
    QScrollBar* bar = verticalScrollBar();
    // Inside the padding band at either edge, the list scrolls by how far the pointer is into the
    // band, at most one pitch per move event. It scrolls only while the pointer keeps moving.
    if (inView.y() < kPadding)
        bar->setValue(bar->value() - std::min(kPitch, kPadding - inView.y()));
    else if (inView.y() > viewport()->height() - kPadding)
        bar->setValue(bar->value() + std::min(kPitch, inView.y() - viewport()->height() + kPadding));
    // The tile is clamped so it never leaves the viewport, even while the list scrolls under it.
    _dragY = std::clamp(inView.y() - _grabOffset, 0, std::max(0, viewport()->height() - TrackTile::kHeight));
    _dropSlot = slotUnderDraggedRow();
    layoutTiles();
}

void TrackListView::endDrag(QPoint globalPos)
{
    if (!_dragIndex)
        return;
    // The release point is applied first, so the drop slot reflects where the pointer actually let
    // go.
    dragTo(globalPos);
    const int from = *_dragIndex;
    const int to = _dropSlot.value_or(from);
    // The state is cleared before layout, so every tile returns to its own index until onReorder
    // leads to new rows being set.
    _dragIndex.reset();
    _dropSlot.reset();
    layoutTiles();
    // The new index counts the places before the row is taken out.
    if (to != from && onReorder)
        onReorder(from, to > from ? to + 1 : to);
}

// --- TrackListArea ---------------------------------------------------------------------

TrackListArea::TrackListArea(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("track_list_area"));
    _stack = new QStackedLayout(this);
    _stack->setContentsMargins(0, 0, 0, 0);

    // The ring and the labels below are created without a parent, because centredNotice reparents
    // them into their notice pages.
    auto* ring = new ProgressRing(appColors().primary, 36, nullptr);
    ring->setObjectName(QStringLiteral("list_progress"));
    _loading = centredNotice(this, "list_loading", ring, nullptr);
    _stack->addWidget(_loading);

    _errorText = plainLabel(nullptr);
    _errorText->setObjectName(QStringLiteral("list_error_text"));
    _errorText->setProperty(kRoleProperty, kErrorTextRole);
    _error = centredNotice(this, "list_error", makeIconLabel("error_outline", appColors().error, 40, nullptr),
                           _errorText);
    _stack->addWidget(_error);

    auto* emptyText = plainLabel(nullptr, QStringLiteral("Bugün için planlanmış parça yok."));
    emptyText->setObjectName(QStringLiteral("list_empty_text"));
    emptyText->setProperty(kRoleProperty, kMutedTextRole);
    _empty = centredNotice(this, "list_empty", makeIconLabel("queue_music", appColors().onSurfaceVariant, 40, nullptr),
                           emptyText);
    _stack->addWidget(_empty);

    // The list is the last page in the stack; the show functions switch pages by widget, not by
    // position.
    _list = new TrackListView(this);
    _stack->addWidget(_list);
}

void TrackListArea::showLoading()
{
    _stack->setCurrentWidget(_loading);
}

void TrackListArea::showError(const QString& text)
{
    // The text is only set when it differs, so showing the same error again does not relayout the
    // label.
    if (_errorText->text() != text)
        _errorText->setText(text);
    _stack->setCurrentWidget(_error);
}

void TrackListArea::showEmpty()
{
    _stack->setCurrentWidget(_empty);
}

// The view is returned so the caller can fill it with rows right after making it visible.
TrackListView& TrackListArea::showRows()
{
    _stack->setCurrentWidget(_list);
    return *_list;
}

// --- ModeToggle ------------------------------------------------------------------------

ModeToggle::ModeToggle(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("mode_toggle"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 0, 0);
    row->setSpacing(0);
    auto* icon = makeIconLabel("tune", appColors().onSurfaceVariant, 22, this);
    icon->setObjectName(QStringLiteral("mode_icon"));
    row->addWidget(icon);
    row->addSpacing(12);

    // Each option is a checkable segment button. The "position" property records whether it is the
    // first or the last segment.
    auto makeOption = [this](const QString& text, const char* iconName, const char* name, const char* position) {
        auto* option = new QPushButton(text, this);
        option->setObjectName(QString::fromLatin1(name));
        option->setProperty(kRoleProperty, kSegmentRole);
        option->setProperty("position", QString::fromLatin1(position));
        option->setCheckable(true);
        option->setFixedHeight(40);
        option->setMinimumWidth(170);
        option->setIcon(iconImage(iconName, appColors().onSurface, 18));
        option->setIconSize(QSize(18, 18));
        option->setCursor(Qt::PointingHandCursor);
        return option;
    };
    _scheduled = makeOption(QStringLiteral("Planlı Yayın"), "schedule", "mode_scheduled", "first");
    _manual = makeOption(QStringLiteral("Manuel Çalma"), "library_music", "mode_manual", "last");
    row->addWidget(_scheduled);
    row->addWidget(_manual);
    row->addStretch(1);

    // A click has already flipped the button's checked state. Restoring it to _mode first means
    // the buttons only change when setMode is later called with the new mode. onChoose is called
    // only when the chosen mode differs from the current one.
    auto choose = [this](PlayerMode mode) {
        // The selection follows PlayerVm's mode alone.
        setMode(_mode);
        if (mode != _mode && onChoose)
            onChoose(mode);
    };
    QObject::connect(_scheduled, &QPushButton::clicked, this, [choose] { choose(PlayerMode::scheduled); });
    QObject::connect(_manual, &QPushButton::clicked, this, [choose] { choose(PlayerMode::manual); });
    setMode(PlayerMode::scheduled);
}

void ModeToggle::setMode(PlayerMode mode)
{
    _mode = mode;
    // There is no button group, so each button is set on its own, and only when its checked state
    // actually differs.
    if (_scheduled->isChecked() != (mode == PlayerMode::scheduled))
        _scheduled->setChecked(mode == PlayerMode::scheduled);
    if (_manual->isChecked() != (mode == PlayerMode::manual))
        _manual->setChecked(mode == PlayerMode::manual);
}

} // namespace velmora::detail
