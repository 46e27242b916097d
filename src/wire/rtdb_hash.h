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
//   getPath                  reads a value; stored data lives in a DataTree (rtdb_tree.h).
//
// Nothing here throws for bad wire input: paths and keys are checked by parsePath and
// validateNode. The node functions are linear in the size of the value and recurse once
// per level: a value a client writes is bounded by validateNode (kMaxPathDepth levels
// from the root), one that arrives off the wire by the nesting bound of parseMessage
// (rtdb_frames.h). nodeHash throws TypeError only for values JSON cannot carry (binary).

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

} // namespace velmora::wire
