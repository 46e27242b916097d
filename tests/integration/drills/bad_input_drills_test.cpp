// Bad input at every boundary the app reads, on the real clients: schedule and catalogue
// documents in the Firestore emulator with fields of the wrong type, huge numbers and deep
// nesting, read by the real broadcast watch into MusicVm; and a stored branch record that
// is not JSON or of the wrong shape, read by VenueVm from the real preferences file. Each
// gives a clear error or the documented fallback, never a crash, and loses nothing stored.

#include "app/services/firebase_audio_source.h"
#include "app/vm/music_vm.h"
#include "app/vm/venue_vm.h"
#include "common/local_stack.h"
#include "common/run_task.h"
#include "common/schedule_documents.h"
#include "platform/platform_context.h"
#include "platform/preferences.h"
#include "support/clock.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::item;
using testing::runTask;
using testing::waitUntil;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The good day: branch B-1 on plan p1, every day playlist pl1 (songs a and b, announcement
// n) from 08:00 for 10 hours; the catalogue knows both songs, the account the announcement.
struct Documents {
    Json branch = {{"id", "B-1"}, {"name", "Kadıköy"}, {"planId", "p1"}, {"canChangePlaylistSongs", true}};
    Json plan = {{"id", "p1"}, {"name", "Plan"}, {"allDaysPlaylists", {testing::scheduled("pl1", 8 * 60, 10 * 60)}}};
    Json playlist = {{"id", "pl1"},
                     {"name", "Gün"},
                     {"entries", {item("a", "1:00"), item("b", "2:00"), item("n", "0:30", "announcement")}}};
    Json songA = {{"title", "A"}, {"duration", 61}};
    Json songB = {{"title", "B"}, {"duration", 121}};
    Json announcement = {{"title", "N"}, {"duration", "0:31"}};

    Json fixture() const
    {
        auto doc = [](const std::string& path, const Json& data) { return Json{{"path", path}, {"data", data}}; };
        return Json{{"documents",
                     {doc("users/u1/branches/B-1", branch), doc("users/u1/plans/p1", plan),
                      doc("users/u1/playlists/pl1", playlist), doc("songs/a", songA), doc("songs/b", songB),
                      doc("users/u1/announcements/n", announcement)}}};
    }
};

// A map nested `depth` levels deep, a number at the bottom.
Json nested(int depth)
{
    Json value = 1;
    for (int i = 0; i < depth; ++i)
        value = Json{{"k", value}};
    return value;
}

class BadInputDrillTest : public testing::LocalStackTest {
protected:
    void SetUp() override
    {
        LocalStackTest::SetUp();
        openContext();
    }

    // A context and gateway of their own, nothing kept of earlier listeners.
    void openContext()
    {
        gateway.reset();
        context.reset();
        PlatformContextOptions options;
        options.appName = "bad-input-" + std::to_string(++_contexts);
        options.useSecretStore = false;
        options.preferencesFile = (_dir.path() + "/prefs.conf").toStdString();
        options.cacheFolder = (_dir.path() + "/tracks").toStdString();
        context = runTask(createPlatformContextFromFile(stack().deploymentFile().toStdString(), options));
        gateway = std::make_unique<FirebaseAudioSource>(context);
    }

    void TearDown() override
    {
        gateway.reset();
        context.reset();
    }

    // What the track list shows once the first answer of a new watch has arrived: the
    // error text, or each track as "id length".
    static std::string shown(const MusicVm& music)
    {
        if (music.error())
            return "error: " + *music.error();
        std::string text;
        for (const auto& i : music.dayTracks())
            text += (text.empty() ? "" : ", ") + i.id() + " " + i.duration();
        return text;
    }

    std::shared_ptr<PlatformContext> context;
    std::unique_ptr<FirebaseAudioSource> gateway;

private:
    QTemporaryDir _dir;
    static inline int _contexts = 0;
};

const std::string kGood = "a 1:01, b 2:01, n 0:31";
const std::string kLoadFailed = "error: " + std::string(MusicVm::kLoadFailedText);
// The catalogue stage's fallback: every song with its playlist length.
const std::string kSongsUnfiltered = "a 1:00, b 2:00, n 0:31";
// The announcement stage's fallback: the announcement with its playlist length.
const std::string kAnnouncementsUnfiltered = "a 1:01, b 2:01, n 0:30";

TEST_F(BadInputDrillTest, documentsOfTheWrongShapeGiveAnErrorOrTheFallback)
{
    struct Case {
        const char* name;
        std::function<void(Documents&)> spoil;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"good documents", [](Documents&) {}, kGood},
        // Branch.
        {"branch isActive a text", [](Documents& d) { d.branch["isActive"] = "yes"; }, kLoadFailed},
        {"branch isActive a number", [](Documents& d) { d.branch["isActive"] = 0; }, kLoadFailed},
        {"branch planId a number", [](Documents& d) { d.branch["planId"] = 5; }, kLoadFailed},
        {"branch planId a map", [](Documents& d) { d.branch["planId"] = Json{{"id", "p1"}}; }, kLoadFailed},
        {"branch canChangePlaylistSongs a text", [](Documents& d) { d.branch["canChangePlaylistSongs"] = "true"; },
         kLoadFailed},
        {"branch planId empty", [](Documents& d) { d.branch["planId"] = ""; },
         "error: " + *PlaybackStateUpdate::noPlanAssigned().message()},
        {"branch with huge numbers and deep nesting in keys nobody reads",
         [](Documents& d) {
             d.branch["big"] = kInt64Max;
             d.branch["small"] = std::numeric_limits<std::int64_t>::min();
             d.branch["huge"] = 1e308;
             d.branch["deep"] = nested(19);
             d.branch["list"] = Json::array({nested(10), Json{{"l", Json::array({1, "x", nullptr})}}});
         },
         kGood},
        // Plan.
        {"plan id a number", [](Documents& d) { d.plan["id"] = 7; }, kLoadFailed},
        {"plan name a list", [](Documents& d) { d.plan["name"] = Json::array({"x"}); }, kLoadFailed},
        {"plan allDaysPlaylists a text", [](Documents& d) { d.plan["allDaysPlaylists"] = "pl1"; }, kLoadFailed},
        {"plan allDaysPlaylists holding a number", [](Documents& d) { d.plan["allDaysPlaylists"] = Json::array({5}); },
         kLoadFailed},
        {"plan weekDaysPlaylists a list", [](Documents& d) { d.plan["weekDaysPlaylists"] = Json::array({1}); },
         kLoadFailed},
        {"plan weekday list a text", [](Documents& d) { d.plan["weekDaysPlaylists"] = Json{{"1", "pl1"}}; },
         kLoadFailed},
        {"plan weekday key of a huge number",
         [](Documents& d) { d.plan["weekDaysPlaylists"] = Json{{"99999999999999999999999", d.plan["allDaysPlaylists"]}}; },
         kGood},
        {"plan specificDate a double", [](Documents& d) { d.plan["specificDate"] = 1.5; }, kLoadFailed},
        {"plan specificDate a text", [](Documents& d) { d.plan["specificDate"] = "2026-01-01"; }, kLoadFailed},
        {"plan specificDate beyond the range of a date", [](Documents& d) { d.plan["specificDate"] = kInt64Max; },
         kLoadFailed},
        {"plan startTimeMs a text", [](Documents& d) { d.plan["allDaysPlaylists"][0]["startTimeMs"] = "28800000"; },
         kLoadFailed},
        {"plan durationMs a whole double", [](Documents& d) { d.plan["allDaysPlaylists"][0]["durationMs"] = 3.6e7; },
         kLoadFailed},
        {"plan startTimeMs beyond the range of a time span",
         [](Documents& d) { d.plan["allDaysPlaylists"][0]["startTimeMs"] = kInt64Max; }, kLoadFailed},
        {"plan durationMs at the smallest integer",
         [](Documents& d) { d.plan["allDaysPlaylists"][0]["durationMs"] = std::numeric_limits<std::int64_t>::min(); },
         kLoadFailed},
        {"plan durationMs huge but a time span (a century)",
         [](Documents& d) { d.plan["allDaysPlaylists"][0]["durationMs"] = std::int64_t(100) * 365 * 86'400'000; },
         kGood},
        {"plan playlist reference a text", [](Documents& d) { d.plan["allDaysPlaylists"][0]["playlist"] = "pl1"; },
         kLoadFailed},
        {"plan playlistId a number", [](Documents& d) { d.plan["allDaysPlaylists"][0]["playlist"]["playlistId"] = 5; },
         kLoadFailed},
        {"plan playlistId missing (no document can have the empty id)",
         [](Documents& d) { d.plan["allDaysPlaylists"][0]["playlist"].erase("playlistId"); }, kLoadFailed},
        {"plan with deep nesting in a key nobody reads", [](Documents& d) { d.plan["deep"] = nested(19); }, kGood},
        // Playlist.
        {"playlist id a number", [](Documents& d) { d.playlist["id"] = 5; }, kLoadFailed},
        {"playlist entries a text", [](Documents& d) { d.playlist["entries"] = "a,b"; }, kLoadFailed},
        {"playlist entry a number", [](Documents& d) { d.playlist["entries"][0] = 5; }, kLoadFailed},
        {"playlist entry without its item", [](Documents& d) { d.playlist["entries"][0].erase("item"); }, kLoadFailed},
        {"playlist item a text", [](Documents& d) { d.playlist["entries"][0]["item"] = "a"; }, kLoadFailed},
        {"playlist item without id", [](Documents& d) { d.playlist["entries"][0]["item"].erase("id"); }, kLoadFailed},
        {"playlist item id a number", [](Documents& d) { d.playlist["entries"][0]["item"]["id"] = 5; }, kLoadFailed},
        {"playlist item title a number", [](Documents& d) { d.playlist["entries"][0]["item"]["title"] = 5; },
         kLoadFailed},
        {"playlist item duration a number", [](Documents& d) { d.playlist["entries"][0]["item"]["duration"] = 60; },
         kLoadFailed},
        {"playlist item type of any value is a song",
         [](Documents& d) { d.playlist["entries"][1]["item"]["type"] = Json{{"x", 1}}; }, kGood},
        {"playlist entry startTimeMs a double", [](Documents& d) { d.playlist["entries"][0]["startTimeMs"] = 0.5; },
         kLoadFailed},
        {"playlist entry startTimeMs beyond a time span",
         [](Documents& d) { d.playlist["entries"][0]["startTimeMs"] = kInt64Max; }, kLoadFailed},
        // Catalogue: the song and announcement stages fall back to the playlist's items.
        {"song isactive a text", [](Documents& d) { d.songA["isactive"] = "no"; }, kSongsUnfiltered},
        {"song isActive a number", [](Documents& d) { d.songB["isActive"] = 1; }, kSongsUnfiltered},
        {"song duration not a whole number (playlist length kept)",
         [](Documents& d) { d.songA["duration"] = "1:01"; }, "a 1:00, b 2:01, n 0:31"},
        {"song duration a map (playlist length kept)", [](Documents& d) { d.songA["duration"] = Json{{"s", 61}}; },
         "a 1:00, b 2:01, n 0:31"},
        {"song duration negative (playlist length kept)", [](Documents& d) { d.songA["duration"] = -61; },
         "a 1:00, b 2:01, n 0:31"},
        {"song duration 1e308 seconds", [](Documents& d) { d.songA["duration"] = 1e308; }, ""},
        {"song duration the largest integer", [](Documents& d) { d.songA["duration"] = kInt64Max; }, ""},
        {"song with deep nesting", [](Documents& d) { d.songA["deep"] = nested(19); }, kGood},
        {"announcement duration a number", [](Documents& d) { d.announcement["duration"] = 31; },
         kAnnouncementsUnfiltered},
        {"announcement isActive a text", [](Documents& d) { d.announcement["isActive"] = "false"; },
         kAnnouncementsUnfiltered},
        {"announcement duration a huge length text",
         [](Documents& d) { d.announcement["duration"] = "99999999999999999999:00"; }, kAnnouncementsUnfiltered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a client of its own: a client answers a new watch at once with what
        // it kept of an earlier case's listeners (from its cache), and the text read at the
        // first answer must be this case's.
        openContext();
        stack().wipe();
        Documents documents;
        c.spoil(documents);
        seed(documents.fixture());
        MusicVm music(*gateway, context->clock());
        runTask(music.watch(Venue("B-1", "u1", "B-1", "Kadıköy", "p1", "Plan", true)), 60s);
        ASSERT_TRUE(waitUntil([&] { return !music.isLoading(); }, 60s));
        const std::string text = shown(music);
        if (c.expected.empty()) {
            // A huge length: the list holds all three tracks, the item with whatever
            // length text the bounded arithmetic gives.
            EXPECT_EQ(music.dayTracks().size(), 3u) << text;
            EXPECT_EQ(music.error(), std::nullopt) << text;
        } else {
            EXPECT_EQ(text, c.expected);
        }
        std::printf("%-70s %s\n", c.name, text.c_str());
        music.dispose();
    }
}

// After a bad document the same subscription goes on: the mended document brings the
// list back, with the user's manual order kept through the error.
TEST_F(BadInputDrillTest, aMendedDocumentBringsTheListBackOnTheSameWatch)
{
    Documents documents;
    seed(documents.fixture());
    MusicVm music(*gateway, context->clock());
    runTask(music.watch(Venue("B-1", "u1", "B-1", "Kadıköy", "p1", "Plan", true)), 60s);
    ASSERT_TRUE(waitUntil([&] { return shown(music) == kGood; }, 60s)) << shown(music);
    music.reorderManual(2, 0);
    const std::vector<std::string> order = music.manualOrder();

    Documents spoilt;
    spoilt.playlist["entries"][0]["item"]["id"] = 5;
    seed(spoilt.fixture());
    ASSERT_TRUE(waitUntil([&] { return music.error().has_value(); }, 60s));
    EXPECT_EQ(shown(music), kLoadFailed);
    EXPECT_EQ(music.manualOrder(), order);

    seed(documents.fixture());
    ASSERT_TRUE(waitUntil([&] { return shown(music) == kGood; }, 60s)) << shown(music);
    EXPECT_EQ(music.manualOrder(), order);
    music.dispose();
}

// The stored branch record as the preferences file holds it: a record that cannot be read
// is removed and the device starts unregistered; the device id and other keys stay.
TEST_F(BadInputDrillTest, storedBranchRecordsThatCannotBeReadAreRemovedAndNothingElse)
{
    seed(Documents().fixture());
    std::string deep(100'000, '[');
    deep += std::string(100'000, ']');
    struct Case {
        const char* name;
        std::string stored;
        bool registered;
        bool keyKept;
    };
    const std::vector<Case> cases = {
        {"empty text", "", false, true},
        {"not JSON", "Kadıköy şubesi", false, false},
        {"cut short", R"({"code": "B-1", "userId": "u1")", false, false},
        {"a list", R"(["B-1", "u1"])", false, false},
        {"a text", R"("B-1")", false, false},
        {"null", "null", false, false},
        {"a number", "12", false, false},
        {"code a number", R"({"code": 5})", false, false},
        {"branchId a map", R"({"branchId": {"id": "B-1"}})", false, false},
        {"flag a number", R"({"canChangePlaylistSongs": 1})", false, false},
        {"flag a text", R"({"canChangePlaylistSongs": "true"})", false, false},
        {"nested 100000 deep", deep, false, false},
        {"a number beyond a double", R"({"code": "B-1", "x": 1e99999})", false, false},
        {"good record with unknown keys",
         R"({"code":"B-1","userId":"u1","branchId":"B-1","branchName":"Kadıköy","planId":"p1","planName":"Plan","canChangePlaylistSongs":true,"extra":[1,{"x":null}]})",
         true, true},
    };
    const std::string deviceKey = "velmora_client.deviceId";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stack().admin("POST", "reset");
        auto& prefs = *context->preferences;
        ASSERT_TRUE(runTask(prefs.setString(deviceKey, "0123456789abcdef0123456789abcdef")));
        ASSERT_TRUE(runTask(prefs.setString("other.key", "kept")));
        ASSERT_TRUE(runTask(prefs.setString(VenueVm::kPreferenceKey, c.stored)));
        VenueVm venues(*gateway, context->preferences,
                       []() -> QCoro::Task<std::string> { co_return "0123456789abcdef0123456789abcdef"; },
                       context->clock());
        runTask(venues.loadPersisted(), 60s);
        EXPECT_EQ(venues.venue().has_value(), c.registered);
        EXPECT_EQ(prefs.getString(VenueVm::kPreferenceKey).has_value(), c.keyKept);
        if (c.keyKept) {
            EXPECT_EQ(prefs.getString(VenueVm::kPreferenceKey), c.stored);
        }
        EXPECT_EQ(prefs.getString(deviceKey), "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(prefs.getString("other.key"), "kept");
        if (c.registered) {
            EXPECT_FALSE(venues.isBlocked()) << venues.blockedMessage().value_or("");
            EXPECT_EQ(venues.venue()->branchName(), "Kadıköy");
        }
        venues.dispose();
    }
}

} // namespace
} // namespace velmora
