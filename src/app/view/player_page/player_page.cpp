/*
 * Shows the player screen for the current branch and keeps it in step with three view-models.
 * MusicVm and VenueVm are looked up once in _start, and PlayerVm is looked up anew on each use.
 * Changes of MusicVm or VenueVm, clock ticks and resizes all call _rebuild, which picks the empty
 * view, the blocked view or the normal view, building the last two lazily on first need. PlayerVm
 * changes take the lighter _onPlayerVmChanged path. Asynchronous work is spawned on _scope, whose
 * guards let coroutines and queued calls notice that the screen is gone, and dispose tears
 * everything down once.
 */
#include "app/view/player_page/player_page.h"

#include "app/view/icons.h"
#include "app/view/outside_text.h"
#include "app/view/player_page/player_widgets.h"
#include "app/view/player_page/status_panel.h"
#include "app/view/player_page/track_list.h"
#include "app/view/provider.h"
#include "app/view/theme.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "platform/platform_context.h"
#include "support/deferred.h"

#include <QBoxLayout>
#include <QLabel>
#include <QStackedLayout>
#include <QToolButton>

#include <chrono>

namespace velmora {
namespace {

constexpr const char* kFallbackTitle = "Çalar";
constexpr const char* kVersion = "v1.2.4";
constexpr const char* kBlockedFallback = "Bu şube başka bir cihazda aktif.";

// The decimal digits of `n`, filled on the left with "0" to at least two characters.
QString two(int n)
{
    // Pads to a width of two: 7 gives "07", and 123 stays "123".
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

QString formatDate(const DateTime& d)
{
    // Day first, then month, then the unpadded year: day 5 and month 3 give "05.03." followed by
    // the year.
    return two(d.day()) + QLatin1Char('.') + two(d.month()) + QLatin1Char('.') + QString::number(d.year());
}

QString formatTime(const DateTime& d)
{
    return two(d.hour()) + QLatin1Char(':') + two(d.minute()) + QLatin1Char(':') + two(d.second());
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

std::optional<QString> qs(const std::optional<std::string>& text)
{
    // An absent text stays absent, so callers can tell "none" from an empty text.
    if (!text)
        return std::nullopt;
    return QString::fromStdString(*text);
}

} // namespace

PlayerPage::PlayerPage(QWidget* parent)
    : PlayerPage(parent, PlatformContext::current().clock())
{
}

PlayerPage::PlayerPage(QWidget* parent, Clock& clock)
    : QWidget(parent)
    , _clock(clock)
    , _now(clock.now())
{
    setObjectName(QStringLiteral("player_page"));
    _views = new QStackedLayout(this);
    _views->setContentsMargins(0, 0, 0, 0);
    // The empty view is the first page of the stack; the blocked and normal views are added when
    // first needed.
    _empty = new QWidget(this);
    _empty->setObjectName(QStringLiteral("player_empty"));
    _views->addWidget(_empty);
    // _start must come first, because _rebuild reads _venueVm and returns at once unless _mounted
    // is set.
    _start();
    _rebuild();
}

PlayerPage::~PlayerPage()
{
    // When the route's close has already run dispose, this call returns at once.
    dispose();
}

void PlayerPage::_start()
{
    // Set before anything that checks it: the timer callback and _rebuild both return while it is
    // false.
    _mounted = true;
    // 1. The clock: every second the local time and a rebuild.
    _clockTimer = _clock.periodic(std::chrono::seconds(1), _scope.guarded([this] {
        if (!_mounted)
            return;
        _now = _clock.now();
        _rebuild();
    }));
    // 2. MusicVm (made by this lookup) and 3. VenueVm; each also rebuilds the screen.
    _musicVm = &lookup<MusicVm>(this);
    _musicListening = _musicVm->addListener([this] { _onMusicVmChanged(); });
    _venueVm = &lookup<VenueVm>(this);
    _venueListening = _venueVm->addListener([this] { _onVenueVmChanged(); });
    // Besides the handlers above, every change of either view-model also rebuilds the screen.
    _musicRebuild = _musicVm->addListener([this] { _rebuild(); });
    _venueRebuild = _venueVm->addListener([this] { _rebuild(); });
    // The route disposes its view-models when it is left; the screen lets go of them first.
    if (ProviderScope* route = providerOf<MusicVm>(this))
        _routeClosing = route->onClose([this] { dispose(); });
}

void PlayerPage::dispose()
{
    // A second call, for example the destructor after the route's close, does nothing.
    if (!_mounted)
        return;
    _mounted = false;
    _clockTimer.reset();
    _musicListening.disconnect();
    _musicRebuild.disconnect();
    _venueListening.disconnect();
    _venueRebuild.disconnect();
    _playerRebuild.disconnect();
    _routeClosing.disconnect();
    // The queued watch call and the coroutines below check guards taken from _scope before they
    // touch the page again.
    _scope.dispose();
}

PlayerVm& PlayerPage::_playerVm() const
{
    // Looked up on every use, unlike MusicVm and VenueVm, which are kept from _start.
    return lookup<PlayerVm>(this);
}

void PlayerPage::_onVenueVmChanged()
{
    // Only playback is stopped here; the switch to the blocked view happens in _rebuild.
    if (_venueVm->isBlocked())
        _scope.spawn(_playerVm().stopPlayback());
}

void PlayerPage::_onMusicVmChanged()
{
    PlayerVm& player = _playerVm();
    // In manual mode the queue follows MusicVm's manual tracks while they may be changed; once
    // they may not, the player returns to scheduled mode. In scheduled mode only a running player
    // gets the new segments, because the start button reads them afresh from MusicVm.
    if (player.mode() == PlayerMode::manual) {
        if (_musicVm->canChangePlaylistSongs())
            player.updateManualQueue(_musicVm->manualTracks());
        else
            _scope.spawn(player.setMode(PlayerMode::scheduled));
    } else if (player.isRunning()) {
        _scope.spawn(player.updateSegments(_musicVm->activeSegments(), _musicVm->planId()));
    }
}

void PlayerPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The switch between one and two columns depends on the width, so each resize rebuilds.
    if (_mounted)
        _rebuild();
}

void PlayerPage::_rebuild()
{
    if (!_mounted)
        return;
    const int windowWidth = width();
    const std::optional<Venue>& venue = _venueVm->venue();
    if (!venue) {
        // Only in the moment before the router leaves "/player".
        _views->setCurrentWidget(_empty);
        return;
    }
    if (_venueVm->isBlocked()) {
        // Cleared so that the music watch is started again once the block lifts.
        _watchStarted = false;
        if (!_blocked) {
            // Built once and kept. Its first action asks VenueVm to claim the branch again, and
            // its second offers the change of branch.
            _blocked = new detail::ConnectionBlockedView([this] { _scope.spawn(_venueVm->retryClaim()); },
                                                         [this] { _requestChangeBranch(); }, this);
            _views->addWidget(_blocked);
        }
        // VenueVm's own message when it has one, otherwise the fixed text.
        _blocked->setMessage(_venueVm->blockedMessage() ? qs(*_venueVm->blockedMessage())
                                                        : QString::fromUtf8(kBlockedFallback));
        _views->setCurrentWidget(_blocked);
        return;
    }
    if (!_watchStarted) {
        _watchStarted = true;
        // After the frame now being built, with the branch this rebuild read.
        QMetaObject::invokeMethod(
            this,
            [this, venue = *venue, guard = _scope.guard()] {
                if (guard && _mounted)
                    _scope.spawn(_musicVm->watch(venue));
            },
            Qt::QueuedConnection);
    }
    // Built on the first unblocked rebuild with a branch; every later rebuild only updates it.
    if (!_normal)
        _buildNormal();

    // An empty branch name shows the fixed title instead.
    if (venue->branchName().empty())
        _title->setFullText(QString::fromUtf8(kFallbackTitle));
    else
        _title->setTitle(boundedTitle(venue->branchName()));
    _dayHeader->setTexts(qs(_musicVm->dayName()),
                         formatDate(_musicVm->day()) + QStringLiteral(" • ") + formatTime(_now));
    const bool mayChange = _musicVm->canChangePlaylistSongs();
    // isVisibleTo(_normal) gives the panel's own setting even before _normal is shown, so
    // setVisible is called only on a real change.
    if (_modePanel->isVisibleTo(_normal) != mayChange)
        _modePanel->setVisible(mayChange);
    _modeToggle->setMode(_playerVm().mode());
    _buildList();
    _updateStatus();
    _updateLayout(windowWidth >= kTwoColumnWidth);
    if (_views->currentWidget() != _normal)
        _views->setCurrentWidget(_normal);
}

void PlayerPage::_onPlayerVmChanged()
{
    // While the empty or blocked view is showing there is nothing to update; _rebuild refreshes
    // everything when the normal view returns.
    if (!_mounted || _views->currentWidget() != _normal)
        return;
    PlayerVm& player = _playerVm();
    _modeToggle->setMode(player.mode());
    // The rows read the mode and the manual item now playing; nothing else of PlayerVm.
    if (_list.showsRows) {
        const bool manual = player.mode() == PlayerMode::manual;
        const auto now = player.manualNowPlaying();
        // The rows are rebuilt only when the mode or the manual item now playing changes; an empty
        // id stands for "nothing playing". Any other PlayerVm change leaves the rows alone.
        if (manual != _list.manual || (manual && (now ? now->id() : std::string()) != _list.nowPlayingId))
            _buildList();
    }
    // The status panel, by contrast, follows every PlayerVm change.
    _updateStatus();
}

void PlayerPage::_buildNormal()
{
    const ColorScheme& c = appColors();
    _normal = new QWidget(this);
    _normal->setObjectName(QStringLiteral("player_normal"));
    auto* page = new QVBoxLayout(_normal);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    // The title bar: the branch's name over the version, and the change of branch; its
    // content starts and ends where the body's panels do. A long name is cut with an
    // ellipsis instead of widening the window.
    auto* barRow = new QHBoxLayout;
    // The same kGap side margins and kBodyMaxWidth as the body row keep the bar's edges in line
    // with the panels.
    barRow->setContentsMargins(kGap, 0, kGap, 0);
    barRow->setSpacing(0);
    auto* bar = new QFrame(_normal);
    bar->setObjectName(QStringLiteral("player_title_bar"));
    bar->setFixedHeight(64);
    bar->setMaximumWidth(kBodyMaxWidth);
    // Zero-factor stretches take the width left over once the bar reaches its maximum and share it
    // evenly, so the bar stays centred.
    barRow->addStretch(0);
    barRow->addWidget(bar, 1);
    barRow->addStretch(0);
    auto* barContent = new QHBoxLayout(bar);
    barContent->setContentsMargins(0, 8, 0, 4);
    barContent->setSpacing(8);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->addStretch(1);
    // A branch name of any length stays on the bar's one line.
    _title = new detail::ElidedLabel(bar);
    _title->setObjectName(QStringLiteral("player_title"));
    QFont titleType = bodyFont();
    titleType.setPixelSize(20);
    titleType.setBold(true);
    _title->setFont(titleType);
    titles->addWidget(_title);
    auto* version = plainLabel(bar, QString::fromUtf8(kVersion));
    version->setObjectName(QStringLiteral("player_version"));
    version->setFont(smallFont());
    version->setProperty(kRoleProperty, kMutedTextRole);
    titles->addWidget(version);
    titles->addStretch(1);
    barContent->addLayout(titles, 1);
    auto* change = new QToolButton(bar);
    change->setObjectName(QStringLiteral("change_branch_button"));
    change->setProperty(kRoleProperty, kIconButtonRole);
    change->setFixedSize(44, 44);
    change->setIconSize(QSize(24, 24));
    change->setIcon(iconImage("swap_horiz", c.onSurface, 24));
    change->setToolTip(QStringLiteral("Şube Değiştir"));
    change->setCursor(Qt::PointingHandCursor);
    QObject::connect(change, &QToolButton::clicked, this, [this] { _requestChangeBranch(); });
    barContent->addWidget(change);
    page->addLayout(barRow);

    // The body: centred, at most kBodyMaxWidth wide.
    auto* bodyRow = new QHBoxLayout;
    bodyRow->setContentsMargins(kGap, 0, kGap, kGap);
    bodyRow->setSpacing(0);
    _body = new QWidget(_normal);
    _body->setObjectName(QStringLiteral("player_body"));
    _body->setMaximumWidth(kBodyMaxWidth);
    bodyRow->addStretch(0);
    bodyRow->addWidget(_body, 1);
    bodyRow->addStretch(0);
    page->addLayout(bodyRow, 1);

    _columns = new QBoxLayout(QBoxLayout::LeftToRight, _body);
    _columns->setContentsMargins(0, 0, 0, 0);
    _columns->setSpacing(kGap);
    _leftColumn = new QVBoxLayout;
    _leftColumn->setSpacing(kGap);
    _columns->addLayout(_leftColumn, 1);

    // Each panel's content is made without a parent and handed to its detail::Panel.
    _dayHeader = new detail::DayHeader(nullptr);
    auto* dayPanel = new detail::Panel(_dayHeader, 12, _body);
    dayPanel->setObjectName(QStringLiteral("day_header_panel"));
    _leftColumn->addWidget(dayPanel);

    _modeToggle = new detail::ModeToggle(nullptr);
    _modeToggle->onChoose = [this](PlayerMode mode) { _scope.spawn(_playerVm().setMode(mode)); };
    _modePanel = new detail::Panel(_modeToggle, 12, _body);
    _modePanel->setObjectName(QStringLiteral("mode_toggle_panel"));
    _leftColumn->addWidget(_modePanel);

    _listArea = new detail::TrackListArea(nullptr);
    auto* listPanel = new detail::Panel(_listArea, 0, _body);
    listPanel->setObjectName(QStringLiteral("track_list_panel"));
    _leftColumn->addWidget(listPanel, 1);
    detail::TrackListView& list = _listArea->list();
    list.onTap = [this](int index) { _tapRow(index); };
    // The index is checked against the rows shown now, and the item is taken from them.
    list.onToggle = [this](int index) {
        const auto& rows = _listArea->list().rows();
        if (index >= 0 && index < static_cast<int>(rows.size()))
            _musicVm->toggle(rows[static_cast<std::size_t>(index)].item);
    };
    list.onReorder = [this](int oldIndex, int newIndex) { _musicVm->reorderManual(oldIndex, newIndex); };

    _status = new detail::StatusPanel(nullptr);
    _statusPanel = new detail::Panel(_status, 16, _body);
    _statusPanel->setObjectName(QStringLiteral("status_panel"));
    _columns->addWidget(_statusPanel);
    // _statusVenue is the branch _updateStatus last saw in scheduled mode; without one, the start
    // button does nothing.
    _status->onStart = [this] {
        if (_statusVenue)
            _scope.spawn(_playerVm().start(*_statusVenue, _musicVm->activeSegments(), _musicVm->planId()));
    };
    _status->onStop = [this] { _scope.spawn(_playerVm().stop()); };
    detail::ManualControls& manual = _status->manual();
    manual.onSeek = [this](Duration position) { _scope.spawn(_playerVm().manualSeek(position)); };
    manual.onPrevious = [this] { _scope.spawn(_playerVm().manualPrevious()); };
    manual.onPlayPause = [this] { _scope.spawn(_playerVm().manualPlayPause()); };
    manual.onNext = [this] { _scope.spawn(_playerVm().manualNext()); };

    _views->addWidget(_normal);
    // The status panel reads PlayerVm from its first build on.
    _playerRebuild = _playerVm().addListener([this] { _onPlayerVmChanged(); });
}

void PlayerPage::_buildList()
{
    const MusicVm& music = *_musicVm;
    // Loading, then an error, then no track in any segment: each shows a placeholder and clears
    // showsRows, which makes taps and player changes leave the list alone.
    if (music.isLoading()) {
        _list.showsRows = false;
        _listArea->showLoading();
        return;
    }
    if (music.error()) {
        _list.showsRows = false;
        _listArea->showError(qs(*music.error()));
        return;
    }
    bool anyTrack = false;
    for (const PlaylistSegment& segment : music.segments())
        anyTrack = anyTrack || !segment.tracks().empty();
    if (!anyTrack) {
        _list.showsRows = false;
        _listArea->showEmpty();
        return;
    }

    const PlayerVm& player = _playerVm();
    const bool manual = player.mode() == PlayerMode::manual;
    const bool editable = music.canChangePlaylistSongs();
    _list.showsRows = true;
    _list.manual = manual;
    // _list keeps the state the rows were built from, so _tapRow and _onPlayerVmChanged act on
    // what is shown, not on newer view-model data.
    _list.venue = _venueVm->venue();
    std::vector<detail::TrackRow> rows;
    if (manual) {
        _list.manualTracks = music.manualTracks();
        const auto now = player.manualNowPlaying();
        _list.nowPlayingId = now ? now->id() : std::string();
        rows.reserve(_list.manualTracks.size());
        for (const PlaylistMediaItem& item : _list.manualTracks) {
            rows.push_back({item, editable, music.isActive(item), true, now && now->id() == item.id(),
                            _list.venue.has_value()});
        }
    } else {
        _list.manualTracks.clear();
        _list.nowPlayingId.clear();
        // A local copy, so that each item can be moved into its row.
        std::vector<PlaylistMediaItem> tracks = music.dayTracks();
        rows.reserve(tracks.size());
        for (PlaylistMediaItem& item : tracks) {
            // Read before the item is moved out of the copy.
            const bool active = music.isActive(item);
            rows.push_back({std::move(item), editable, active, false, false, false});
        }
    }
    _listArea->showRows().setRows(std::move(rows), manual);
}

void PlayerPage::_tapRow(int index)
{
    if (!_list.showsRows)
        return;
    // In scheduled mode a tap toggles the row's item, but only for an editable row.
    if (!_list.manual) {
        const auto& rows = _listArea->list().rows();
        if (index >= 0 && index < static_cast<int>(rows.size()) && rows[static_cast<std::size_t>(index)].editable)
            _musicVm->toggle(rows[static_cast<std::size_t>(index)].item);
        return;
    }
    // In manual mode a tap on the item now playing toggles pause; a tap on any other row starts
    // the queue at that index, using the tracks and branch the rows were built from.
    if (!_list.venue || index < 0 || index >= static_cast<int>(_list.manualTracks.size()))
        return;
    PlayerVm& player = _playerVm();
    const auto now = player.manualNowPlaying();
    if (now && now->id() == _list.manualTracks[static_cast<std::size_t>(index)].id())
        _scope.spawn(player.manualPlayPause());
    else
        _scope.spawn(player.playManualAt(*_list.venue, _list.manualTracks, index));
}

void PlayerPage::_updateStatus()
{
    const PlayerVm& player = _playerVm();
    if (player.mode() == PlayerMode::manual) {
        detail::ManualStatus status;
        const auto item = player.manualNowPlaying();
        if (item)
            status.title = boundedTitle(item->title());
        status.playing = player.manualPlaying();
        status.position = player.position();
        status.duration = player.duration();
        status.error = qs(player.error());
        _status->showManual(status);
        return;
    }
    // Set only on the scheduled path, whose start button is the only one that reads it.
    _statusVenue = _venueVm->venue();
    detail::ScheduledStatus status;
    status.isRunning = player.isRunning();
    status.isBusy = player.isBusy();
    status.isStarting = player.isStarting();
    // While a track is being started, the one that played last is not named as playing.
    if (player.currentItem() && !status.isStarting)
        status.currentTitle = boundedTitle(player.currentItem()->title());
    status.position = player.position();
    status.duration = player.duration();
    status.error = qs(player.error());
    // Start is offered only when the player is stopped and not busy, a branch is known and MusicVm
    // has no error. A music error alone disables it even when the player is idle.
    status.startAllowed = !player.isRunning() && !player.isBusy() && _statusVenue && !_musicVm->error();
    status.stopAllowed = player.isRunning() && !player.isBusy();
    _status->showScheduled(status);
}

void PlayerPage::_updateLayout(bool twoColumn)
{
    // The first call always applies a layout; later calls apply one only when the column mode
    // flips.
    if (_layoutApplied && twoColumn == _twoColumn)
        return;
    const bool changed = _layoutApplied;
    _layoutApplied = true;
    _twoColumn = twoColumn;
    // The panel is placed anew: a drag of the manual slider under way is lost with it.
    if (changed)
        _status->manual().discardDrag();
    _status->setWide(twoColumn);
    if (twoColumn) {
        _columns->setDirection(QBoxLayout::LeftToRight);
        _statusPanel->setFixedWidth(kSideColumnWidth);
        _statusPanel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    } else {
        _columns->setDirection(QBoxLayout::TopToBottom);
        // Undoing setFixedWidth takes both limits: a minimum of 0 and a maximum of
        // QWIDGETSIZE_MAX.
        _statusPanel->setMinimumWidth(0);
        _statusPanel->setMaximumWidth(QWIDGETSIZE_MAX);
        _statusPanel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    }
}

void PlayerPage::_requestChangeBranch()
{
    _scope.spawn(_confirmChangeBranch());
}

QCoro::Task<void> PlayerPage::_confirmChangeBranch()
{
    // Taken before any await, so the checks after each await can see whether the page is gone.
    const ScopeGuard guard = _scope.guard();
    // The answer: true, false, or none when the dialog was closed some other way (or went
    // with the screen).
    Deferred<std::optional<bool>> answer;
    auto* dialog = new detail::ChangeBranchDialog(this);
    // The dialog is the connection's context, so the connection ends with it. The result maps to
    // true for kChange, false for kKeep and none for anything else, and then the dialog is
    // scheduled for deletion.
    QObject::connect(dialog, &QDialog::finished, dialog, [answer, dialog](int result) {
        if (result == detail::ChangeBranchDialog::kChange)
            answer.resolve(true);
        else if (result == detail::ChangeBranchDialog::kKeep)
            answer.resolve(false);
        else
            answer.resolve(std::nullopt);
        dialog->deleteLater();
    });
    // When the dialog is destroyed without finishing, for example along with the page, the await
    // below still ends, with none.
    QObject::connect(dialog, &QObject::destroyed, [answer] { answer.resolve(std::nullopt); });
    // open() returns at once; the dialog is window-modal and the coroutine waits on `answer`.
    dialog->open();

    const std::optional<bool> confirmed = co_await answer;
    // The change goes ahead only on an explicit "change" while the page is still mounted.
    if (!guard || !_mounted || confirmed != true)
        co_return;
    VenueVm& venueVm = *_venueVm;
    // Playback ends before the branch is let go; a failure of the stop keeps the branch.
    co_await _playerVm().stop();
    // When the screen goes away during the stop, the branch is kept.
    if (!guard)
        co_return;
    co_await venueVm.unregister();
}

} // namespace velmora
