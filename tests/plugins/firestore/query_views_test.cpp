// Shared targets, their linger and the memory cache, fed with hand-built server messages
// on virtual time.

#include "plugins/firestore/query_views.h"

#include "platform/document_database.h"
#include "support/clock.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace velmora::firestore {
namespace {

namespace v1 = google::firestore::v1;
using Type = v1::TargetChange::TargetChangeType;

// Every document name in the hand-built messages is made with these names, so they belong to the
// same project and database that the views are built with.
const ResourceNames names("demo-velmora", "(default)");
// How long a target stays after its last listener goes. The tests advance the fake clock by this
// amount to make a target leave and its result be kept.
constexpr auto linger = std::chrono::seconds(5);

// The type is taken as an int and cast to the enum. A resume token is set only when it is
// non-empty, so the default leaves the field unset.
v1::ListenResponse targetChange(int type, std::vector<std::int32_t> ids, std::string token = {})
{
    v1::ListenResponse response;
    auto* change = response.mutable_target_change();
    change->set_target_change_type(static_cast<Type>(type));
    for (auto id : ids)
        change->add_target_ids(id);
    if (!token.empty())
        change->set_resume_token(token);
    return response;
}

// A global NO_CHANGE with no target ids and a one-second read time. It acts as a consistent point
// at which pending changes are raised. The two-stream test overwrites the read time to order the
// points of different streams.
v1::ListenResponse consistentPoint()
{
    auto response = targetChange(v1::TargetChange::NO_CHANGE, {});
    response.mutable_target_change()->mutable_read_time()->set_seconds(1);
    return response;
}

// Only field "v" is set, and the listeners below read back only "v".
v1::ListenResponse changed(const std::string& path, std::int64_t value, std::vector<std::int32_t> ids)
{
    v1::ListenResponse response;
    auto* change = response.mutable_document_change();
    change->mutable_document()->set_name(names.name(path));
    (*change->mutable_document()->mutable_fields())["v"].set_integer_value(value);
    for (auto id : ids)
        change->add_target_ids(id);
    return response;
}

// Each id given is listed as a removed target of the deletion.
v1::ListenResponse deleted(const std::string& path, std::vector<std::int32_t> ids)
{
    v1::ListenResponse response;
    response.mutable_document_delete()->set_document(names.name(path));
    for (auto id : ids)
        response.mutable_document_delete()->add_removed_target_ids(id);
    return response;
}

// A REMOVE carrying a permission-denied cause, as a refusal of the target. Listeners are expected
// to receive this code and message in their error.
v1::ListenResponse refused(std::int32_t id)
{
    auto response = targetChange(v1::TargetChange::REMOVE, {id});
    response.mutable_target_change()->mutable_cause()->set_code(DocumentDatabaseError::permissionDenied);
    response.mutable_target_change()->mutable_cause()->set_message("Missing or insufficient permissions.");
    return response;
}

// What one listener received: each snapshot as {path: v} with its from-cache flag.
struct Heard {
    // Each entry pairs the {path: v} view with the fromCache flag passed to the callback.
    std::vector<std::pair<Json, bool>> snapshots;
    std::vector<std::exception_ptr> errors;
};

// A fixture with one stream, index 0. The constructor opens it, so a listen() sends its add
// request at once.
class QueryViewsTest : public ::testing::Test {
protected:
    QueryViewsTest()
    {
        views.streamOpened(0);
    }

    // Both callbacks hold a reference into the heard map. std::map does not move its elements when
    // others are inserted, so the reference stays valid as new names are added.
    QueryViews::ListenerId listen(const TargetSpec& spec, const std::string& name)
    {
        auto& heard = this->heard[name];
        return views.listen(spec, {[&heard](const DocumentSet& documents, bool fromCache) {
                                       Json view = Json::object();
                                       for (const auto& [path, document] : documents)
                                           view[path] = document.data["v"];
                                       heard.snapshots.emplace_back(view, fromCache);
                                   },
                                   [&heard](std::exception_ptr error) { heard.errors.push_back(error); }});
    }

    // Every message goes to stream 0, the only stream of this fixture.
    void feed(std::initializer_list<v1::ListenResponse> responses)
    {
        for (const auto& response : responses)
            views.apply(0, response);
    }

    // The id of the target the last request added.
    std::int32_t lastAdded() const
    {
        // The scan runs from the newest request backwards, so the most recent add_target wins; -1
        // means no add was sent.
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->has_add_target())
                return it->add_target().target_id();
        return -1;
    }
    std::size_t removals() const
    {
        // Counts remove_target requests. This is how the tests see whether a lingering target has
        // really gone.
        return std::count_if(sent.begin(), sent.end(), [](const auto& r) { return r.target_change_case() == v1::ListenRequest::kRemoveTarget; });
    }

    // A target answers with `documents` and becomes current, at a consistent point.
    void answer(std::int32_t id, std::initializer_list<std::pair<std::string, std::int64_t>> documents)
    {
        // The opening of one target is ADD, its documents, then CURRENT with resume token "token"
        // and a consistent point. Later tests expect that token to come back when a kept target is
        // added again.
        feed({targetChange(v1::TargetChange::ADD, {id})});
        for (const auto& [path, value] : documents)
            feed({changed(path, value, {id})});
        feed({targetChange(v1::TargetChange::CURRENT, {id}, "token"), consistentPoint()});
    }

    // Virtual time. advance() drives the linger and keep deadlines, and deliverPostedEvents()
    // hands over callbacks the views posted instead of calling at once.
    FakeClock clock;
    std::vector<v1::ListenRequest> sent;
    int targetsChanged = 0;
    // Built with the names, the clock, the linger, one stream and two hooks. The first hook
    // appends every request with its stream index to sent; the second counts into targetsChanged.
    QueryViews views{names, clock, linger, 1,
                     QueryViews::Hooks{[this](int, v1::ListenRequest r) { sent.push_back(std::move(r)); },
                                       [this](int) { ++targetsChanged; }}};
    std::map<std::string, Heard> heard;

    // The ids are given out of order on purpose. Keys are canonical, so a later spec over {"c",
    // "b", "a"} maps to this same target.
    const TargetSpec songs = TargetSpec::documentsById("songs", {"b", "a", "c"});
    const TargetSpec songA = TargetSpec::document("songs/a");
    const TargetSpec songC = TargetSpec::document("songs/c");
};

TEST(TargetSpecTest, KeysAreCanonicalAndCoverageFollowsTheKind)
{
    // Duplicate and reordered ids give one key, while a collection and an id list in the same
    // collection never share one.
    EXPECT_EQ(TargetSpec::documentsById("songs", {"b", "a", "a"}).key(), TargetSpec::documentsById("songs", {"a", "b"}).key());
    EXPECT_NE(TargetSpec::collection("songs").key(), TargetSpec::documentsById("songs", {"a"}).key());

    const struct {
        TargetSpec spec;
        std::string path;
        bool covered;
    } cases[] = {
        {TargetSpec::document("songs/a"), "songs/a", true},
        {TargetSpec::document("songs/a"), "songs/ab", false},
        {TargetSpec::collection("users/u1/announcements"), "users/u1/announcements/x", true},
        {TargetSpec::collection("users/u1/announcements"), "users/u1/announcements/x/y/z", false},
        {TargetSpec::collection("songs"), "users/u1/songs/x", false},
        {TargetSpec::documentsById("songs", {"a", "b"}), "songs/b", true},
        {TargetSpec::documentsById("songs", {"a", "b"}), "songs/c", false},
        {TargetSpec::documentsById("songs", {"a"}), "other/a", false},
    };
    // Per the cases, a document spec covers only its exact path, not a prefix. A collection spec
    // covers only its direct children, not nested paths or a same-named collection elsewhere. An
    // id list covers only the listed ids in its own collection.
    for (const auto& c : cases)
        EXPECT_EQ(c.spec.covers(c.path), c.covered) << c.spec.key() << " / " << c.path;

    // An id list becomes a query whose parent is the collection's parent document and whose from
    // names the last segment. Its filter holds references in sorted order, so "a" comes first
    // though "b" was given first.
    const auto target = TargetSpec::documentsById("users/u1/songs", {"b", "a"}).toTarget(names);
    EXPECT_EQ(target.query().parent(), names.name("users/u1"));
    EXPECT_EQ(target.query().structured_query().from(0).collection_id(), "songs");
    const auto& values = target.query().structured_query().where().field_filter().value().array_value().values();
    ASSERT_EQ(values.size(), 2);
    EXPECT_EQ(values[0].reference_value(), names.name("users/u1/songs/a"));
}

TEST_F(QueryViewsTest, ASecondListenerOfATargetInStepAnswersAtOnceWithoutARequest)
{
    listen(songs, "first");
    // The first listener of a spec sends exactly one add request and hears nothing until the
    // target has answered.
    ASSERT_EQ(sent.size(), 1u);
    const auto id = lastAdded();
    EXPECT_TRUE(heard["first"].snapshots.empty());
    answer(id, {{"songs/a", 1}, {"songs/b", 2}});
    ASSERT_EQ(heard["first"].snapshots.size(), 1u);

    // Same ids, different order: the target is shared. It has reached a consistent point, so the
    // joiner is answered at once from the live result, not flagged as cached.
    listen(TargetSpec::documentsById("songs", {"c", "b", "a"}), "second");
    EXPECT_EQ(sent.size(), 1u) << "the same ids share the target";
    ASSERT_EQ(heard["second"].snapshots.size(), 1u);
    EXPECT_EQ(heard["second"].snapshots[0], std::make_pair(Json{{"songs/a", 1}, {"songs/b", 2}}, false));

    // Both hear the next change once.
    feed({changed("songs/c", 3, {id}), consistentPoint()});
    EXPECT_EQ(heard["first"].snapshots.size(), 2u);
    EXPECT_EQ(heard["second"].snapshots.size(), 2u);
    EXPECT_EQ(heard["second"].snapshots[1].first.size(), 3u);
}

TEST_F(QueryViewsTest, TheCacheAnswersADocumentAnotherTargetHoldsAndItsOwnAnswerOnlyWhenItDiffers)
{
    listen(songs, "query");
    const auto queryId = lastAdded();
    answer(queryId, {{"songs/a", 1}});

    // songs/a is held, songs/c is known to be absent: both answer from the cache.
    listen(songA, "a");
    const auto aId = lastAdded();
    listen(songC, "c");
    const auto cId = lastAdded();
    // Being answered from the cache does not save a request: each document listener still adds its
    // own target, three in all.
    EXPECT_EQ(views.targetsAdded(), 3u) << "each still gets its own target";
    ASSERT_EQ(heard["a"].snapshots.size(), 1u);
    EXPECT_EQ(heard["a"].snapshots[0], std::make_pair(Json{{"songs/a", 1}}, true));
    ASSERT_EQ(heard["c"].snapshots.size(), 1u);
    EXPECT_EQ(heard["c"].snapshots[0], std::make_pair(Json::object(), true));

    // songs/a's own answer says the same: no snapshot. songs/c was created meanwhile: one.
    answer(aId, {{"songs/a", 1}});
    // songs/a's own answer matches the cached one, so its listener hears nothing more. songs/c's
    // answer now holds a document where the cache had none, so a second snapshot is raised, not
    // flagged as cached.
    answer(cId, {{"songs/c", 5}});
    EXPECT_EQ(heard["a"].snapshots.size(), 1u);
    ASSERT_EQ(heard["c"].snapshots.size(), 2u);
    EXPECT_EQ(heard["c"].snapshots[1], std::make_pair(Json{{"songs/c", 5}}, false));

    // A collection is only ever answered by its own target.
    listen(TargetSpec::collection("songs"), "all");
    // The query held only listed ids, so no cached set stands for the whole collection, and the
    // listener waits for its own target.
    EXPECT_TRUE(heard["all"].snapshots.empty());
}

TEST_F(QueryViewsTest, NothingComesFromTheCacheThatTheServerHasNotConfirmed)
{
    listen(songs, "query");
    const auto id = lastAdded();
    answer(id, {{"songs/a", 1}, {"songs/b", 2}});

    // A deletion arrived after the last consistent point: songs/a is not answered.
    feed({deleted("songs/a", {id})});
    // The deletion is pending until the next consistent point, so what the cache holds for songs/a
    // is unconfirmed. Neither a new document listener nor a joiner of the now changing shared
    // target is answered.
    listen(songA, "during a change");
    EXPECT_TRUE(heard["during a change"].snapshots.empty());
    listen(TargetSpec::documentsById("songs", {"a", "b", "c"}), "joining a changing target");
    EXPECT_TRUE(heard["joining a changing target"].snapshots.empty());
    feed({consistentPoint()});
    // At the consistent point the waiting joiner gets the result with the deletion applied.
    EXPECT_EQ(heard["joining a changing target"].snapshots.back().first, (Json{{"songs/b", 2}}));

    // A new stream: nothing until it has answered.
    views.streamClosed(0);
    views.streamOpened(0);
    listen(TargetSpec::document("songs/b"), "after a break");
    listen(songs, "sharing after a break");
    EXPECT_TRUE(heard["after a break"].snapshots.empty());
    EXPECT_TRUE(heard["sharing after a break"].snapshots.empty());
    // The shared target keeps its id on the new stream. Its CURRENT and a consistent point confirm
    // the unchanged result, which goes to the sharing listener as a live answer.
    feed({targetChange(v1::TargetChange::CURRENT, {id}), consistentPoint()});
    ASSERT_EQ(heard["sharing after a break"].snapshots.size(), 1u) << "the same result, confirmed";
    EXPECT_EQ(heard["sharing after a break"].snapshots[0], std::make_pair(Json{{"songs/b", 2}}, false));

    // Another user: nothing until the new stream has answered.
    views.forgetAll();
    listen(TargetSpec::document("songs/b"), "another user");
    EXPECT_TRUE(heard["another user"].snapshots.empty());
}

TEST_F(QueryViewsTest, ARefusedTargetEndsItsListenersAndNeverFeedsTheCache)
{
    listen(songs, "query");
    const auto id = lastAdded();
    // The document reaches the target before the refusal. The rest of the test shows it never
    // comes out as a snapshot or through the cache.
    feed({targetChange(v1::TargetChange::ADD, {id}), changed("songs/a", 1, {id}), refused(id)});
    ASSERT_EQ(heard["query"].errors.size(), 1u);
    try {
        std::rethrow_exception(heard["query"].errors[0]);
    } catch (const DocumentDatabaseError& error) {
        EXPECT_EQ(error.code(), DocumentDatabaseError::permissionDenied);
        EXPECT_EQ(error.message(), "Missing or insufficient permissions.");
    }
    // The refusal removed the only target and ended its listener.
    EXPECT_FALSE(views.hasTargets());
    EXPECT_EQ(targetsChanged, 2) << "became non-empty, then empty";
    feed({consistentPoint()});
    EXPECT_TRUE(heard["query"].snapshots.empty());

    // The refused target fed nothing to the cache, so the new listener waits. Target ids are not
    // reused: the next add gets id + 1.
    listen(songA, "again");
    EXPECT_TRUE(heard["again"].snapshots.empty());
    EXPECT_EQ(lastAdded(), id + 1);
}

TEST_F(QueryViewsTest, ATargetLingersAfterItsLastListener)
{
    const auto first = listen(songs, "first");
    const auto id = lastAdded();
    answer(id, {{"songs/a", 1}});
    views.unlisten(first);
    // One millisecond short of the linger, no remove request has been sent.
    clock.advance(linger - std::chrono::milliseconds(1));
    EXPECT_EQ(removals(), 0u);

    // Rejoining within the linger: at once, and it keeps following the server.
    feed({changed("songs/a", 2, {id}), consistentPoint()});
    // Rejoining within the linger takes up the same target without a new request. It hears songs/a
    // at 2, the change that arrived while the target had no listener.
    const auto again = listen(songs, "again");
    EXPECT_EQ(sent.size(), 1u);
    ASSERT_EQ(heard["again"].snapshots.size(), 1u);
    EXPECT_EQ(heard["again"].snapshots[0], std::make_pair(Json{{"songs/a", 2}}, false));
    // Twice the linger passes with no removal, so the rejoin cancelled the pending removal.
    clock.advance(linger * 2);
    EXPECT_EQ(removals(), 0u) << "a listener came back";

    // After the linger the target goes and its result is kept: a listener afterwards gets
    // it from the cache as soon as the server took its target on again (added with the
    // token), and the server's answer follows where it differs.
    views.unlisten(again);
    // Exactly one linger after the last listener went, one remove request is sent.
    clock.advance(linger);
    EXPECT_EQ(removals(), 1u);
    EXPECT_FALSE(views.hasTargets());
    const auto late = listen(songs, "late");
    const auto lateId = lastAdded();
    EXPECT_NE(lateId, id);
    // The new target is added with the resume token the old one had at CURRENT.
    EXPECT_EQ(sent.back().add_target().resume_token(), "token");
    feed({targetChange(v1::TargetChange::ADD, {lateId})});
    EXPECT_TRUE(heard["late"].snapshots.empty()) << "a target the server refuses gets its ADD too";
    // An ADD alone does not show acceptance, since a refused target gets one too. A document
    // change for the target does. The kept result is then raised from the cache without songs/b,
    // which is still pending.
    feed({changed("songs/b", 4, {lateId})});
    ASSERT_EQ(heard["late"].snapshots.size(), 1u);
    EXPECT_EQ(heard["late"].snapshots[0], std::make_pair(Json{{"songs/a", 2}}, true));
    // At CURRENT and the consistent point the server's own answer, which differs by songs/b,
    // follows as a live snapshot.
    feed({targetChange(v1::TargetChange::CURRENT, {lateId}), consistentPoint()});
    ASSERT_EQ(heard["late"].snapshots.size(), 2u);
    EXPECT_EQ(heard["late"].snapshots[1], std::make_pair(Json{{"songs/a", 2}, {"songs/b", 4}}, false));

    // A server that confirms the kept result raises nothing more.
    views.unlisten(late);
    clock.advance(linger);
    // Here CURRENT comes straight after ADD with no documents. It confirms acceptance, and the
    // kept result stands as the only, cached, snapshot.
    listen(songs, "confirmed");
    feed({targetChange(v1::TargetChange::ADD, {lastAdded()}), targetChange(v1::TargetChange::CURRENT, {lastAdded()}),
          consistentPoint()});
    ASSERT_EQ(heard["confirmed"].snapshots.size(), 1u);
    EXPECT_EQ(heard["confirmed"].snapshots[0], std::make_pair(Json{{"songs/a", 2}, {"songs/b", 4}}, true));
    EXPECT_EQ(views.keptTargets(), 0u) << "taken up by the live target";
}

TEST_F(QueryViewsTest, AKeptResultLastsTheKeepTimeAndNeverOutlivesTheUser)
{
    const auto a = listen(songA, "a");
    answer(lastAdded(), {{"songs/a", 1}});
    const auto c = listen(songC, "c");
    answer(lastAdded(), {{"songs/c", 3}});
    views.unlisten(a);
    views.unlisten(c);
    clock.advance(linger);
    EXPECT_EQ(views.keptTargets(), 2u);

    // A default Keep supplies the keep time the test measures against.
    const QueryViews::Keep defaults;
    // The keep time counts from when the linger ended. One millisecond before it runs out, the
    // kept result still answers.
    clock.advance(defaults.time - std::chrono::milliseconds(1));
    listen(songA, "just before");
    // ADD and CURRENT, without a consistent point, are enough for a kept result to answer.
    feed({targetChange(v1::TargetChange::ADD, {lastAdded()}), targetChange(v1::TargetChange::CURRENT, {lastAdded()})});
    ASSERT_EQ(heard["just before"].snapshots.size(), 1u);
    EXPECT_EQ(heard["just before"].snapshots[0], std::make_pair(Json{{"songs/a", 1}}, true));

    // After the keep time: nothing stale, the listener waits for the server.
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(views.keptTargets(), 0u);
    EXPECT_EQ(views.keptBytes(), 0u);
    listen(songC, "after");
    EXPECT_TRUE(heard["after"].snapshots.empty());
    // An expired result leaves no resume token, so the target is added afresh.
    EXPECT_TRUE(sent.back().add_target().resume_token().empty());

    // Another user: nothing kept of the last one's targets is answered.
    const auto b = listen(TargetSpec::document("songs/b"), "b");
    answer(lastAdded(), {{"songs/b", 2}});
    views.unlisten(b);
    clock.advance(linger);
    EXPECT_EQ(views.keptTargets(), 1u);
    // forgetAll also drops kept results, and nothing is answered for the next user.
    views.forgetAll();
    EXPECT_EQ(views.keptTargets(), 0u);
    listen(TargetSpec::document("songs/b"), "another user");
    EXPECT_TRUE(heard["another user"].snapshots.empty());
}

TEST_F(QueryViewsTest, ANewUserIsNeverAnsweredFromWhatTheLastUsersTargetsHeld)
{
    // Only alice may read songs/a. She listens, goes (the result is kept) and comes back:
    // the target is made again from the kept result. In the same turn the user changes
    // to bob, who listens to the same document.
    enum class Server { refusesBob, answersBob, unreachable };
    const struct {
        const char* name;
        // The server took alice's target on again before the user changed.
        bool takenOnBeforeTheChange;
        Server server;
    } cases[] = {
        {"refused, after alice had the kept result", true, Server::refusesBob},
        {"refused, alice still waiting for it", false, Server::refusesBob},
        {"bob may read", true, Server::answersBob},
        {"the server is away", true, Server::unreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts clean: listeners of the previous case are ended, heard is emptied and
        // stream 0 opened again.
        views.failAll(std::make_exception_ptr(DocumentDatabaseError(DocumentDatabaseError::cancelled, "next")));
        heard.clear();
        views.streamOpened(0);

        const auto first = listen(songA, "alice");
        answer(lastAdded(), {{"songs/a", 1}});
        views.unlisten(first);
        clock.advance(linger);
        ASSERT_EQ(views.keptTargets(), 1u);
        // Re-listening adds alice's kept target again as id. The branches below keep feeding id,
        // so bob's listener joins that same target.
        listen(songA, "alice again");
        const auto id = lastAdded();
        if (c.takenOnBeforeTheChange) {
            // Taken on before the change: alice has heard her kept result from the cache.
            feed({targetChange(v1::TargetChange::ADD, {id}), targetChange(v1::TargetChange::CURRENT, {id})});
            ASSERT_EQ(heard["alice again"].snapshots.size(), 1u);
        }

        views.forgetAll();
        listen(songA, "bob");
        EXPECT_TRUE(heard["bob"].snapshots.empty()) << "alice's document from the cache";

        switch (c.server) {
        case Server::refusesBob:
            // Bob hears only the refusal. Alice's count stays as it was, so no snapshot was raised
            // for her in between.
            feed({targetChange(v1::TargetChange::ADD, {id}), refused(id)});
            EXPECT_TRUE(heard["bob"].snapshots.empty());
            EXPECT_EQ(heard["bob"].errors.size(), 1u);
            EXPECT_EQ(heard["alice again"].snapshots.size(), c.takenOnBeforeTheChange ? 1u : 0u);
            break;
        case Server::answersBob:
            // The new stream adds the target afresh; bob hears the server's answer, even
            // where it is what alice had.
            views.streamClosed(0);
            views.streamOpened(0);
            // The target is added on the new stream without a resume token.
            EXPECT_TRUE(sent.back().add_target().resume_token().empty());
            feed({targetChange(v1::TargetChange::ADD, {id}), targetChange(v1::TargetChange::CURRENT, {id})});
            // For bob there is no kept result to confirm, so ADD and CURRENT raise nothing. The
            // server's answer comes at the next consistent point, as a live snapshot.
            EXPECT_TRUE(heard["bob"].snapshots.empty());
            feed({changed("songs/a", 1, {id}), consistentPoint()});
            ASSERT_EQ(heard["bob"].snapshots.size(), 1u);
            EXPECT_EQ(heard["bob"].snapshots[0], std::make_pair(Json{{"songs/a", 1}}, false));
            break;
        case Server::unreachable:
            // With the stream down, even after posted events are delivered, neither bob nor a new
            // listener gets alice's result.
            views.streamClosed(0);
            listen(songA, "bob offline");
            FakeClock::deliverPostedEvents();
            EXPECT_TRUE(heard["bob"].snapshots.empty());
            EXPECT_TRUE(heard["bob offline"].snapshots.empty());
            break;
        }
    }
}

TEST_F(QueryViewsTest, AKeptResultAnswersOnlyOnceTheServerTookTheTargetOnAgain)
{
    // Listens to songs/a, answers it with v = 1, leaves, and lets the linger pass, so exactly one
    // kept result exists.
    const auto keepSongA = [&] {
        const auto listener = listen(songA, "before");
        answer(lastAdded(), {{"songs/a", 1}});
        views.unlisten(listener);
        clock.advance(linger);
        ASSERT_EQ(views.keptTargets(), 1u);
    };

    // The rules changed while the result was kept: the server refuses the target it is
    // added again with (its ADD, then the REMOVE with the cause), and the listener hears
    // the refusal alone.
    keepSongA();
    listen(songA, "refused");
    // An ADD alone raises nothing. The refusal that follows gives only the error and drops the
    // kept result.
    feed({targetChange(v1::TargetChange::ADD, {lastAdded()})});
    EXPECT_TRUE(heard["refused"].snapshots.empty());
    feed({refused(lastAdded())});
    EXPECT_TRUE(heard["refused"].snapshots.empty());
    ASSERT_EQ(heard["refused"].errors.size(), 1u);
    EXPECT_EQ(views.keptTargets(), 0u);
    listen(songA, "after the refusal");
    EXPECT_TRUE(heard["after the refusal"].snapshots.empty()) << "nothing of the refused target is kept";
    // This refusal ends the last listener, so nothing of this part carries into the next.
    feed({refused(lastAdded())});

    // A refusal after the server took the target on (the rules change a moment later):
    // the kept result, then the error.
    heard.clear();
    keepSongA();
    listen(songA, "taken on");
    const auto id = lastAdded();
    feed({targetChange(v1::TargetChange::ADD, {id})});
    EXPECT_TRUE(heard["taken on"].snapshots.empty());
    // CURRENT confirms the target. The listener waiting on it and a listener joining afterwards
    // both get the kept result from the cache.
    feed({targetChange(v1::TargetChange::CURRENT, {id}, "token")});
    listen(songA, "joining");
    for (const char* name : {"taken on", "joining"}) {
        ASSERT_EQ(heard[name].snapshots.size(), 1u) << name;
        EXPECT_EQ(heard[name].snapshots[0], std::make_pair(Json{{"songs/a", 1}}, true)) << name;
    }
    // The later refusal reaches both listeners as an error after their snapshot.
    feed({refused(id)});
    EXPECT_EQ(heard["taken on"].errors.size(), 1u);
    EXPECT_EQ(heard["joining"].errors.size(), 1u);

    // The server cannot be reached: the kept result answers at once while the stream is
    // down, and when the stream ends before the server answered.
    heard.clear();
    keepSongA();
    // While the stream is down the kept result answers a new listener at once.
    views.streamClosed(0);
    const auto offline = listen(songA, "offline");
    ASSERT_EQ(heard["offline"].snapshots.size(), 1u);
    EXPECT_EQ(heard["offline"].snapshots[0], std::make_pair(Json{{"songs/a", 1}}, true));
    // Reopening adds the target again under a new id. The server reports songs/a deleted, so the
    // second snapshot is empty and live.
    views.streamOpened(0);
    const auto resumed = lastAdded();
    feed({targetChange(v1::TargetChange::ADD, {resumed}), deleted("songs/a", {resumed}),
          targetChange(v1::TargetChange::CURRENT, {resumed}), consistentPoint()});
    ASSERT_EQ(heard["offline"].snapshots.size(), 2u);
    EXPECT_EQ(heard["offline"].snapshots[1], std::make_pair(Json::object(), false));
    views.unlisten(offline);
    clock.advance(linger);
    // The kept result is now the empty set. The stream is open, so the new listener waits for the
    // server.
    listen(songA, "cut off");
    EXPECT_TRUE(heard["cut off"].snapshots.empty());
    views.streamClosed(0);
    EXPECT_TRUE(heard["cut off"].snapshots.empty()) << "not while the stream's owner is still at work";
    // Only once the posted events are delivered does the kept empty result answer from the cache.
    FakeClock::deliverPostedEvents();
    ASSERT_EQ(heard["cut off"].snapshots.size(), 1u);
    EXPECT_EQ(heard["cut off"].snapshots[0], std::make_pair(Json::object(), true));
}

TEST_F(QueryViewsTest, ATargetOutOfStepWhenItGoesIsNotKept)
{
    const auto first = listen(songs, "first");
    const auto id = lastAdded();
    answer(id, {{"songs/a", 1}});
    feed({changed("songs/a", 2, {id})}); // no consistent point follows
    views.unlisten(first);
    clock.advance(linger);
    // The change left pending at linger's end makes the result unconfirmed, so nothing is kept.
    EXPECT_EQ(views.keptTargets(), 0u);
    listen(songs, "late");
    EXPECT_TRUE(heard["late"].snapshots.empty());
}

TEST_F(QueryViewsTest, ADocumentAnotherLiveTargetHoldsStaysWhenOneTargetLetsItGo)
{
    const auto wide = listen(songs, "wide");
    const auto wideId = lastAdded();
    listen(TargetSpec::documentsById("songs", {"a"}), "narrow");
    const auto narrowId = lastAdded();
    // Each message names both target ids, as one server message can serve several targets.
    feed({targetChange(v1::TargetChange::ADD, {wideId, narrowId}), changed("songs/a", 1, {wideId, narrowId}),
          targetChange(v1::TargetChange::CURRENT, {wideId, narrowId}), consistentPoint()});
    views.unlisten(wide);
    clock.advance(linger);
    // Only the wide target goes. The narrow one still holds a confirmed songs/a, so the cache
    // answers for it.
    EXPECT_EQ(removals(), 1u);

    listen(songA, "a");
    ASSERT_EQ(heard["a"].snapshots.size(), 1u);
    EXPECT_EQ(heard["a"].snapshots[0], std::make_pair(Json{{"songs/a", 1}}, true));
}

TEST_F(QueryViewsTest, AfterAResetAJoiningListenerSeesTheLastConsistentResultNeverAnEmptyOne)
{
    listen(songs, "first");
    const auto id = lastAdded();
    answer(id, {{"songs/a", 1}, {"songs/b", 2}});

    // RESET puts the shared target out of step until it is current again.
    feed({targetChange(v1::TargetChange::RESET, {id})});
    listen(songs, "joining");
    listen(songA, "document");
    feed({consistentPoint()}); // not current: nothing is raised
    EXPECT_TRUE(heard["joining"].snapshots.empty());
    EXPECT_TRUE(heard["document"].snapshots.empty());
    EXPECT_EQ(heard["first"].snapshots.size(), 1u);

    // The server sends the same documents again. The first listener hears nothing new, while the
    // joiner gets the confirmed result.
    feed({changed("songs/a", 1, {id}), changed("songs/b", 2, {id}), targetChange(v1::TargetChange::CURRENT, {id}),
          consistentPoint()});
    ASSERT_EQ(heard["joining"].snapshots.size(), 1u);
    EXPECT_EQ(heard["joining"].snapshots[0], std::make_pair(Json{{"songs/a", 1}, {"songs/b", 2}}, false));
    EXPECT_EQ(heard["first"].snapshots.size(), 1u) << "the same content: nothing new";
}

TEST_F(QueryViewsTest, AnExistenceFilterMismatchAddsOnlyThatTargetAgainFromScratch)
{
    listen(songs, "query");
    const auto id = lastAdded();
    listen(TargetSpec::document("other/x"), "other");
    const auto otherId = lastAdded();
    answer(id, {{"songs/a", 1}, {"songs/b", 2}});
    answer(otherId, {});
    sent.clear();

    v1::ListenResponse filter;
    filter.mutable_filter()->set_target_id(id);
    filter.mutable_filter()->set_count(1);
    // Count 1 against the two documents held is a mismatch.
    feed({filter});
    ASSERT_EQ(sent.size(), 2u);
    // Only this target is removed and added again, under a new id and without a token. The other
    // target's requests do not appear.
    EXPECT_EQ(sent[0].remove_target(), id);
    const auto readded = sent[1].add_target();
    EXPECT_NE(readded.target_id(), id);
    EXPECT_TRUE(readded.resume_token().empty());

    listen(songs, "joining");
    // While the target is rebuilt, a joiner is not answered.
    EXPECT_TRUE(heard["joining"].snapshots.empty());
    answer(readded.target_id(), {{"songs/a", 1}});
    // The fresh answer lacks songs/b, so both listeners now see it gone.
    EXPECT_EQ(heard["joining"].snapshots.back().first, (Json{{"songs/a", 1}}));
    EXPECT_EQ(heard["query"].snapshots.back().first, (Json{{"songs/a", 1}}));
    // The other target raised nothing beyond its first snapshot.
    EXPECT_EQ(heard["other"].snapshots.size(), 1u);
}

TEST_F(QueryViewsTest, FailingAllEndsEveryListenerOnceAndAListenerThatWentHearsNothing)
{
    const auto gone = listen(songs, "gone");
    listen(songA, "a");
    // The listener that unlistened before failAll must receive no error.
    views.unlisten(gone);
    views.failAll(std::make_exception_ptr(DocumentDatabaseError(DocumentDatabaseError::cancelled, "closed")));
    EXPECT_EQ(heard["a"].errors.size(), 1u);
    EXPECT_TRUE(heard["gone"].errors.empty());
    EXPECT_FALSE(views.hasTargets());
}

TEST(QueryViewsStreamsTest, TargetsSpreadOverTheStreamsAndTheLatestConsistentPointAnswers)
{
    FakeClock clock;
    std::map<int, std::vector<v1::ListenRequest>> sent;
    // Two streams; requests are recorded per stream index.
    QueryViews views(names, clock, linger, 2,
                     {[&](int stream, v1::ListenRequest r) { sent[stream].push_back(std::move(r)); }, [](int) {}});
    views.streamOpened(0);
    views.streamOpened(1);
    const QueryViews::ListenerCallbacks ignore{[](const DocumentSet&, bool) {}, [](std::exception_ptr) {}};
    views.listen(TargetSpec::documentsById("songs", {"a"}), ignore);
    views.listen(TargetSpec::documentsById("songs", {"a", "c"}), ignore);
    ASSERT_EQ(sent[0].size(), 1u);
    ASSERT_EQ(sent[1].size(), 1u) << "the second target went to the emptier stream";

    // Answers the first target added on a stream, with or without songs/a, and a consistent point
    // at read time at.
    const auto answer = [&](int stream, std::optional<std::int64_t> value, std::int64_t at) {
        const auto id = sent[stream][0].add_target().target_id();
        views.apply(stream, targetChange(v1::TargetChange::ADD, {id}));
        if (value)
            views.apply(stream, changed("songs/a", *value, {id}));
        views.apply(stream, targetChange(v1::TargetChange::CURRENT, {id}));
        auto point = consistentPoint();
        point.mutable_target_change()->mutable_read_time()->set_seconds(at);
        views.apply(stream, point);
    };
    // The second stream is further along: it has seen songs/a deleted.
    answer(0, 1, 10);
    answer(1, std::nullopt, 20);
    std::vector<std::pair<DocumentSet, bool>> heard;
    views.listen(TargetSpec::document("songs/a"),
                 {[&](const DocumentSet& documents, bool fromCache) { heard.emplace_back(documents, fromCache); },
                  [](std::exception_ptr) {}});
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0].first.empty()) << "the later consistent point (a deletion) answers";
    EXPECT_TRUE(heard[0].second);
}

TEST(QueryViewsKeptTest, TheOldestKeptResultsGoBeyondTheCountOrTheBytes)
{
    // Kept results live 60 seconds, at most 3 targets and 4096 bytes.
    const QueryViews::Keep bounds{std::chrono::seconds(60), 3, 4096};
    const struct {
        const char* name;
        // Documents released one after the other: id and the length of its text.
        std::vector<std::pair<std::string, std::size_t>> released;
        std::vector<std::string> kept;
    } cases[] = {
        {"within the bounds", {{"a", 0}, {"b", 0}}, {"a", "b"}},
        {"beyond the count", {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}}, {"b", "c", "d"}},
        {"beyond the bytes", {{"a", 1000}, {"b", 1000}, {"c", 1000}}, {"b", "c"}},
        {"one larger than the budget is not kept and evicts nothing", {{"a", 0}, {"b", 5000}}, {"a"}},
        {"the same target again replaces its result", {{"a", 0}, {"b", 0}, {"a", 0}, {"c", 0}, {"d", 0}},
         {"a", "c", "d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        std::vector<v1::ListenRequest> sent;
        QueryViews views(names, clock, linger, 1,
                         {[&](int, v1::ListenRequest r) { sent.push_back(std::move(r)); }, [](int) {}}, bounds);
        views.streamOpened(0);
        const QueryViews::ListenerCallbacks ignore{[](const DocumentSet&, bool) {}, [](std::exception_ptr) {}};
        // Each release listens, has the target answered and made current at a consistent point,
        // then unlistens and lets the linger pass, so the result becomes kept.
        for (const auto& [id, length] : c.released) {
            const auto listener = views.listen(TargetSpec::document("songs/" + id), ignore);
            const auto target = sent.back().add_target().target_id();
            v1::ListenResponse document;
            auto* change = document.mutable_document_change();
            change->mutable_document()->set_name(names.name("songs/" + id));
            (*change->mutable_document()->mutable_fields())["text"].set_string_value(std::string(length, 'x'));
            change->add_target_ids(target);
            for (const auto& response : {targetChange(v1::TargetChange::ADD, {target}), document,
                                         targetChange(v1::TargetChange::CURRENT, {target}, "token"), consistentPoint()})
                views.apply(0, response);
            views.unlisten(listener);
            clock.advance(linger);
            // The bounds must hold after every release, not only at the end.
            EXPECT_LE(views.keptBytes(), bounds.bytes);
            EXPECT_LE(views.keptTargets(), bounds.targets);
        }
        EXPECT_EQ(views.keptTargets(), c.kept.size());
        // Each kept document's text counts once, with a share for the state around it.
        std::map<std::string, std::size_t> lengths(c.released.begin(), c.released.end());
        std::size_t text = 0;
        for (const auto& id : c.kept)
            text += lengths[id];
        EXPECT_GE(views.keptBytes(), text);
        // Besides its text, each kept entry adds less than 1024 bytes.
        EXPECT_LT(views.keptBytes(), text + c.kept.size() * 1024);

        std::vector<std::string> answered;
        for (const auto& id : {"a", "b", "c", "d"}) {
            bool fromCache = false;
            views.listen(TargetSpec::document(std::string("songs/") + id),
                         {[&](const DocumentSet&, bool cached) { fromCache = cached; }, [](std::exception_ptr) {}});
            // CURRENT for the new target confirms acceptance. A kept result then answers from the
            // cache, so answered lists the kept ids in probe order.
            views.apply(0, targetChange(v1::TargetChange::CURRENT, {sent.back().add_target().target_id()}));
            if (fromCache)
                answered.emplace_back(id);
        }
        EXPECT_EQ(answered, c.kept);
    }
}

} // namespace
} // namespace velmora::firestore
