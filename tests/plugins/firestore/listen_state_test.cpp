// The Listen state machine fed with hand-built server messages, well-formed and not.

#include "plugins/firestore/listen_state.h"

#include "platform/document_database.h"

#include <gtest/gtest.h>

namespace velmora::firestore {
namespace {

namespace v1 = google::firestore::v1;
using Type = v1::TargetChange::TargetChangeType;

constexpr std::int32_t ours = 1;
const ResourceNames names("demo-velmora", "(default)");

v1::ListenResponse targetChange(int type, std::vector<std::int32_t> ids = {ours}, std::string token = {})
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

// The global NO_CHANGE with a read time that marks a consistent point of the stream.
v1::ListenResponse consistentPoint(std::string token = {})
{
    auto response = targetChange(v1::TargetChange::NO_CHANGE, {}, std::move(token));
    response.mutable_target_change()->mutable_read_time()->set_seconds(1);
    return response;
}

v1::ListenResponse changed(const std::string& path, std::int64_t value, std::vector<std::int32_t> ids = {ours})
{
    v1::ListenResponse response;
    auto* change = response.mutable_document_change();
    change->mutable_document()->set_name(names.name(path));
    (*change->mutable_document()->mutable_fields())["v"].set_integer_value(value);
    for (auto id : ids)
        change->add_target_ids(id);
    return response;
}

// A change whose document carries the server's update time (seconds).
v1::ListenResponse changedAt(const std::string& path, std::int64_t value, std::int64_t updated)
{
    auto response = changed(path, value);
    response.mutable_document_change()->mutable_document()->mutable_update_time()->set_seconds(updated);
    return response;
}

v1::ListenResponse deleted(const std::string& path)
{
    v1::ListenResponse response;
    response.mutable_document_delete()->set_document(names.name(path));
    response.mutable_document_delete()->add_removed_target_ids(ours);
    return response;
}

v1::ListenResponse existenceFilter(std::int32_t count)
{
    v1::ListenResponse response;
    response.mutable_filter()->set_target_id(ours);
    response.mutable_filter()->set_count(count);
    return response;
}

class ListenStateTest : public ::testing::Test {
protected:
    // Applies the messages in order and returns the snapshots raised, as {path: v}.
    std::vector<Json> feed(std::initializer_list<v1::ListenResponse> responses)
    {
        std::vector<Json> snapshots;
        for (const auto& response : responses) {
            auto outcome = state.apply(response);
            lastOutcome = outcome;
            if (outcome.snapshot) {
                Json view = Json::object();
                for (const auto& [path, document] : *outcome.snapshot)
                    view[path] = document.data["v"];
                snapshots.push_back(view);
            }
        }
        return snapshots;
    }

    // The usual opening: the target is added, its documents arrive, it becomes current.
    void open(std::initializer_list<std::pair<std::string, std::int64_t>> documents)
    {
        feed({targetChange(v1::TargetChange::ADD)});
        for (const auto& [path, value] : documents)
            feed({changed(path, value)});
        ASSERT_EQ(feed({targetChange(v1::TargetChange::CURRENT, {ours}, "t1"), consistentPoint()}).size(), 1u);
    }

    ListenState state{ours, names};
    ListenState::Outcome lastOutcome;
};

TEST_F(ListenStateTest, FirstConsistentPointRaisesEvenAnEmptySnapshot)
{
    EXPECT_TRUE(feed({targetChange(v1::TargetChange::ADD), consistentPoint()}).empty()) << "not current yet";
    const auto snapshots = feed({targetChange(v1::TargetChange::CURRENT, {ours}, "token"), consistentPoint()});
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_TRUE(snapshots[0].empty());
    EXPECT_EQ(state.resumeToken(), "token");
}

TEST_F(ListenStateTest, ChangesWaitForTheNextConsistentPoint)
{
    open({{"songs/a", 1}});
    EXPECT_TRUE(feed({changed("songs/a", 2), changed("songs/b", 7), deleted("songs/a")}).empty());
    const auto snapshots = feed({consistentPoint()});
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0], (Json{{"songs/b", 7}}));
}

TEST_F(ListenStateTest, NoSnapshotWithoutAChangeOfContent)
{
    open({{"songs/a", 1}});
    // The same content again (a rewrite, or a resumed stream repeating it), and a
    // consistent point with nothing at all.
    EXPECT_TRUE(feed({changed("songs/a", 1), consistentPoint(), consistentPoint("t2")}).empty());
    EXPECT_EQ(state.resumeToken(), "t2");
}

TEST_F(ListenStateTest, ResetIsNeverSeenHalfApplied)
{
    open({{"songs/a", 1}, {"songs/b", 2}});
    // RESET, then the result again: a consistent point before CURRENT raises nothing.
    EXPECT_TRUE(feed({targetChange(v1::TargetChange::RESET), changed("songs/a", 1), consistentPoint()}).empty());
    EXPECT_TRUE(state.resumeToken().empty());
    const auto snapshots =
        feed({changed("songs/b", 3), targetChange(v1::TargetChange::CURRENT, {ours}, "t2"), consistentPoint()});
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0], (Json{{"songs/a", 1}, {"songs/b", 3}}));
}

TEST_F(ListenStateTest, ResetToTheSameResultRaisesNothing)
{
    open({{"songs/a", 1}});
    EXPECT_TRUE(feed({targetChange(v1::TargetChange::RESET), changed("songs/a", 1),
                      targetChange(v1::TargetChange::CURRENT), consistentPoint()})
                    .empty());
}

TEST_F(ListenStateTest, AnOlderVersionSentAfterANewerOneNeverReplacesIt)
{
    open({});
    // The emulator at times re-sends a stale version after a RESET.
    EXPECT_TRUE(feed({changedAt("state/one", 2, 200), targetChange(v1::TargetChange::RESET),
                      changedAt("state/one", 1, 100), targetChange(v1::TargetChange::CURRENT)})
                    .empty());
    auto snapshots = feed({consistentPoint()});
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0], (Json{{"state/one", 2}}));

    // Newer versions still win, also over a deletion they come after.
    snapshots = feed({changedAt("state/one", 3, 300), consistentPoint()});
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0], (Json{{"state/one", 3}}));

    // Also once the newer version was committed, and after a RESET left it out.
    EXPECT_TRUE(feed({targetChange(v1::TargetChange::RESET), changedAt("state/one", 1, 100),
                      targetChange(v1::TargetChange::CURRENT), consistentPoint()})
                    .empty());
    snapshots = feed({targetChange(v1::TargetChange::RESET), targetChange(v1::TargetChange::CURRENT), consistentPoint()});
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0], Json::object());
    snapshots = feed({changedAt("state/one", 2, 200), consistentPoint()});
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0], (Json{{"state/one", 3}}));
}

TEST_F(ListenStateTest, RemovedTargetEndsWithTheServersStatus)
{
    open({});
    auto removal = targetChange(v1::TargetChange::REMOVE);
    removal.mutable_target_change()->mutable_cause()->set_code(7);
    removal.mutable_target_change()->mutable_cause()->set_message("Missing or insufficient permissions.");
    feed({removal});
    ASSERT_TRUE(lastOutcome.error);
    try {
        std::rethrow_exception(lastOutcome.error);
    } catch (const DocumentDatabaseError& error) {
        EXPECT_EQ(error.code(), 7);
        EXPECT_EQ(error.message(), "Missing or insufficient permissions.");
    }

    // Without a cause the error is still an error.
    ListenState other(ours, names);
    auto outcome = other.apply(targetChange(v1::TargetChange::REMOVE));
    EXPECT_TRUE(outcome.error);
    // A removal of another target is not ours.
    EXPECT_FALSE(other.apply(targetChange(v1::TargetChange::REMOVE, {2})).error);
}

TEST_F(ListenStateTest, ExistenceFilterMismatchRestartsWithoutResumeToken)
{
    open({{"songs/a", 1}, {"songs/b", 2}});
    feed({existenceFilter(2)});
    EXPECT_FALSE(lastOutcome.restartWithoutResume);
    feed({existenceFilter(1)});
    EXPECT_TRUE(lastOutcome.restartWithoutResume);
    EXPECT_TRUE(state.resumeToken().empty());
    // The fresh stream sends what is left; the snapshot shows the removal.
    const auto snapshots =
        feed({targetChange(v1::TargetChange::ADD), changed("songs/b", 2), targetChange(v1::TargetChange::CURRENT),
              consistentPoint()});
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0], (Json{{"songs/b", 2}}));
}

TEST_F(ListenStateTest, ARestartedStreamResumesWithoutAnEmptySnapshot)
{
    open({{"songs/a", 1}});
    state.streamRestarted();
    // The resumed stream: not current until it says so, and nothing changed.
    EXPECT_TRUE(feed({consistentPoint(), targetChange(v1::TargetChange::ADD),
                      targetChange(v1::TargetChange::CURRENT, {ours}, "t9"), consistentPoint()})
                    .empty());
    EXPECT_EQ(state.resumeToken(), "t9");
    EXPECT_EQ(state.committed().size(), 1u);
}

TEST_F(ListenStateTest, MalformedAndUnexpectedMessagesAreHarmless)
{
    open({{"songs/a", 1}});
    v1::ListenResponse noDocument;
    noDocument.mutable_document_change()->add_target_ids(ours);
    v1::ListenResponse foreignName = changed("songs/x", 5);
    foreignName.mutable_document_change()->mutable_document()->set_name("projects/other/databases/d/documents/x/y");
    v1::ListenResponse nameless;
    nameless.mutable_document_delete()->add_removed_target_ids(ours);
    v1::ListenResponse valueless = changed("songs/a", 0);
    (*valueless.mutable_document_change()->mutable_document()->mutable_fields())["v"].Clear();

    const auto snapshots = feed({
        v1::ListenResponse(),            // no response type at all
        targetChange(99),                // a target change type this client does not know
        targetChange(-5, {}),            // and a negative one
        noDocument,                      // a document change without its document
        foreignName,                     // a document of another database
        nameless,                        // a delete without a name
        changed("songs/z", 4, {2}),      // a document of another target
        existenceFilter(-3),             // a nonsensical count (handled as zero: restart)
    });
    EXPECT_TRUE(snapshots.empty());
    EXPECT_TRUE(lastOutcome.restartWithoutResume);

    const auto after = feed({valueless, targetChange(v1::TargetChange::CURRENT), consistentPoint()});
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0]["songs/a"].is_null()) << "a value without a kind reads as null";
}

} // namespace
} // namespace velmora::firestore
