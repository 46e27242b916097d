// Ids and paths are refused when a reference is made, before any stream or call exists.

#include "platform/document_database.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Each refused id must fail in three places with DocumentDatabaseError: the direct check, as a
// document id under a collection, and as a collection id under a document.
TEST(DocumentPathTest, RefusedIdsThrowAtOnce)
{
    for (const std::string id : {"", "a/b", ".", "..", "__x__", "____", "/lead"}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(document_path::checkId(id), DocumentDatabaseError);
        EXPECT_THROW(CollectionReference::fromPath("users").doc(id), DocumentDatabaseError);
        EXPECT_THROW(DocumentReference::fromPath("users/u1").collection(id), DocumentDatabaseError);
    }
    // These accepted ids sit just beside the refused ones. Dots are refused only as exactly "." or
    // "..". "___" passes while "____" and "__x__" fail, so an id is refused only when a leading
    // and a trailing double underscore can both be found in it without sharing characters.
    for (const std::string id : {"a", "...", ".x", "__x", "x__", "___", "song.mp3", "Şube 1"}) {
        SCOPED_TRACE(id);
        EXPECT_NO_THROW(document_path::checkId(id));
    }
    // The error's code and its name are both checked, not only its type; FAIL() is reached only if
    // checkId returns.
    try {
        document_path::checkId("");
        FAIL();
    } catch (const DocumentDatabaseError& error) {
        EXPECT_EQ(error.code(), DocumentDatabaseError::invalidArgument);
        EXPECT_EQ(error.codeName(), "invalid-argument");
    }
}

TEST(DocumentPathTest, MalformedPathsThrow)
{
    // Both factories refuse each shape: an empty path, a leading or trailing slash, an empty
    // segment, and a refused id used as a segment.
    for (const std::string path : {"", "/users/u1", "users/u1/", "users//u1", "users/__u__"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(DocumentReference::fromPath(path), DocumentDatabaseError);
        EXPECT_THROW(CollectionReference::fromPath(path), DocumentDatabaseError);
    }
    // A well-formed path must also fit its kind. By these cases a single segment is no document
    // and two segments are no collection; the four-segment path below is a document.
    EXPECT_THROW(DocumentReference::fromPath("users"), DocumentDatabaseError);
    EXPECT_THROW(CollectionReference::fromPath("users/u1"), DocumentDatabaseError);
}

TEST(DocumentPathTest, ReferencesKnowTheirParents)
{
    // The chain alternates doc() and collection() from a top-level collection, and path() joins
    // every segment with slashes.
    const auto branch = CollectionReference::fromPath("users").doc("u1").collection("branches").doc("b1");
    EXPECT_EQ(branch.path(), "users/u1/branches/b1");
    EXPECT_EQ(branch.id(), "b1");
    // A document's parent() is its collection, returned directly. A collection's parent() is
    // tested for truth and dereferenced with ->, so it is optional and empty for a top-level
    // collection.
    EXPECT_EQ(branch.parent().id(), "branches");
    ASSERT_TRUE(branch.parent().parent());
    EXPECT_EQ(branch.parent().parent()->id(), "u1");
    EXPECT_FALSE(CollectionReference::fromPath("songs").parent());
}

TEST(DocumentPathTest, IdListsHoldOneToThirtyAcceptedIds)
{
    // Thirty copies of one id pass, so duplicates count toward the limit and are not refused. A
    // 31st entry fails, and so do an empty list and a list with one refused id among accepted
    // ones.
    std::vector<std::string> ids(30, "x");
    EXPECT_NO_THROW(checkIdList(ids));
    ids.push_back("y");
    EXPECT_THROW(checkIdList(ids), DocumentDatabaseError);
    EXPECT_THROW(checkIdList({}), DocumentDatabaseError);
    EXPECT_THROW(checkIdList({"ok", ""}), DocumentDatabaseError);
}

} // namespace
} // namespace velmora
