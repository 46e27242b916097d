#pragma once

// The screen at "/player": the day's tracks, the playback controls and the branch.
//
// Object names, for tests that drive the screen:
//   player_page                       the screen
//   player_empty, blocked_view, player_normal
//                                     the three things it can show (one at a time)
//   blocked_message, blocked_retry_button, blocked_change_branch_button
//   player_title_bar, player_title, player_version, change_branch_button
//   change_branch_dialog with change_branch_cancel ("Vazgeç"), change_branch_confirm
//                                     ("Evet, Değiştir"); a child of player_page
//   day_header_panel: day_label, date_time_text
//   mode_toggle_panel: mode_scheduled, mode_manual (checkable; the checked one is the mode)
//   track_list_panel: list_loading, list_error_text, list_empty_text, track_list
//   track_list: track_row_<i> for the rows in view (i counts from 0 in the list shown;
//     property "itemId"), each with track_title, track_subtitle, track_icon, and
//     track_check_<i> (scheduled rows that can be switched) or track_playing_icon (manual).
//     A manual row is dragged with a plain press, move and release.
//   status_panel: status_icon, status_text, scheduled_progress (progress_bar,
//     progress_position, progress_length), player_error_text, start_button
//     (start_progress while busy), stop_button; in manual mode manual_controls with
//     manual_icon, manual_title, manual_error_text, manual_slider, manual_position,
//     manual_length, manual_previous, manual_play_pause, manual_next.

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "support/clock.h"
#include "support/date_time.h"
#include "support/listener_list.h"
#include "support/scope.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QBoxLayout;
class QLabel;
class QStackedLayout;
class QToolButton;

namespace velmora {

class MusicVm;
class PlayerVm;
class ProviderScope;
class VenueVm;

namespace detail {
class ConnectionBlockedView;
class DayHeader;
class ElidedLabel;
class ModeToggle;
class StatusPanel;
class TrackListArea;
} // namespace detail

// The main screen of a registered device. It keeps PlayerVm in step with MusicVm (the
// day's programme) and VenueVm (the claim on the branch), starts the day's watch after
// its first frame in each period the branch is not blocked, and shows either the
// blocked view or the day with its controls. It never navigates and never starts
// playback by itself. The view-models come from the providers above it (VenueVm from
// the root, the others from the player route); the route's closing ends the screen's
// use of them.
class PlayerPage : public QWidget {
public:
    // The clock of the current platform context.
    explicit PlayerPage(QWidget* parent);
    PlayerPage(QWidget* parent, Clock& clock);
    ~PlayerPage() override;

    // From this width on the status panel stands in a column of its own at the right.
    static constexpr int kTwoColumnWidth = 1000;
    static constexpr int kBodyMaxWidth = 1240;
    static constexpr int kSideColumnWidth = 360;
    static constexpr int kGap = 12;

    bool isTwoColumn() const { return _twoColumn; }
    // Whether the day's watch has been scheduled for the present unblocked period.
    bool watchStarted() const { return _watchStarted; }
    // From the start until dispose (the route closing or the screen going).
    bool isMounted() const { return _mounted; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _start();
    void _onMusicVmChanged();
    void _onVenueVmChanged();
    void _onPlayerVmChanged();
    void _rebuild();
    void _buildNormal();
    void _buildList();
    void _updateStatus();
    void _updateLayout(bool twoColumn);
    void _tapRow(int index);
    void _requestChangeBranch();
    QCoro::Task<void> _confirmChangeBranch();
    // Ends the clock and the listeners; idempotent.
    void dispose();
    // Looked up without listening (made on the first lookup).
    PlayerVm& _playerVm() const;

    Clock& _clock;
    TimerHandle _clockTimer;
    DateTime _now;
    bool _watchStarted = false;
    MusicVm* _musicVm = nullptr;
    VenueVm* _venueVm = nullptr;
    bool _mounted = false;

    ListenerConnection _musicListening;
    ListenerConnection _musicRebuild;
    ListenerConnection _venueListening;
    ListenerConnection _venueRebuild;
    ListenerConnection _playerRebuild;
    ListenerConnection _routeClosing;

    // What the list and the status panel were last built from.
    struct ListState {
        bool showsRows = false;
        bool manual = false;
        std::string nowPlayingId;
        std::optional<Venue> venue;
        std::vector<PlaylistMediaItem> manualTracks;
    };
    ListState _list;
    std::optional<Venue> _statusVenue;

    QStackedLayout* _views = nullptr;
    QWidget* _empty = nullptr;
    detail::ConnectionBlockedView* _blocked = nullptr;
    QWidget* _normal = nullptr;
    detail::ElidedLabel* _title = nullptr;
    QWidget* _body = nullptr;
    QBoxLayout* _columns = nullptr;
    QBoxLayout* _leftColumn = nullptr;
    detail::DayHeader* _dayHeader = nullptr;
    QWidget* _modePanel = nullptr;
    detail::ModeToggle* _modeToggle = nullptr;
    detail::TrackListArea* _listArea = nullptr;
    QWidget* _statusPanel = nullptr;
    detail::StatusPanel* _status = nullptr;
    bool _twoColumn = false;
    bool _layoutApplied = false;

    Scope _scope;
};

} // namespace velmora
