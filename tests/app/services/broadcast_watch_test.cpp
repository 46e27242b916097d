// The broadcast watch over a fake document database: the chain of branch, plan, playlists
// and catalogue, its refusals, its errors and its listeners.

#include "common/schedule_documents.h"
#include "gateway_fixture.h"

#include "app/services/broadcast_watch.h"
#include "support/errors.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace velmora::testing {
namespace {

// The second and third arguments, u1 and b1, are the owner and branch that every document path in
// this file uses; ARefusedIdOfTheBranchRecordFailsAtOnce shows that leaving either one empty makes
// watchPlaybackState throw at once.
const Venue kVenue("B-1", "u1", "b1", "", "stored-plan", "", false);
// This is the branch document for kVenue, which each test seeds, rewrites or removes to drive the
// top stage of the chain.
const char* const kBranch = "users/u1/branches/b1";

// Each segment as "start+minutes: id length, id length".
std::vector<std::string> describe(const PlaybackStateUpdate& update)
{
    // Each segment turns into one string, so a whole update can be compared with a plain vector of
    // strings.
    std::vector<std::string> result;
    for (const auto& segment : update.segments()) {
        // Both counts are divided by 60,000,000, so with microsecond counts a segment that starts
        // 600 minutes into the day and lasts an hour prints as "600+60". Integer division drops
        // any part of a minute.
        std::string text = std::to_string(segment.startTime().count() / 60'000'000) + "+"
                           + std::to_string(segment.duration().count() / 60'000'000) + ":";
        // A segment with no tracks leaves nothing after the colon, as in "300+60:". Track
        // durations are the clock strings the watch resolved, not numbers.
        for (const auto& track : segment.tracks())
            text += " " + track.id() + " " + track.duration();
        result.push_back(text);
    }
    return result;
}

class WatchTest : public GatewayTest {
public:
    // This is the day every watch asks for. APlanWithoutAListForTheDayGivesNoSegments depends on
    // its weekday differing from the one keyed "1".
    const DateTime day = DateTime::local(2026, 3, 11);

    // Tests call this again during a watch to push a new branch snapshot through the listener.
    void branch(Json data) { firestore->set(kBranch, std::move(data)); }
    // The day's list is written only under allDaysPlaylists. A plan with weekday lists has to be
    // written directly, as APlanWithoutAListForTheDayGivesNoSegments does.
    void plan(const std::string& id, std::vector<Json> allDays)
    {
        firestore->set("users/u1/plans/" + id, {{"id", id}, {"name", "Plan"}, {"allDaysPlaylists", allDays}});
    }
    // The playlist name is the same as its id. The entries are usually built with item(), whose
    // length string the catalogue may replace.
    void playlist(const std::string& id, std::vector<Json> entries)
    {
        firestore->set("users/u1/playlists/" + id, {{"id", id}, {"name", id}, {"entries", entries}});
    }
    // A branch on plan p1 whose day is one playlist, pl1.
    void day1(std::vector<Json> entries)
    {
        // The flag is set to true here so tests can see it carried into updates.
        // ABranchCreatedLaterContinuesTheSubscription shows that a missing flag reads as false.
        branch({{"id", "b1"}, {"planId", "p1"}, {"canChangePlaylistSongs", true}});
        // This gives one segment that describe prints as "600+60".
        plan("p1", {scheduled("pl1", 600)});
        playlist("pl1", std::move(entries));
    }

    // watch subscribes and then settles, so the first update is already recorded when it returns.
    // The stream does no work until it is listened to (see NothingIsReadBeforeListening).
    std::unique_ptr<StreamRecorder<PlaybackStateUpdate>> watch()
    {
        // The recorder is held on the heap so a test can keep it across loop iterations and cancel
        // it explicitly.
        auto recorder = std::make_unique<StreamRecorder<PlaybackStateUpdate>>();
        recorder->listen(gateway.watchPlaybackState(kVenue, day));
        settle();
        return recorder;
    }
    // This only suits a check made right after watch(). Any later update makes the size assertion
    // fail, so tests that push changes count values themselves.
    void expectOnlyUpdate(const StreamRecorder<PlaybackStateUpdate>& recorder, std::vector<std::string> segments)
    {
        EXPECT_TRUE(recorder.errors().empty());
        ASSERT_EQ(recorder.values().size(), 1u);
        EXPECT_TRUE(recorder.values()[0].ok());
        EXPECT_EQ(describe(recorder.values()[0]), segments);
    }
};

// A refusal arrives as a value, not an error. It has no segments, and the stream stays open. The
// cases also fix the order of checks: an inactive branch wins over an empty plan id, a branch
// without isActive counts as active, and an empty plan id counts as no plan.
TEST_F(WatchTest, RefusalsFollowTheStageRules)
{
    struct Case {
        const char* what;
        std::optional<Json> branch;
        const PlaybackStateUpdate& expected;
    };
    const Case cases[] = {
        {"missing branch", std::nullopt, PlaybackStateUpdate::branchNotFound()},
        {"inactive before the missing plan", Json{{"isActive", false}, {"planId", ""}},
         PlaybackStateUpdate::branchInactive()},
        {"inactive with a plan", Json{{"isActive", false}, {"planId", "p1"}}, PlaybackStateUpdate::branchInactive()},
        {"no plan id", Json::object(), PlaybackStateUpdate::noPlanAssigned()},
        {"empty plan id, active", Json{{"isActive", true}, {"planId", ""}}, PlaybackStateUpdate::noPlanAssigned()},
        {"missing plan", Json{{"planId", "p404"}}, PlaybackStateUpdate::planNotFound()},
    };
    // All cases share one fake database, so each case overwrites or removes the branch before it
    // watches.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.branch)
            branch(*c.branch);
        else
            firestore->remove(kBranch);
        auto recorder = watch();
        EXPECT_TRUE(recorder->errors().empty());
        ASSERT_EQ(recorder->values().size(), 1u);
        EXPECT_FALSE(recorder->values()[0].ok());
        EXPECT_EQ(recorder->values()[0].message(), c.expected.message());
        EXPECT_TRUE(recorder->values()[0].segments().empty());
        // A refusal does not complete the stream, because a later branch snapshot may still
        // resolve (see the next test).
        EXPECT_FALSE(recorder->done());
        // Cancelling before the next case ends this watch's listeners, so the next case's writes
        // reach only its own recorder.
        runTask(recorder->cancel());
    }
    // No refusal reaches the song stage, so no catalogue sign-in ever happens.
    EXPECT_EQ(auth->signIns, 0);
}

TEST_F(WatchTest, ABranchCreatedLaterContinuesTheSubscription)
{
    // The watch starts with no branch, so its first value is the branchNotFound refusal.
    auto recorder = watch();
    plan("p1", {scheduled("pl1", 600)});
    playlist("pl1", {item("s1")});
    // The catalogue's 185 seconds replaces the playlist entry's own length and prints as 3:05,
    // that is, 3 minutes and 5 seconds.
    firestore->set("songs/s1", {{"duration", 185}});
    // Creating the branch last proves that the same subscription picks it up and builds the rest
    // of the chain, with no new watch.
    branch({{"planId", "p1"}});
    settle();
    ASSERT_EQ(recorder->values().size(), 2u);
    EXPECT_EQ(recorder->values()[0].message(), PlaybackStateUpdate::branchNotFound().message());
    EXPECT_TRUE(recorder->values()[1].ok());
    EXPECT_EQ(recorder->values()[1].planId(), "p1");
    EXPECT_FALSE(recorder->values()[1].canChangePlaylistSongs()); // missing flag
    EXPECT_EQ(describe(recorder->values()[1]), std::vector<std::string>{"600+60: s1 3:05"});
}

// A document that exists but cannot be read gives one error event and no value, and the stream is
// not closed. The next good snapshot of the same documents still produces an update.
TEST_F(WatchTest, UnreadableDocumentsAreErrorEventsAndTheStreamGoesOn)
{
    struct Case {
        const char* what;
        std::function<void(WatchTest&)> seed;
    };
    const Case cases[] = {
        {"a text in isActive", [](WatchTest& t) { t.branch({{"isActive", "yes"}, {"planId", "p1"}}); }},
        {"a number in planId", [](WatchTest& t) { t.branch({{"planId", 5}}); }},
        {"a plan id the database refuses", [](WatchTest& t) { t.branch({{"planId", "a/b"}}); }},
        {"a scheduled playlist without id",
         [](WatchTest& t) {
             t.branch({{"planId", "p1"}});
             // The second scheduled entry has times but no id, which makes the whole plan
             // unreadable.
             t.plan("p1", {scheduled("pl1", 60), {{"startTimeMs", 0}, {"durationMs", 60'000}}});
             t.playlist("pl1", {item("s1")});
         }},
        {"an unreadable plan",
         [](WatchTest& t) {
             t.branch({{"planId", "p1"}});
             // allDaysPlaylists holds a string instead of a list.
             t.firestore->set("users/u1/plans/p1", {{"id", "p1"}, {"allDaysPlaylists", "none"}});
         }},
        {"an unreadable playlist",
         [](WatchTest& t) {
             t.branch({{"planId", "p1"}});
             t.plan("p1", {scheduled("pl1", 60)});
             // entries holds a string instead of a list of items.
             t.firestore->set("users/u1/playlists/pl1", {{"id", "pl1"}, {"entries", "none"}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // seed overwrites only the documents it names. Anything else stays as the previous case's
        // closing day1 left it.
        c.seed(*this);
        auto recorder = watch();
        // The failure happens before any update could be built, so no value precedes the error.
        EXPECT_TRUE(recorder->values().empty());
        ASSERT_EQ(recorder->errors().size(), 1u);
        // Rethrowing sorts the error by type. Any std::exception other than AudioSourceException
        // passes, because document failures must stay apart from audio source errors.
        try {
            std::rethrow_exception(recorder->errors()[0]);
        } catch (const AudioSourceException&) {
            ADD_FAILURE() << "a document failure must not be an AudioSourceException";
        } catch (const std::exception&) {
        }
        // The next snapshot of the same document continues.
        day1({item("s1")});
        settle();
        ASSERT_FALSE(recorder->values().empty());
        EXPECT_TRUE(recorder->values().back().ok());
        EXPECT_FALSE(recorder->done());
        runTask(recorder->cancel());
    }
}

// If a new snapshot of the branch, plan or playlist cannot be turned into its next stage, the
// watch reports one error. The listeners built from the last good snapshot keep running, so
// catalogue changes still produce updates.
TEST_F(WatchTest, AFailureWhileMakingTheNextStageKeepsTheOldStagesDelivering)
{
    struct Case {
        const char* what;
        std::function<void(WatchTest&)> spoil;
    };
    const Case cases[] = {
        {"the branch turns unreadable", [](WatchTest& t) { t.branch({{"planId", 5}}); }},
        {"the branch names a plan id the database refuses", [](WatchTest& t) { t.branch({{"planId", "a/b"}}); }},
        {"the plan turns unreadable",
         [](WatchTest& t) { t.firestore->set("users/u1/plans/p1", {{"id", "p1"}, {"allDaysPlaylists", "none"}}); }},
        {"the plan schedules a playlist without id",
         [](WatchTest& t) { t.plan("p1", {scheduled("pl1", 600), {{"startTimeMs", 0}, {"durationMs", 60'000}}}); }},
        {"the playlist turns unreadable",
         [](WatchTest& t) { t.firestore->set("users/u1/playlists/pl1", {{"id", "pl1"}, {"entries", "none"}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The playlist says 9:59 while the catalogue says 60 seconds, so "1:00" in the update
        // proves the catalogue was applied.
        day1({item("s1", "9:59")});
        firestore->set("songs/s1", {{"duration", 60}});
        auto recorder = watch();
        expectOnlyUpdate(*recorder, {"600+60: s1 1:00"});
        c.spoil(*this);
        settle();
        // A spoiled document yields exactly one error and no new value.
        EXPECT_EQ(recorder->errors().size(), 1u);
        EXPECT_EQ(recorder->values().size(), 1u);
        // The stages made for the last good document are still in place.
        firestore->set("songs/s1", {{"duration", 120}});
        settle();
        ASSERT_EQ(recorder->values().size(), 2u);
        EXPECT_TRUE(recorder->values()[1].ok());
        EXPECT_EQ(recorder->values()[1].planId(), "p1");
        // The update keeps the old plan id and segment, with the new length of 120 seconds printed
        // as 2:00.
        EXPECT_EQ(describe(recorder->values()[1]), std::vector<std::string>{"600+60: s1 2:00"});
        runTask(recorder->cancel());
    }
}

// A listener that fails with a database error is passed on as that error. Listeners further down
// the chain are not torn down by it.
TEST_F(WatchTest, ListenerFailuresAreErrorEvents)
{
    day1({item("s1")});
    // The empty song document keeps the entry's own length, which describe later shows as 1:00.
    firestore->set("songs/s1", Json::object());
    auto recorder = watch();
    firestore->failListeners("users/u1/plans/p1",
                             std::make_exception_ptr(DocumentDatabaseError(DocumentDatabaseError::permissionDenied,
                                                                           "Missing or insufficient permissions.")));
    settle();
    ASSERT_EQ(recorder->errors().size(), 1u);
    EXPECT_THROW(std::rethrow_exception(recorder->errors()[0]), DocumentDatabaseError);
    // What is still in place delivers on.
    playlist("pl1", {item("s1"), item("s1")});
    settle();
    EXPECT_EQ(describe(recorder->values().back()), std::vector<std::string>{"600+60: s1 1:00 s1 1:00"});
}

// An empty owner or branch id cannot name the branch document, so the call throws synchronously
// and returns no stream.
TEST_F(WatchTest, ARefusedIdOfTheBranchRecordFailsAtOnce)
{
    EXPECT_THROW(gateway.watchPlaybackState(Venue("c", "u1", "", "", "", "", false), day), DocumentDatabaseError);
    EXPECT_THROW(gateway.watchPlaybackState(Venue("c", "", "b1", "", "", "", false), day), DocumentDatabaseError);
}

// Creating the stream without listening reads nothing. settle() gives any eager work a chance to
// run, and the fake must still show no listens.
TEST_F(WatchTest, NothingIsReadBeforeListening)
{
    day1({item("s1")});
    // The stream is kept in a variable but never listened to.
    auto stream = gateway.watchPlaybackState(kVenue, day);
    settle();
    EXPECT_TRUE(firestore->listens().empty());
}

// The plan has only a weekday list for a different day, so the update succeeds with no segments.
// It still carries the plan id and the branch flag.
TEST_F(WatchTest, APlanWithoutAListForTheDayGivesNoSegments)
{
    branch({{"planId", "p1"}, {"canChangePlaylistSongs", true}});
    // Only a list for another weekday (11 March 2026 is a Wednesday).
    firestore->set("users/u1/plans/p1", {{"id", "p1"}, {"weekDaysPlaylists", {{"1", {scheduled("pl1", 60)}}}}});
    auto recorder = watch();
    expectOnlyUpdate(*recorder, {});
    EXPECT_EQ(recorder->values()[0].planId(), "p1");
    EXPECT_TRUE(recorder->values()[0].canChangePlaylistSongs());
    // Only the branch and the plan were listened to. With no playlist for the day, no playlist or
    // catalogue listener is made.
    EXPECT_TRUE(firestore->listensOf(FakeDocumentDatabase::Listen::document).size() == 2u); // branch, plan
    EXPECT_EQ(auth->signIns, 0);
}

// Playlists that do not exist are dropped from the day. With no items left, neither catalogue is
// queried and no sign-in happens.
TEST_F(WatchTest, MissingPlaylistsAreLeftOutWithoutSignIn)
{
    branch({{"planId", "p1"}});
    plan("p1", {scheduled("gone1", 60), scheduled("gone2", 120)});
    auto recorder = watch();
    expectOnlyUpdate(*recorder, {});
    EXPECT_EQ(auth->signIns, 0);
    EXPECT_TRUE(firestore->listensOf(FakeDocumentDatabase::Listen::byId).empty());
    EXPECT_TRUE(firestore->listensOf(FakeDocumentDatabase::Listen::collection).empty());
}

// Segments come out sorted by start: 60, then 300, then 900, whatever their order in the plan. A
// playlist scheduled twice gives a segment each time, and a missing playlist gives none.
TEST_F(WatchTest, SegmentsAreSortedAndKeepEmptyTrackLists)
{
    branch({{"planId", "p1"}});
    plan("p1", {scheduled("late", 900, 30), scheduled("empty", 300), scheduled("late", 60, 15),
                scheduled("gone", 30)});
    // s404 has no catalogue document, so it is dropped. s1's empty document keeps the entry's
    // 2:00.
    playlist("late", {item("s1", "2:00"), item("s404")});
    // An existing but empty playlist still yields its segment, with no tracks.
    playlist("empty", {});
    firestore->set("songs/s1", Json::object());
    auto recorder = watch();
    // One playlist scheduled twice gives two segments; s404 is not in the catalogue.
    expectOnlyUpdate(*recorder, {"60+15: s1 2:00", "300+60:", "900+30: s1 2:00"});
}

// Song ids are collected without duplicates, in the order of first appearance across the sorted
// segments, and queried in chunks of 30. Here early (at 60) gives s39 down to s00, and late (at
// 600) adds only s40 to s60. That makes 61 ids, which split into 30, 30 and 1.
TEST_F(WatchTest, SongIdsAreQueriedInChunksOfThirtyInOrderOfFirstAppearance)
{
    // The zero pad makes ids such as s05 and also fixes the order of ids in the expected queries.
    auto id = [](int n) { return std::string("s") + (n < 10 ? "0" : "") + std::to_string(n); };
    std::vector<Json> early;
    std::vector<Json> late;
    for (int n = 39; n >= 0; --n)
        early.push_back(item(id(n)));
    for (int n = 20; n <= 60; ++n)
        late.push_back(item(id(n)));
    // The announcement goes to the announcement collection, not the song query. It has no document
    // there, so it is dropped.
    late.push_back(item("a1", "0:10", "announcement"));
    branch({{"planId", "p1"}});
    plan("p1", {scheduled("late", 600), scheduled("early", 60)});
    playlist("late", late);
    playlist("early", early);
    for (int n = 0; n <= 60; ++n)
        firestore->set("songs/" + id(n), {{"duration", 60 + n}});
    auto recorder = watch();

    std::vector<std::string> order;
    for (int n = 39; n >= 0; --n)
        order.push_back(id(n));
    for (int n = 40; n <= 60; ++n)
        order.push_back(id(n));
    // Each recorded id query carries its collection path and the ids in the order they were asked.
    const auto queries = firestore->listensOf(FakeDocumentDatabase::Listen::byId);
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_EQ(queries[0].path, "songs");
    EXPECT_EQ(queries[0].ids, std::vector<std::string>(order.begin(), order.begin() + 30));
    EXPECT_EQ(queries[1].ids, std::vector<std::string>(order.begin() + 30, order.begin() + 60));
    EXPECT_EQ(queries[2].ids, std::vector<std::string>{"s60"});
    ASSERT_EQ(recorder->values().size(), 1u);
    // The first segment is early's 40 songs, all catalogued.
    EXPECT_EQ(recorder->values()[0].segments()[0].tracks().size(), 40u);
    // The announcement is never looked up in the catalogue; it is not among the account's.
    EXPECT_EQ(recorder->values()[0].segments()[1].tracks().size(), 41u);
    EXPECT_EQ(recorder->values()[0].segments()[1].tracks().back().id(), "s60");
    // The song stage signs in once for all three chunks.
    EXPECT_EQ(auth->signIns, 1);
}

// An id the database cannot use as a document name leaves the tracks, and it is also left out of
// the query. The remaining ids are queried and filtered as usual.
TEST_F(WatchTest, ASongIdThatCannotNameADocumentIsDroppedAndTheRestIsStillChecked)
{
    // Each id the database refuses, among catalogued songs and one that is not catalogued.
    for (const char* refused : {"bad/id", "", ".", "..", "__reserved__"}) {
        SCOPED_TRACE(refused);
        // Every entry says 9:59, so any catalogue length shows as a change.
        day1({item("s1", "9:59"), item(refused, "9:59"), item("s404", "9:59"), item("s2", "9:59")});
        firestore->set("songs/s1", {{"duration", 185}});
        // s2's empty document keeps 9:59. s404 is queried, finds no document and is dropped.
        firestore->set("songs/s2", Json::object());
        auto recorder = watch();
        expectOnlyUpdate(*recorder, {"600+60: s1 3:05 s2 9:59"});
        const auto queries = firestore->listensOf(FakeDocumentDatabase::Listen::byId);
        ASSERT_FALSE(queries.empty());
        // The fake keeps the queries of earlier cases, so the last one is this case's. It names
        // s1, s404 and s2 in playlist order.
        EXPECT_EQ(queries.back().ids, (std::vector<std::string>{"s1", "s404", "s2"}));
        runTask(recorder->cancel());
    }
}

// When every song id is refused, no song query and no sign-in happen. Announcements are still
// resolved, and a1's empty document keeps its 0:09.
TEST_F(WatchTest, ADayOfOnlyRefusedSongIdsQueriesNothing)
{
    day1({item("bad/id"), item("a1", "0:09", "announcement")});
    firestore->set("users/u1/announcements/a1", Json::object());
    auto recorder = watch();
    expectOnlyUpdate(*recorder, {"600+60: a1 0:09"});
    EXPECT_TRUE(firestore->listensOf(FakeDocumentDatabase::Listen::byId).empty());
    EXPECT_EQ(auth->signIns, 0);
}

// The lower-case isactive wins when it holds a boolean. When it is null or absent, isActive
// decides, and a song with neither flag plays. The table expects s1, s4 and s5 to play.
TEST_F(WatchTest, SongActiveFlags)
{
    struct Case {
        Json song;
        bool plays;
    };
    const Case cases[] = {
        {{{"isactive", false}, {"isActive", true}}, false},
        {{{"isactive", true}, {"isActive", false}}, true},
        {{{"isActive", false}}, false},
        {{{"isactive", nullptr}, {"isActive", false}}, false},
        {Json::object(), true},
        {{{"isActive", true}}, true},
    };
    std::vector<Json> entries;
    // Song s<i> carries case i, and all of them sit in one playlist, so the tracks keep case
    // order.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        entries.push_back(item("s" + std::to_string(i)));
        firestore->set("songs/s" + std::to_string(i), cases[i].song);
    }
    day1(entries);
    auto recorder = watch();
    ASSERT_EQ(recorder->values().size(), 1u);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].plays)
            expected.push_back("s" + std::to_string(i));
    std::vector<std::string> playing;
    for (const auto& track : recorder->values()[0].segments()[0].tracks())
        playing.push_back(track.id());
    EXPECT_EQ(playing, expected);
}

// A catalogue length is used when it is a positive number of seconds or a numeric string, possibly
// padded with spaces. Fractions are cut off, so 185.9 gives 3:05, and an hour or more gives
// h:mm:ss, so 3725 gives 1:02:05. Anything else keeps the entry's 9:59: zero, less than a second,
// null, a clock string, hex, a negative number or a boolean.
TEST_F(WatchTest, SongLengthsFromTheCatalogue)
{
    const std::pair<Json, const char*> cases[] = {
        {185, "3:05"},        {185.9, "3:05"},  {"185", "3:05"},    {" 185 ", "3:05"}, {3725, "1:02:05"},
        {0, "9:59"},          {0.5, "9:59"},    {nullptr, "9:59"},  {"3:05", "9:59"},  {"abc", "9:59"},
        {"0x10", "9:59"},     {-20, "9:59"},    {true, "9:59"},
    };
    std::vector<Json> entries;
    // One segment holds every case, so the expected text is one string grown per song.
    std::vector<std::string> expected = {"600+60:"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "s" + std::to_string(i);
        entries.push_back(item(id, "9:59"));
        firestore->set("songs/" + id, {{"duration", cases[i].first}});
        expected[0] += " " + id + " " + cases[i].second;
    }
    day1(entries);
    auto recorder = watch();
    expectOnlyUpdate(*recorder, expected);
}

// Announcements are resolved only from the account's own announcement collection, through a single
// collection listen. A clock-string length replaces the entry's length, except an empty string or
// "0:00". An inactive announcement is dropped, and a song with the same id does not count.
TEST_F(WatchTest, AnnouncementsAreFilteredAndMeasuredAmongTheAccountsOwn)
{
    day1({item("a1", "0:09", "announcement"), item("a2", "0:09", "announcement"),
          item("a3", "0:09", "announcement"), item("a4", "0:09", "announcement"),
          item("a5", "0:09", "announcement"), item("a9", "0:09", "announcement"), item("s1", "1:00")});
    firestore->set("users/u1/announcements/a1", {{"duration", "0:30"}});
    firestore->set("users/u1/announcements/a2", Json::object());
    firestore->set("users/u1/announcements/a3", {{"duration", ""}});
    firestore->set("users/u1/announcements/a4", {{"duration", "0:00"}});
    firestore->set("users/u1/announcements/a5", {{"isActive", false}, {"duration", "0:30"}});
    firestore->set("songs/a9", Json::object()); // a song of the same id does not count
    firestore->set("songs/s1", Json::object());
    auto recorder = watch();
    // a5 is inactive and a9 has only a song document, so both are left out.
    expectOnlyUpdate(*recorder, {"600+60: a1 0:30 a2 0:09 a3 0:09 a4 0:09 s1 1:00"});
    EXPECT_EQ(firestore->listensOf(FakeDocumentDatabase::Listen::collection).size(), 1u);

    // A number as an announcement's length fails the stage: every announcement stays.
    firestore->set("users/u1/announcements/a2", {{"duration", 30}});
    settle();
    ASSERT_EQ(recorder->values().size(), 2u);
    EXPECT_TRUE(recorder->errors().empty());
    EXPECT_EQ(describe(recorder->values()[1]),
              std::vector<std::string>{"600+60: a1 0:09 a2 0:09 a3 0:09 a4 0:09 a5 0:09 a9 0:09 s1 1:00"});
}

// When sign-in fails, the catalogue is not queried. Every song stays with its entry length, even
// s404 and even s1, whose catalogue says 185. The announcement stage still filters and measures
// from its own listener.
TEST_F(WatchTest, AFailedSignInLeavesTheSongsUnfiltered)
{
    auth->signInErrorCode = "network-request-failed";
    day1({item("s1", "1:00"), item("s404", "2:00"), item("a1", "0:09", "announcement"),
          item("a404", "0:09", "announcement")});
    firestore->set("songs/s1", {{"duration", 185}});
    firestore->set("users/u1/announcements/a1", {{"duration", "0:30"}});
    auto recorder = watch();
    // a404 has no document yet, so it is dropped while the unverified song s404 stays.
    expectOnlyUpdate(*recorder, {"600+60: s1 1:00 s404 2:00 a1 0:30"});
    EXPECT_TRUE(firestore->listensOf(FakeDocumentDatabase::Listen::byId).empty());
    // Announcements still follow their documents; songs stay unfiltered.
    firestore->set("users/u1/announcements/a404", Json::object());
    settle();
    EXPECT_EQ(describe(recorder->values().back()), std::vector<std::string>{"600+60: s1 1:00 s404 2:00 a1 0:30 a404 0:09"});
}

// A failed sign-in ends that song stage instead of retrying it. A catalogue write then changes
// nothing, and only a new set of playlist items starts a new stage, which signs in again.
TEST_F(WatchTest, AfterAFailedSignInTheNextPlaylistCombinationSignsInAgainAndFilters)
{
    auth->signInErrorCode = "network-request-failed";
    day1({item("s1", "1:00"), item("s404", "2:00")});
    firestore->set("songs/s1", {{"duration", 185}});
    firestore->set("songs/s2", {{"duration", 40}});
    auto recorder = watch();
    expectOnlyUpdate(*recorder, {"600+60: s1 1:00 s404 2:00"});
    EXPECT_EQ(auth->signIns, 1);

    // The failed song stage has ended: the catalogue is not followed until a new one.
    auth->signInErrorCode.reset();
    // No song stage is live, so this write yields no update and no sign-in.
    firestore->set("songs/s404", {{"duration", 30}});
    settle();
    EXPECT_EQ(recorder->values().size(), 1u);
    EXPECT_EQ(auth->signIns, 1);

    // s404 is removed again so the new stage finds no document for it and drops it.
    firestore->remove("songs/s404");
    // Adding s2 changes the set of ids, which builds a new song stage.
    playlist("pl1", {item("s1", "1:00"), item("s404", "2:00"), item("s2", "0:10")});
    settle();
    EXPECT_EQ(auth->signIns, 2);
    ASSERT_EQ(recorder->values().size(), 2u);
    EXPECT_EQ(describe(recorder->values()[1]), std::vector<std::string>{"600+60: s1 3:05 s2 0:40"});
    // The failed stage never queried, so this is the first and only id query.
    EXPECT_EQ(firestore->listensOf(FakeDocumentDatabase::Listen::byId).size(), 1u);
    EXPECT_TRUE(recorder->errors().empty());
}

// When one chunk's listener fails, the update falls back to every song with its entry length, and
// no error is reported. A later result from another chunk is merged again with the failed chunk's
// last table, so filtering comes back.
TEST_F(WatchTest, OneFailingCatalogueChunkGivesTheFallbackWhileTheOthersGoOn)
{
    // 31 catalogued songs and one unknown: chunks of 30 (s00 … s29) and 2 (s30, s404).
    std::vector<Json> entries;
    // There are 31 catalogued songs, s00 to s30, at 60 seconds each; s404 joins them uncatalogued.
    // That splits into two chunks: s00 to s29, then s30 and s404.
    for (int n = 0; n <= 30; ++n) {
        const std::string id = std::string("s") + (n < 10 ? "0" : "") + std::to_string(n);
        entries.push_back(item(id, "9:59"));
        firestore->set("songs/" + id, {{"duration", 60}});
    }
    entries.push_back(item("s404", "9:59"));
    day1(entries);
    auto recorder = watch();
    ASSERT_EQ(firestore->listensOf(FakeDocumentDatabase::Listen::byId).size(), 2u);
    ASSERT_EQ(recorder->values().size(), 1u);
    const auto tracksOf = [&](std::size_t update) { return recorder->values().at(update).segments().at(0).tracks(); };
    // s404 is dropped, leaving 31 tracks.
    EXPECT_EQ(tracksOf(0).size(), 31u);
    EXPECT_EQ(tracksOf(0).front().duration(), "1:00");

    // Failing the listener for the chunk that holds s00 leaves the other chunk's listener alive.
    firestore->failIdListeners("songs", "s00", std::make_exception_ptr(DocumentDatabaseError(
                                                   DocumentDatabaseError::unavailable, "The service is unavailable.")));
    settle();
    ASSERT_EQ(recorder->values().size(), 2u);
    EXPECT_TRUE(recorder->errors().empty());
    // The fallback: every song stays, with its playlist length.
    EXPECT_EQ(tracksOf(1).size(), 32u);
    EXPECT_EQ(tracksOf(1).front().duration(), "9:59");
    EXPECT_EQ(tracksOf(1).back().id(), "s404");

    // The other chunk's next result merges with the failed chunk's last table again.
    firestore->set("songs/s30", {{"duration", 120}});
    settle();
    ASSERT_EQ(recorder->values().size(), 3u);
    EXPECT_EQ(tracksOf(2).size(), 31u);
    EXPECT_EQ(tracksOf(2).front().duration(), "1:00");
    EXPECT_EQ(tracksOf(2).back().id(), "s30");
    EXPECT_EQ(tracksOf(2).back().duration(), "2:00");
    EXPECT_TRUE(recorder->errors().empty());
}

// Every song id query fails from the start, so the first update already uses the fallback.
TEST_F(WatchTest, AFailedChunkQueryGivesTheFallback)
{
    firestore->failIdQueries("songs", std::make_exception_ptr(DocumentDatabaseError(
                                          DocumentDatabaseError::permissionDenied, "Missing permissions.")));
    day1({item("s1", "1:00"), item("s404", "2:00")});
    firestore->set("songs/s1", {{"duration", 185}});
    auto recorder = watch();
    expectOnlyUpdate(*recorder, {"600+60: s1 1:00 s404 2:00"});
}

// Every snapshot produces an update, even one equal to the last. A branch change rebuilds the
// whole chain below it, while a catalogue change only merges the tables again.
TEST_F(WatchTest, EveryChangeGivesAnUpdateAlsoAnEqualOne)
{
    day1({item("s1"), item("a1", "0:09", "announcement")});
    firestore->set("songs/s1", {{"duration", 185}});
    firestore->set("users/u1/announcements/a1", Json::object());
    auto recorder = watch();
    ASSERT_EQ(recorder->values().size(), 1u);
    // listens() records every listen made, so growth means new listeners were created.
    const std::size_t listensBefore = firestore->listens().size();

    // The rewritten branch changes only an unrelated field, yet the update still comes and the
    // chain below is made again.
    branch({{"id", "b1"}, {"planId", "p1"}, {"canChangePlaylistSongs", true}, {"name", "Yeni ad"}});
    settle();
    ASSERT_EQ(recorder->values().size(), 2u);
    EXPECT_EQ(describe(recorder->values()[1]), describe(recorder->values()[0]));
    EXPECT_EQ(recorder->values()[1].planId(), "p1");
    EXPECT_TRUE(recorder->values()[1].canChangePlaylistSongs());
    EXPECT_GT(firestore->listens().size(), listensBefore); // the chain below was made again

    // A change of a catalogue document only merges again.
    const std::size_t listensAfterBranch = firestore->listens().size();
    // 200 seconds prints as 3:20.
    firestore->set("songs/s1", {{"duration", 200}});
    settle();
    // This announcement is not on the day, yet its collection listener still produces an update
    // equal to the last.
    firestore->set("users/u1/announcements/other", Json::object()); // not used by the day
    settle();
    ASSERT_EQ(recorder->values().size(), 4u);
    EXPECT_EQ(describe(recorder->values()[2]), std::vector<std::string>{"600+60: s1 3:20 a1 0:09"});
    EXPECT_EQ(describe(recorder->values()[3]), describe(recorder->values()[2]));
    // The two catalogue changes created no listeners.
    EXPECT_EQ(firestore->listens().size(), listensAfterBranch);
}

// Editing a playlist without changing the set of ids it names keeps the catalogue listeners.
// Order, duplicates and titles come from the playlist, and lengths come from the catalogue already
// followed.
TEST_F(WatchTest, APlaylistEditNamingTheSameItemsKeepsTheCatalogueListeners)
{
    branch({{"id", "b1"}, {"planId", "p1"}});
    plan("p1", {scheduled("pl1", 600), scheduled("pl2", 660)});
    playlist("pl1", {item("s1"), item("a1", "0:09", "announcement")});
    playlist("pl2", {item("s2"), item("s1")});
    firestore->set("songs/s1", {{"duration", 185}});
    firestore->set("songs/s2", {{"duration", 40}});
    firestore->set("users/u1/announcements/a1", Json::object());
    auto recorder = watch();
    ASSERT_EQ(recorder->values().size(), 1u);
    // This counts song id queries plus announcement collection listens.
    const auto catalogueListens = [&] {
        return firestore->listensOf(FakeDocumentDatabase::Listen::byId).size()
               + firestore->listensOf(FakeDocumentDatabase::Listen::collection).size();
    };
    const std::size_t before = catalogueListens();

    // The same songs in another order, and another title: the day updates from the
    // catalogue already followed.
    Json renamed = item("s1");
    // Titles are read from the entry's nested item object, and the update shows them as written.
    renamed["item"]["title"] = "Yeni başlık";
    playlist("pl2", {item("s1"), renamed, item("s2")});
    settle();
    ASSERT_EQ(recorder->values().size(), 2u);
    EXPECT_EQ(describe(recorder->values()[1]),
              (std::vector<std::string>{"600+60: s1 3:05 a1 0:09", "660+60: s1 3:05 s1 3:05 s2 0:40"}));
    EXPECT_EQ(recorder->values()[1].segments()[1].tracks()[1].title(), "Yeni başlık");
    // The set of ids is unchanged, so no catalogue listener is created.
    EXPECT_EQ(catalogueListens(), before);
    // There is one listener each for the branch, the plan and the two playlists, one song query
    // for s1 and s2, and the announcements.
    EXPECT_EQ(firestore->activeListeners(), 6u); // branch, plan, two playlists, songs, announcements

    // The kept listeners still follow the catalogue.
    firestore->set("songs/s2", {{"duration", 50}});
    settle();
    ASSERT_EQ(recorder->values().size(), 3u);
    // s2's new 50 seconds shows as 0:50 through the kept query.
    EXPECT_EQ(describe(recorder->values()[2])[1], "660+60: s1 3:05 s1 3:05 s2 0:50");

    // A song the day did not name: the songs are queried again, the announcements are not.
    firestore->set("songs/s3", {{"duration", 70}});
    // s3 is a new id, so the song query is made again. The announcement ids are unchanged, so that
    // listener stays.
    playlist("pl1", {item("s1"), item("a1", "0:09", "announcement"), item("s3")});
    settle();
    ASSERT_EQ(recorder->values().size(), 4u);
    EXPECT_EQ(describe(recorder->values()[3])[0], "600+60: s1 3:05 a1 0:09 s3 1:10");
    EXPECT_EQ(firestore->listensOf(FakeDocumentDatabase::Listen::byId).size(), 2u);
    EXPECT_EQ(firestore->listensOf(FakeDocumentDatabase::Listen::collection).size(), 1u);
    // The new song query replaced the old one, so the number of active listeners is unchanged.
    EXPECT_EQ(firestore->activeListeners(), 6u);
    EXPECT_TRUE(recorder->errors().empty());
}

// An edit that adds or removes ids queries again only the one chunk those ids change, and the
// listener count stays the same. The ids start as s00 to s44 in pl1 (at 60) and s45 to s84 in pl2
// (at 600), so the chunks are s00 to s29, s30 to s59, and s60 to s84.
TEST_F(WatchTest, AnEditAsksAgainOnlyTheChunkWhoseIdsItChanges)
{
    // 85 catalogued songs in two playlists, queried in chunks of 30, 30 and 25, and two
    // catalogued songs the day does not name yet.
    const auto id = [](int n) { return std::string("s") + (n < 10 ? "0" : "") + std::to_string(n); };
    // This turns seconds into m:ss, so 61 gives "1:01" and 200 gives "3:20".
    const auto length = [](int s) { return std::to_string(s / 60) + ":" + (s % 60 < 10 ? "0" : "") + std::to_string(s % 60); };
    // x1 and x2 are catalogued but named by no playlist until an edit adds them.
    std::map<std::string, int> catalogue = {{"x1", 200}, {"x2", 201}};
    std::vector<std::string> first;
    std::vector<std::string> second;
    // Each song lasts 60 + n seconds, so every track prints a distinct length.
    for (int n = 0; n < 85; ++n) {
        (n < 45 ? first : second).push_back(id(n));
        catalogue[id(n)] = 60 + n;
    }
    for (const auto& [song, seconds] : catalogue)
        firestore->set("songs/" + song, {{"duration", seconds}});
    const auto entries = [](const std::vector<std::string>& ids) {
        std::vector<Json> list;
        for (const auto& song : ids)
            list.push_back(item(song, "9:59"));
        return list;
    };
    const auto expected = [&](const std::vector<std::string>& ids, const char* head) {
        std::string text = head;
        for (const auto& song : ids)
            text += " " + song + " " + length(catalogue.at(song));
        return text;
    };
    branch({{"planId", "p1"}});
    plan("p1", {scheduled("pl2", 600), scheduled("pl1", 60)});
    playlist("pl1", entries(first));
    playlist("pl2", entries(second));
    auto recorder = watch();
    ASSERT_EQ(recorder->values().size(), 1u);
    const auto queries = [&] { return firestore->listensOf(FakeDocumentDatabase::Listen::byId); };
    // live holds the current ids of each query. A replaced query is updated after every edit, so
    // the next edit is compared with the chunks as they now stand.
    std::vector<std::set<std::string>> live;
    for (const auto& query : queries())
        live.emplace_back(query.ids.begin(), query.ids.end());
    ASSERT_EQ(live.size(), 3u);
    const std::size_t listeners = firestore->activeListeners();

    struct Edit {
        const char* what;
        std::function<void(std::vector<std::string>&)> change;
        std::set<std::string> touched; // the ids one query gains or loses
    };
    // The edits apply in sequence to the same list. After x2 is inserted at index 1 and x1 stands
    // at index 6, index 11 holds s10, so the removal takes s10. s50 is already named by pl2, so
    // naming it again changes no query.
    const Edit edits[] = {
        {"a song swapped for another", [](auto& ids) { ids[5] = "x1"; }, {"s05", "x1"}},
        {"a song inserted", [](auto& ids) { ids.insert(ids.begin() + 1, "x2"); }, {"x2"}},
        {"a song removed", [](auto& ids) { ids.erase(ids.begin() + 11); }, {"s10"}},
        {"the inserted song taken out again", [](auto& ids) { ids.erase(ids.begin() + 1); }, {"x2"}},
        {"a song of the day named twice", [](auto& ids) { ids.push_back("s50"); }, {}},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.what);
        const std::size_t before = queries().size();
        edit.change(first);
        playlist("pl1", entries(first));
        settle();
        const auto now = queries();
        // An edit that touches ids adds exactly one query, and an edit that touches none adds no
        // query.
        ASSERT_EQ(now.size() - before, edit.touched.empty() ? 0u : 1u);
        if (!edit.touched.empty()) {
            const std::set<std::string> asked(now.back().ids.begin(), now.back().ids.end());
            // The new query names no id twice.
            EXPECT_EQ(asked.size(), now.back().ids.size());
            // It replaces the one query that differs from it by the ids the edit touched.
            const auto replaced = std::find_if(live.begin(), live.end(), [&](const std::set<std::string>& old) {
                std::set<std::string> difference;
                std::set_symmetric_difference(old.begin(), old.end(), asked.begin(), asked.end(),
                                              std::inserter(difference, difference.end()));
                // Exactly the edit's ids separate the replaced chunk from the new query.
                return difference == edit.touched;
            });
            ASSERT_NE(replaced, live.end());
            *replaced = asked;
        }
        // The new query replaced an old one rather than adding to it.
        EXPECT_EQ(firestore->activeListeners(), listeners);
        ASSERT_FALSE(recorder->values().empty());
        EXPECT_EQ(describe(recorder->values().back()),
                  (std::vector<std::string>{expected(first, "60+60:"), expected(second, "600+60:")}));
    }

    // The new query and the kept ones follow the catalogue.
    catalogue["x1"] = 300;
    catalogue["s84"] = 301;
    firestore->set("songs/x1", {{"duration", 300}});
    firestore->set("songs/s84", {{"duration", 301}});
    settle();
    EXPECT_EQ(describe(recorder->values().back()),
              (std::vector<std::string>{expected(first, "60+60:"), expected(second, "600+60:")}));

    // A playlist gone: the queries of the ids only it named go; back: they are asked again.
    firestore->remove("users/u1/playlists/pl2");
    settle();
    EXPECT_EQ(describe(recorder->values().back()), std::vector<std::string>{expected(first, "60+60:")});
    EXPECT_LT(firestore->activeListeners(), listeners);
    playlist("pl2", entries(second));
    settle();
    EXPECT_EQ(describe(recorder->values().back()),
              (std::vector<std::string>{expected(first, "60+60:"), expected(second, "600+60:")}));
    EXPECT_TRUE(recorder->errors().empty());
}

// Cancelling ends all five listeners: the branch, the plan, the playlist, the song query and the
// announcements.
TEST_F(WatchTest, CancellingEndsEveryListener)
{
    day1({item("s1"), item("a1", "0:09", "announcement")});
    firestore->set("songs/s1", Json::object());
    auto recorder = watch();
    ASSERT_EQ(recorder->values().size(), 1u);
    EXPECT_EQ(firestore->activeListeners(), 5u); // branch, plan, playlist, songs, announcements
    runTask(recorder->cancel());
    EXPECT_EQ(firestore->activeListeners(), 0u);
}

// _resolveTracks works without a database. An id whose length is in the table gets that length. An
// id mapped to nullopt keeps its entry unchanged, and an id missing from the table is dropped. An
// announcement is judged only by the third table, which is empty here, so it is dropped although
// the song table has its id.
TEST_F(WatchTest, ResolveTracksTreatsEveryOccurrenceAlike)
{
    const std::vector<PlaylistMediaItem> tracks = {
        PlaylistMediaItem("s1", "Bir", "1:00"), PlaylistMediaItem("s2", "İki", "2:00"),
        PlaylistMediaItem("s1", "Bir", "1:00"), PlaylistMediaItem("s3", "Üç", "3:00"),
        PlaylistMediaItem("s1", "Duyuru", "0:10", PlaylistItemType::announcement)};
    // s1's 61 seconds prints as 1:01. s2 has no usable length, and s3 is not in the table at all.
    const BroadcastWatch::LengthTable songs = {{"s1", seconds(61)}, {"s2", std::nullopt}};
    const auto resolved = BroadcastWatch::_resolveTracks(tracks, songs, {});
    ASSERT_EQ(resolved.size(), 3u);
    EXPECT_EQ(resolved[0].toJson(), (Json{{"id", "s1"}, {"title", "Bir"}, {"duration", "1:01"}, {"type", "song"}}));
    EXPECT_EQ(resolved[1].toJson(), tracks[1].toJson());
    // The second s1 resolves exactly as the first one does.
    EXPECT_EQ(resolved[2].toJson(), resolved[0].toJson());
}

} // namespace
} // namespace velmora::testing
