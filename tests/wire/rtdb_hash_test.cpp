/*
 * Tests the realtime-database wire helpers: node hashing and its preimage text, key parsing and
 * ordering, path parsing, value validation, server-value resolution, and the DataTree that stores
 * normalised nodes. The hash tests compare against vectors in a shared protocol folder found by
 * sharedFile, and they are skipped rather than failed when that folder cannot be found. The
 * RtdbTree fixture gives each test a fresh presence/config tree. Tests read it with get and
 * getPath, write with set and merge, and check tree.hash against nodeHash of the value it holds,
 * so the tree and the free functions must agree on normalisation.
 */
#include "wire/rtdb_hash.h"
#include "wire/rtdb_frames.h"
#include "wire/rtdb_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

namespace velmora::wire {
namespace {

namespace fs = std::filesystem;

// The shared protocol folder: VELMORA_SHARED_DIR, else ../shared beside the repository
// (or beside a folder above it, for a worktree nested deeper).
std::optional<fs::path> sharedFile(const fs::path& relative)
{
    // Candidates are tried in order, so the environment variable, when set, wins over every
    // built-in location.
    std::vector<fs::path> candidates;
    if (const char* env = std::getenv("VELMORA_SHARED_DIR"))
        candidates.emplace_back(env);
    // VELMORA_DEFAULT_SHARED_DIR is a compile-time definition. lexically_normal folds away ".."
    // parts, so the parent_path climb below walks real folders instead of just stripping a "..".
    const fs::path fallback = fs::path(VELMORA_DEFAULT_SHARED_DIR).lexically_normal();
    candidates.push_back(fallback);
    // The climb starts at the folder above the one holding the fallback, which the fallback
    // already covers, and adds each ancestor's "shared" child. It stops at an empty path or at the
    // root, where parent_path no longer changes. Example: for /src/velmora/shared it adds only
    // /src/shared.
    for (fs::path dir = fallback.parent_path().parent_path(); !dir.empty() && dir != dir.parent_path();
         dir = dir.parent_path())
        candidates.push_back(dir / "shared");
    for (const auto& dir : candidates) {
        // The error_code overload makes a missing or unreadable candidate fall through to the next
        // one instead of throwing.
        std::error_code ec;
        if (fs::is_regular_file(dir / relative, ec))
            return dir / relative;
    }
    // The caller turns this into a skipped test.
    return std::nullopt;
}

// Each vector carries a value, its expected preimage text and its hash. Hashing the normalised
// stored form must give the same result, so normalisation may never change a hash.
TEST(RtdbHash, MatchesEveryVectorTheSdkSent)
{
    const auto file = sharedFile("protocols/rtdb-hash-vectors.json");
    if (!file)
        GTEST_SKIP() << "shared/protocols/rtdb-hash-vectors.json not found (set VELMORA_SHARED_DIR)";
    std::ifstream in(*file);
    // A malformed vector file throws here and fails the test rather than skipping it.
    const Json vectors = Json::parse(in);
    ASSERT_TRUE(vectors.is_array());
    // An empty array would let the loop below pass without checking anything.
    ASSERT_FALSE(vectors.empty());
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.at("value").dump());
        const Json& value = v.at("value");
        EXPECT_EQ(nodeHashPreimage(value), v.at("preimage").get<std::string>());
        EXPECT_EQ(nodeHash(value), v.at("hash").get<std::string>());
        // The stored form of a value hashes the same.
        EXPECT_EQ(nodeHash(normalizeNode(value)), v.at("hash").get<std::string>());
    }
}

TEST(RtdbHash, IgnoresInsertionOrderAndEmptyChildren)
{
    // Here a has a different insertion order, a null child and a child holding only null, while b
    // has an empty-object grandchild; all of these drop out before hashing.
    const Json a = Json::parse(R"({"b": 1, "a": {"x": true}, "gone": {"deep": null}, "n": null})");
    const Json b = Json::parse(R"({"a": {"x": true, "e": {}}, "b": 1})");
    EXPECT_EQ(nodeHash(a), nodeHash(b));
    // An object's preimage is ":" + key + ":" + child hash for each non-empty child in key order.
    // So a leaves only ":a:" followed by the hash of {"x": true}, then ":b:" followed by the hash
    // of 1.
    EXPECT_EQ(nodeHashPreimage(a), ":a:" + nodeHash(Json{{"x", true}}) + ":b:" + nodeHash(1));
}

TEST(RtdbHash, ArraysHashAsObjectsWithIndexKeys)
{
    // Arrays are hashed as objects whose keys are the index strings.
    EXPECT_EQ(nodeHash(Json::parse(R"(["a", "b", "c"])")),
              nodeHash(Json::parse(R"({"0": "a", "1": "b", "2": "c"})")));
    // The null at index 0 is dropped without renumbering, so "b" keeps key "1".
    EXPECT_EQ(nodeHash(Json::parse(R"([null, "b"])")), nodeHash(Json::parse(R"({"1": "b"})")));
}

TEST(RtdbHash, EmptyNodesHashToEmptyText)
{
    // Each of these normalises to nothing: null, empty containers, children that are only null or
    // empty, and priorities with no value beside them.
    for (const char* text : {"null", "{}", "[]", R"({"a": null})", R"({"a": {"b": {}}})",
                             R"({".priority": 3})", R"({".value": null, ".priority": 1})", "[[], {}]"}) {
        SCOPED_TRACE(text);
        const Json value = Json::parse(text);
        EXPECT_TRUE(isEmptyNode(value));
        EXPECT_EQ(nodeHash(value), "");
    }
    // An empty string, zero and false are real leaves, not empty nodes.
    for (const char* text : {R"("")", "0", "false", R"({"a": ""})", "[0]"})
        EXPECT_FALSE(isEmptyNode(Json::parse(text))) << text;
}

TEST(RtdbHash, NumbersUseTheDoubleBitsForIntegersAndFractions)
{
    // An integer and the equal double are the same leaf.
    EXPECT_EQ(nodeHashPreimage(Json(42)), nodeHashPreimage(Json(42.0)));
    // A number's leaf text is "number:" followed by 16 hex digits of its 64-bit double pattern,
    // whether it arrived as an integer or a double.
    EXPECT_EQ(nodeHashPreimage(Json(std::uint64_t(1) << 53)), "number:4340000000000000");
    // The sign bit is kept, so negative zero is a different leaf from zero.
    EXPECT_EQ(nodeHashPreimage(Json(-0.0)), "number:8000000000000000");
    // A value far below 1 checks that the full bit pattern is used rather than a rounded decimal
    // form.
    EXPECT_EQ(nodeHashPreimage(Json(1e-300)), "number:01a56e1fc2f8f359");
}

TEST(RtdbHash, ChildrenOrderByPriorityThenKey)
{
    // none < numbers (ascending) < texts (by UTF-16 units), ties by key order.
    const Json node = Json::parse(R"({
        "s2": {".value": 1, ".priority": "b"},
        "s1": {".value": 1, ".priority": "a"},
        "n10": {".value": 1, ".priority": 10},
        "n2": {".value": 1, ".priority": 2},
        "tie2": {".value": 1, ".priority": 2},
        "z": 1,
        "10": 1
    })");
    // orderedChildren yields key/child pairs in the order the database sorts them.
    std::vector<std::string> keys;
    for (const auto& [key, child] : orderedChildren(node))
        keys.push_back(key);
    // "10" and "z" have no priority, so they come first, with integer key "10" ahead of "z". n2
    // and tie2 share priority 2, and the tie goes to key order. n10 follows because 10 > 2, and
    // the text priorities "a" and "b" come last.
    EXPECT_EQ(keys, (std::vector<std::string>{"10", "z", "n2", "tie2", "n10", "s1", "s2"}));
}

// Only an optional '-' and ASCII digits are accepted, with at most ten significant digits and a
// value within int32 range.
TEST(RtdbKeys, IntegerKeys)
{
    struct Case {
        const char* key;
        std::optional<std::int32_t> value;
    };
    // "-0" maps to 0. "9999999999" has only ten digits but is out of range. Signs other than '-',
    // spaces and fractions are refused.
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"000", 0},
        {"01", 1},
        {"00000000001", 1},   // leading zeros do not count towards the ten digits
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"12345678901", std::nullopt}, // eleven digits
        {"9999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1a", std::nullopt},
        {"1.5", std::nullopt},
        {"１", std::nullopt}, // a full-width digit is no digit
    };
    for (const auto& c : cases)
        EXPECT_EQ(integerKey(c.key), c.value) << c.key;
}

// keyLess puts integer keys first, ordered by value and then by text length. All other keys,
// including out-of-range numbers, are ordered by UTF-16 code units.
TEST(RtdbKeys, Ordering)
{
    struct Case {
        const char* less;
        const char* greater;
    };
    // Example: "0" < "-0" because both are 0 and "0" is shorter. "-2147483649" < "2147483648"
    // because both are plain text and '-' sorts below '2'. "B" < "a" because uppercase units are
    // lower.
    const Case cases[] = {
        {"-1", "0"},
        {"9", "10"},        // numerically, not as text
        {"1", "01"},        // equal numbers: shorter first
        {"01", "001"},
        {"0", "-0"},
        {"2147483647", "-2147483649"}, // integers before all other keys
        {"10", "a"},
        {"-2147483649", "2147483648"}, // out of range: plain text order
        {"B", "a"},
        {"a", "aa"},
        {"z", "é"},
        {"\xF0\x9F\x8E\xB5", "\xEF\xBC\xA1"}, // U+1F3B5 before U+FF21: its first UTF-16 unit is a surrogate
        {"\xEE\x80\x80", "\xEF\xBC\xA1"},     // U+E000 before U+FF21
    };
    for (const auto& c : cases) {
        // Both directions are checked, so the order must be asymmetric as well as correct.
        EXPECT_TRUE(keyLess(c.less, c.greater)) << c.less << " < " << c.greater;
        EXPECT_FALSE(keyLess(c.greater, c.less)) << c.greater << " < " << c.less;
    }
    // A key is never less than itself, for either kind of key.
    EXPECT_FALSE(keyLess("a", "a"));
    EXPECT_FALSE(keyLess("7", "7"));
    // U+1F3B5 starts with a high surrogate, below U+E000, although its first UTF-8 byte is larger.
    // Comparing raw UTF-8 bytes would therefore give the opposite answer.
    EXPECT_LT(compareUtf16("\xF0\x9F\x8E\xB5", "\xEE\x80\x80"), 0); // surrogates below U+E000
}

// std::sort needs a strict weak order. After each sort, every adjacent pair must also be strictly
// less, which proves that no two distinct keys here, such as "0", "-0" and "00", compare as
// equivalent.
TEST(RtdbKeys, OrderIsAStrictWeakOrderOverMixedKeys)
{
    std::vector<std::string> keys = {"0",  "-0", "00", "1",  "01", "-1", "a",  "A",  "",
                                     "-",  "10", "9",  "é",  "Ａ", "🎵", "2147483648", "-2147483648",
                                     "00000000001", "z", "aa"};
    // The fixed seed makes all 20 shuffles repeat from run to run.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::shuffle(keys.begin(), keys.end(), rng);
        auto sorted = keys;
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return keyLess(a, b); });
        for (std::size_t i = 1; i < sorted.size(); ++i)
            EXPECT_TRUE(keyLess(sorted[i - 1], sorted[i])) << sorted[i - 1] << " / " << sorted[i];
    }
}

// parsePath splits on '/' and drops empty segments. It refuses . # $ [ ], control characters, NUL,
// DEL and invalid UTF-8, as well as a segment or whole path past 768 bytes.
TEST(RtdbPaths, Parse)
{
    struct Case {
        std::string text;
        std::optional<Path> path; // none: refused
    };
    const Case cases[] = {
        {"", Path{}},
        {"/", Path{}},
        {"/a/b", Path{"a", "b"}},
        {"a/b/", Path{"a", "b"}},
        {"//a///b", Path{"a", "b"}},
        {"presence/dev-1/şube", Path{"presence", "dev-1", "şube"}},
        {"/a.b", std::nullopt},
        {"/a#", std::nullopt},
        {"/$x", std::nullopt},
        {"/a[0]", std::nullopt},
        {"/a]", std::nullopt},
        {"/.info/connected", std::nullopt},
        {"/a\tb", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt},
        {"/a\x7F", std::nullopt},
        {"/\xC3(", std::nullopt}, // invalid UTF-8
        {"/" + std::string(768, 'k'), Path{std::string(768, 'k')}},
        {"/" + std::string(769, 'k'), std::nullopt},
        {"/" + std::string(400, 'k') + "/" + std::string(400, 'k'), std::nullopt}, // whole path > 768 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const auto result = parsePath(c.text);
        // The error text is printed only when there is an error, so a mismatch on an accepted path
        // does not touch error().
        ASSERT_EQ(result.ok(), c.path.has_value()) << (result ? "" : result.error().message);
        if (c.path)
            EXPECT_EQ(*result, *c.path);
        else
            EXPECT_FALSE(result.error().message.empty());
    }
    std::string deep;
    // kMaxPathDepth segments are accepted and one more is refused.
    for (std::size_t i = 0; i < kMaxPathDepth; ++i)
        deep += "/k";
    EXPECT_TRUE(parsePath(deep).ok());
    EXPECT_FALSE(parsePath(deep + "/k").ok());
    // pathString joins segments with no leading slash, and the empty path is "".
    EXPECT_EQ(pathString(Path{"a", "b"}), "a/b");
    EXPECT_EQ(pathString(Path{}), "");
}

class RtdbTree : public ::testing::Test {
protected:
    // p calls value(), so it is meant only for paths a test knows to be valid.
    static Path p(std::string_view text) { return parsePath(text).value(); }

    // gtest builds a new fixture for each TEST_F, so every test starts from this same tree.
    DataTree root{Json::parse(R"({"presence": {"dev1": {"connected": true, "since": 5}, "dev2": {"connected": false}},
                                 "config": "x"})")};
};

TEST_F(RtdbTree, GetReadsNodesAndGivesNullForMissingOnes)
{
    EXPECT_EQ(root.get(p("/presence/dev1/since")), 5);
    EXPECT_EQ(root.get(p("/presence/dev2")), Json::parse(R"({"connected": false})"));
    // Written out in the database's child order.
    EXPECT_EQ(root.get(), Json::parse(R"({"config": "x", "presence": {"dev1": {"connected": true, "since": 5},
                                                                       "dev2": {"connected": false}}})"));
    // A missing child reads as null rather than failing.
    EXPECT_TRUE(root.get(p("/presence/dev3")).is_null());
    // A path running below a leaf also reads as null.
    EXPECT_TRUE(root.get(p("/config/below/a/leaf")).is_null());
    // The array is stored as an object keyed "0" and "1". Keys match exactly, so "/l/1" finds "b"
    // and "/l/01" does not.
    EXPECT_EQ(DataTree(Json::parse(R"({"l": ["a", "b"]})")).get(p("/l/1")), "b");
    EXPECT_TRUE(DataTree(Json::parse(R"({"l": ["a", "b"]})")).get(p("/l/01")).is_null());
    // A node whose only child is empty is itself empty, so it reads as null and makes the whole
    // tree empty.
    EXPECT_TRUE(DataTree(Json::parse(R"({"e": {"x": {}}})")).get(p("/e")).is_null());
    EXPECT_TRUE(DataTree(Json::parse(R"({"e": {"x": {}}})")).empty());
    // getPath reads plain values the same way.
    EXPECT_EQ(getPath(Json::parse(R"({"l": ["a", "b"]})"), p("/l/1")), "b");
    EXPECT_TRUE(getPath(Json::parse(R"({"e": {"x": {}}})"), p("/e")).is_null());
}

TEST_F(RtdbTree, SetReplacesCreatesAndNormalises)
{
    root.set(p("/presence/dev1/since"), 7);
    EXPECT_EQ(root.get(p("/presence/dev1/since")), 7);

    root.set(p("/new/deep/leaf"), "v");
    EXPECT_EQ(root.get(p("/new")), Json::parse(R"({"deep": {"leaf": "v"}})"));

    // A leaf on the way becomes a node with children.
    root.set(p("/config/sub"), 1);
    EXPECT_EQ(root.get(p("/config")), Json::parse(R"({"sub": 1})"));

    // Stored values lose their nulls and empty children, and arrays become objects.
    root.set(p("/v"), Json::parse(R"({"a": null, "b": {"c": {}}, "d": [1, null, 3]})"));
    // Trace: "a" is null and dropped, "b" has only an empty child and is dropped, and "d" becomes
    // an object keyed by index with the null at 1 removed.
    EXPECT_EQ(root.get(p("/v")), Json::parse(R"({"d": {"0": 1, "2": 3}})"));

    // Writing into an element of a stored array.
    DataTree tree(Json::parse(R"({"l": ["a", "b"]})"));
    tree.set(p("/l/1"), "B");
    // Once written into, the array comes back in its stored object form.
    EXPECT_EQ(tree.get(), Json::parse(R"({"l": {"0": "a", "1": "B"}})"));

    DataTree empty;
    empty.set(p("/a/b"), 1);
    EXPECT_EQ(empty.get(), Json::parse(R"({"a": {"b": 1}})"));

    // A subtree goes in whole.
    DataTree other;
    // subtree returns the stored form of /new, which set accepts as a whole value.
    other.set(p("/x"), root.subtree(p("/new")));
    EXPECT_EQ(other.get(p("/x/deep/leaf")), "v");
}

TEST_F(RtdbTree, DeletingPrunesEmptyParents)
{
    // Deleting dev2's only child leaves dev2 empty, so dev2 itself is pruned.
    root.set(p("/presence/dev2/connected"), nullptr);
    EXPECT_TRUE(root.get(p("/presence/dev2")).is_null());
    EXPECT_FALSE(root.get(p("/presence")).contains("dev2"));
    EXPECT_TRUE(root.get(p("/presence")).contains("dev1"));

    root.set(p("/presence/dev1"), Json::object()); // an empty node deletes too
    EXPECT_FALSE(root.get().contains("presence"));

    root.set(p("/missing/child"), nullptr); // deleting nothing creates nothing
    EXPECT_EQ(root.get(), Json::parse(R"({"config": "x"})"));

    // Removing the last root child makes the whole tree null and empty().
    root.set(p("/config"), nullptr);
    EXPECT_TRUE(root.get().is_null());
    EXPECT_TRUE(root.empty());

    // A leaf has no children, so deleting below it leaves it unchanged.
    DataTree leaf(Json("text"));
    leaf.set(p("/a"), nullptr); // nothing below a leaf to delete
    EXPECT_EQ(leaf.get(), "text");
}

TEST_F(RtdbTree, PrioritiesSurviveWritesBelowThem)
{
    DataTree tree(Json::parse(R"({"n": {".value": 3, ".priority": 1}})"));
    // Writing a child replaces the ".value" 3 but keeps the ".priority".
    tree.set(p("/n/child"), "c");
    EXPECT_EQ(tree.get(), Json::parse(R"({"n": {"child": "c", ".priority": 1}})"));
    EXPECT_EQ(tree.hash(p("/n")), nodeHash(Json::parse(R"({"child": "c", ".priority": 1})")));
    // With the child gone only the priority remains, which counts as empty, so n and then the root
    // vanish.
    tree.set(p("/n/child"), nullptr);
    EXPECT_TRUE(tree.get().is_null()); // a priority alone is no node
}

TEST_F(RtdbTree, HashesAsTheValueItHolds)
{
    const Json value = Json::parse(R"({"b": {".value": 1, ".priority": 2}, "a": [true, "x"], "10": 1.5})");
    DataTree tree;
    tree.set(p("/v"), value);
    // The stored hash matches nodeHash of the input, even with a priority node, an array and an
    // integer-like key.
    EXPECT_EQ(tree.hash(p("/v")), nodeHash(value));
    EXPECT_EQ(tree.hash(p("/v/a")), nodeHash(value["a"]));
    EXPECT_EQ(tree.hash(p("/none")), "");
}

TEST_F(RtdbTree, MergeSetsEachChildInOrder)
{
    // Merge keys are paths relative to the target, so "dev1/connected" reaches a grandchild. null
    // deletes a child, and children not named, such as dev1's "since", stay as they were.
    const auto status = root.merge(p("/presence"),
                                   Json::parse(R"({"dev1/connected": false, "dev2": null, "dev3": {"connected": true}})"));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(root.get(p("/presence")),
              Json::parse(R"({"dev1": {"connected": false, "since": 5}, "dev3": {"connected": true}})"));
}

TEST_F(RtdbTree, RefusedMergeChangesNothing)
{
    const Json before = root.get();
    // The refused inputs are a forbidden character in one key, an empty key, a "/" key, an array,
    // and a plain number. Because the tree must stay unchanged even when a valid key comes first,
    // merge must check every key before writing any.
    for (const char* children : {R"({"ok": 1, "bad.key": 2})", R"({"ok": 1, "": 2})", R"({"ok": 1, "/": 2})",
                                 R"(["not", "an", "object"])", "3"}) {
        SCOPED_TRACE(children);
        const auto status = root.merge(p("/presence"), Json::parse(children));
        EXPECT_FALSE(status.ok());
        EXPECT_EQ(root.get(), before);
    }
}

// Sizes at which the old tree code took seconds (quadratic in children and in depth):
// the operations must be linear, so these finish at once. Depth stays within what the
// recursive code is allowed (kMaxMessageNesting).
TEST_F(RtdbTree, WideAndDeepNodesAreHandledWhole)
{
    Json wide = Json::object();
    // The children are c0 to c49999, holding 0 to 49999 in insertion order.
    for (int i = 0; i < 50'000; ++i)
        wide.get_ref<Json::object_t&>().emplace_back("c" + std::to_string(i), i);
    DataTree tree;
    tree.set(p("/w"), wide);
    Json merge = Json::object();
    // The merge deletes every even-numbered child, which leaves the 25000 odd ones.
    for (int i = 0; i < 50'000; i += 2)
        merge.get_ref<Json::object_t&>().emplace_back("c" + std::to_string(i), nullptr);
    ASSERT_TRUE(tree.merge(p("/w"), merge).ok());
    EXPECT_EQ(tree.get(p("/w")).size(), 25'000u);
    EXPECT_EQ(tree.get(p("/w/c1")), 1);
    EXPECT_EQ(tree.hash(p("/w")), nodeHash(tree.get(p("/w"))));

    Json deep = "leaf";
    // This builds kMaxMessageNesting levels of "k" above "leaf". The value is already normal, so
    // normalizeNode must return it unchanged.
    for (int i = 0; i < kMaxMessageNesting; ++i)
        deep = Json{{"k", std::move(deep)}};
    tree.set(p("/d"), deep);
    EXPECT_FALSE(tree.hash(p("/d")).empty());
    EXPECT_EQ(tree.get(p("/d")), deep);
    EXPECT_EQ(normalizeNode(deep), deep);
}

// validateNode accepts ".priority" only as a number or string next to children. ".value" must hold
// a leaf with nothing but ".priority" beside it, and ".sv" must be "timestamp". Keys, binary
// values and depth are checked too.
TEST(RtdbValues, Validation)
{
    struct Case {
        const char* value;
        bool valid;
    };
    const Case cases[] = {
        {R"({"a": {"b": [1, "x", true, null]}})", true},
        {R"({"since": {".sv": "timestamp"}})", true},
        {R"({".value": "v", ".priority": 5})", true},
        {R"({".priority": "p", "x": 1})", true},
        {R"({"a.b": 1})", false},
        {R"({"a": {"$x": 1}})", false},
        {R"({"a": {"": 1}})", false},
        {R"({".priority": true, "x": 1})", false},
        {R"({".value": {"x": 1}})", false},
        {R"({".value": 1, "x": 1})", false},
        {R"({".sv": "nonsense"})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validateNode(Json::parse(c.value)).ok(), c.valid) << c.value;

    Json deep = 1;
    // The loop runs kMaxPathDepth + 1 times, so deep["k"] sits exactly kMaxPathDepth keys deep.
    // The optional Path argument counts toward depth, so writing it under "extra" is one key too
    // deep again.
    for (std::size_t i = 0; i <= kMaxPathDepth; ++i) // a leaf one key too deep
        deep = Json{{"k", deep}};
    EXPECT_FALSE(validateNode(deep).ok());
    EXPECT_TRUE(validateNode(deep["k"]).ok());
    EXPECT_FALSE(validateNode(deep["k"], Path{"extra"}).ok());
    EXPECT_FALSE(validateNode(Json::binary({1, 2})).ok());
}

TEST(RtdbValues, ServerTimestampsAreResolved)
{
    const DateTime now = DateTime::fromMillisecondsSinceEpoch(1797400000123, true);
    const Json value = Json::parse(R"({"a": {".sv": "timestamp"}, "b": [{".sv": "timestamp"}], "c": {".sv": "other"}})");
    // Every timestamp placeholder, even inside an array, becomes the millisecond count. An unknown
    // ".sv" is left as it stands, since resolving does not validate.
    EXPECT_EQ(resolveServerValues(value, now),
              Json::parse(R"({"a": 1797400000123, "b": [1797400000123], "c": {".sv": "other"}})"));
    // A placeholder at the top becomes a bare number.
    EXPECT_EQ(resolveServerValues(Json::parse(R"({".sv": "timestamp"})"), now), 1797400000123);
}

} // namespace
} // namespace velmora::wire
