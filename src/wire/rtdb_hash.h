#pragma once

// Realtime-database data tree: node hashes, child order, paths.
//
// Values are velmora::Json in the database's export format: leaves are texts, numbers
// and booleans; a node may carry a priority as ".priority" (a number or a text), and a
// leaf with a priority is written {".value": leaf, ".priority": p}. Arrays are objects
// with the keys "0", "1", …. An empty node (null, or an object none of whose children
// holds anything) is the same as no node at all.
//
//   nodeHash(value)          the hash the client sends with listens and transactions:
//                            "" for an empty node, otherwise standard padded base64 of
//                            SHA-1 over the UTF-8 pre-image (nodeHashPreimage).
//   keyLess(a, b)            the order of child keys: keys that read as 32-bit integers
//                            first, by number (equal numbers: shorter text first), then
//                            all others by UTF-16 code units.
//   parsePath("/a/b")        Path {"a", "b"}, or an error for a key the database forbids.
//   getPath / setPath / mergePath
//                            read and write a tree in place; writing null (or any empty
//                            node) deletes, and parents left empty are removed.
//
// Nothing here throws for bad wire input: paths and keys are checked by parsePath and
// validateNode. Run validateNode on every value that comes off the wire before storing
// or hashing it: it bounds the nesting depth, which the recursive functions here rely
// on. nodeHash throws TypeError only for values JSON cannot carry (binary).

#include "support/date_time.h"
#include "support/json.h"
#include "wire/result.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::wire {

// Limits the database puts on paths (the whole path, in UTF-8 bytes, joined by "/").
inline constexpr std::size_t kMaxPathDepth = 32;
inline constexpr std::size_t kMaxPathBytes = 768;

// The keys of a path from the root; the root itself is the empty path.
using Path = std::vector<std::string>;

// Whether `path` is `prefix` or lies below it (every path lies below the root).
inline bool isPrefix(const Path& prefix, const Path& path)
{
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// --- hashing and order ------------------------------------------------------------

std::string nodeHash(const Json& value);
std::string nodeHashPreimage(const Json& value);

// The child-key order of the database (a strict weak order; distinct keys never tie).
bool keyLess(std::string_view a, std::string_view b);
// The number a key stands for when it reads as a 32-bit integer (`-?0*\d{1,10}` within
// range), as the ordering sees it; none otherwise.
std::optional<std::int32_t> integerKey(std::string_view key);
// Compares two UTF-8 texts by their UTF-16 code units (as JavaScript's < does): <0, 0, >0.
int compareUtf16(std::string_view a, std::string_view b);

// The children of a node in the database's order: by priority (none first, then
// numbers ascending, then texts), ties by keyLess. Empty children and ".priority" are
// left out; a leaf has no children.
std::vector<std::pair<std::string, const Json*>> orderedChildren(const Json& node);

// --- nodes --------------------------------------------------------------------------

bool isEmptyNode(const Json& value);

// The node's priority (a number or a text), or null when it has none.
Json nodePriority(const Json& value);

// The stored form of a value: arrays become objects keyed "0", "1", …; empty children
// are dropped; an empty node becomes null; {".value": x} without a priority becomes x.
Json normalizeNode(const Json& value);

// Checks a value about to be written at `at`: every key valid (isValidKey, or
// ".priority", ".value", ".sv" where the format has them), priorities numbers or texts,
// no binary values, and the depth and length limits for the paths inside it.
Status<> validateNode(const Json& value, const Path& at = {});

// Replaces each server-value placeholder {".sv": "timestamp"} by `now` in milliseconds
// since the epoch. Other placeholders are left as they are.
Json resolveServerValues(const Json& value, DateTime now);

// --- paths --------------------------------------------------------------------------

// A key the database accepts: 1 to 768 bytes of valid UTF-8 without "/", ".", "#",
// "$", "[", "]" or control characters (U+0000 to U+001F, U+007F).
bool isValidKey(std::string_view key);

// Parses "/a/b", "a/b/" or "a//b" into {"a", "b"} ("" and "/" are the root). Fails for
// invalid keys, more than kMaxPathDepth keys or more than kMaxPathBytes bytes.
Result<Path> parsePath(std::string_view text);

// "a/b" (no leading slash, as the server's pushes write it); "" for the root.
std::string pathString(const Path& path);

// `path` followed by `tail`.
Path childPath(const Path& path, const Path& tail);

// The node at `path`, or null when there is none (also below a leaf).
Json getPath(const Json& root, const Path& path);

// Replaces the node at `path` by normalizeNode(value), creating parents as needed (a
// leaf on the way becomes an object). An empty value deletes the node; parents left
// empty by that are removed, and an empty root becomes null.
void setPath(Json& root, const Path& path, const Json& value);

// The merge of the protocol: `children` is an object whose keys are paths relative to
// `path` ("a" or "a/b"); each is set in order as setPath does (null deletes). Fails,
// changing nothing, when `children` is no object, a key is no valid path, or a value
// fails validateNode at its place.
Status<> mergePath(Json& root, const Path& path, const Json& children);

} // namespace velmora::wire
