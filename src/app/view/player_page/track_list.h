#pragma once

// The player screen's track list: the rows of the day (scheduled mode) or of the manual
// queue (manual mode), built only for the rows in view, and the mode selector above it.

#include "app/model/playlist_model.h"
#include "app/vm/player_vm.h"

#include <QAbstractScrollArea>
#include <QPoint>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class QCheckBox;
class QGraphicsOpacityEffect;
class QLabel;
class QPushButton;
class QStackedLayout;

namespace velmora::detail {

class ElidedLabel;
class TrackListView;

// What one row shows.
struct TrackRow {
    PlaylistMediaItem item;
    bool editable = false;   // the user may switch the item on and off
    bool active = false;     // the item is switched on
    bool manualMode = false; // the row belongs to the manual list
    bool isPlaying = false;  // the row's item is the manual item now playing
    bool playable = false;   // a tap plays or pauses it (manual rows with a branch)

    bool sameAs(const TrackRow& other) const;
};

// One row of the list. In manual mode a tap plays (or pauses) its item and a drag moves
// it; in scheduled mode a tap or its check box switches the item, when that is allowed.
// A scheduled row that cannot be switched is drawn at half opacity and takes no input.
class TrackTile final : public QWidget {
public:
    TrackTile(TrackListView& list, QWidget* parent);

    void setRow(const TrackRow& row, int index);
    int index() const { return _index; }
    const TrackRow& row() const { return _row; }
    bool isDimmed() const;

    static constexpr int kHeight = 60;
    // A scheduled row that cannot be switched.
    static constexpr double kDimmedOpacity = 0.5;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    TrackListView& _list;
    TrackRow _row{PlaylistMediaItem({}, {}, {})};
    int _index = -1;
    bool _hasRow = false;
    QLabel* _icon;
    ElidedLabel* _title;
    QLabel* _subtitle;
    QCheckBox* _check;
    QLabel* _playingIcon;
    QLabel* _handle;
    QGraphicsOpacityEffect* _dim;
    std::optional<QPoint> _pressedAt; // global position of the press under way
    bool _dragging = false;
};

// A scrolling list of rows of one height; rows are made for the part in view and reused
// as it scrolls. In manual mode a row can be dragged to another place: the list reports
// the row's old index and the new one counted before the row is taken out (0 to n).
class TrackListView final : public QAbstractScrollArea {
public:
    explicit TrackListView(QWidget* parent);

    std::function<void(int index)> onTap;
    std::function<void(int index)> onToggle;
    std::function<void(int oldIndex, int newIndex)> onReorder;

    // New rows; only the rows in view that changed are redrawn.
    void setRows(std::vector<TrackRow> rows, bool manualMode);
    const std::vector<TrackRow>& rows() const { return _rows; }
    bool isManual() const { return _manual; }
    // The row widget showing `index`, when it is in view.
    TrackTile* tileAt(int index) const;
    // Scrolls so that the row `index` is in view.
    void scrollToRow(int index);

    static constexpr int kPitch = TrackTile::kHeight + 1; // a row and the line under it
    static constexpr int kPadding = 8;

    // The drag of a manual row, driven by the row's own mouse events.
    void beginDrag(TrackTile& tile, QPoint globalPos);
    void dragTo(QPoint globalPos);
    void endDrag(QPoint globalPos);
    bool isDragging() const { return _dragIndex.has_value(); }
    // The place the dragged row would take in the new order, while dragging; the rows
    // around it stand apart there.
    std::optional<int> dropSlot() const { return _dropSlot; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void layoutTiles();
    // Where row `index` stands (in rows from the top) while a row is dragged.
    int placeOf(int index) const;
    int slotUnderDraggedRow() const;
    int contentTop() const;

    std::vector<TrackRow> _rows;
    bool _manual = false;
    std::map<int, TrackTile*> _shown; // by row index
    std::vector<TrackTile*> _spare;
    std::optional<int> _dragIndex;
    std::optional<int> _dropSlot;
    int _grabOffset = 0; // from the dragged row's top to the pointer
    int _dragY = 0;      // the dragged row's top in the viewport
    bool _rowsPainted = false; // the first paint with rows has been logged
};

// The list area: a spinner while the day loads, the error text, the empty-day text, or
// the rows.
class TrackListArea final : public QWidget {
public:
    explicit TrackListArea(QWidget* parent);

    void showLoading();
    void showError(const QString& text);
    void showEmpty();
    TrackListView& showRows();
    TrackListView& list() const { return *_list; }

private:
    QStackedLayout* _stack;
    QWidget* _loading;
    QWidget* _error;
    QLabel* _errorText;
    QWidget* _empty;
    TrackListView* _list;
};

// The selector of two joined options, "Planlı Yayın" and "Manuel Çalma"; exactly the
// option of the current mode is selected. Choosing the other one reports its mode.
class ModeToggle final : public QWidget {
public:
    explicit ModeToggle(QWidget* parent);

    std::function<void(PlayerMode)> onChoose;
    void setMode(PlayerMode mode);

private:
    QPushButton* _scheduled;
    QPushButton* _manual;
    PlayerMode _mode = PlayerMode::scheduled;
};

} // namespace velmora::detail
