#pragma once

// The stored form of realtime-database data: a tree whose nodes index their children
// by key, so reading, writing and merging below a node with many children costs a
// lookup, not a scan, and whose nodes are never empty, so emptiness is known without
// looking below.
//
// A node is a leaf (a text, number or boolean) or a map of non-empty children; either
// may carry a priority (a number or a text). Json values come in through the
// normalising rules of normalizeNode (arrays become objects keyed "0", "1", …; empty
// children are dropped; a priority alone is no node) and go out in the database's
// child order, as normalizeNode writes them.
//
// Every operation is linear in the size of the values it takes or gives (plus the
// sorting of children by the database's order when a node is written out or hashed).
// The operations recurse once per level: callers bound the depth of what they hand in
// (validateNode for writes, kMaxMessageNesting for what arrives off the wire).

#include "support/json.h"
#include "wire/rtdb_hash.h"
#include "wire/result.h"

#include <memory>
#include <string>

namespace velmora::wire {

class DataTree {
public:
    DataTree();
    // The stored form of `value` (normalizeNode's rules).
    explicit DataTree(const Json& value);
    DataTree(const DataTree& other);
    DataTree(DataTree&& other) noexcept;
    DataTree& operator=(const DataTree& other);
    DataTree& operator=(DataTree&& other) noexcept;
    ~DataTree();

    bool empty() const;

    // The node at `path` as normalised Json (null when there is none, also below a leaf).
    Json get(const Path& path = {}) const;
    // The node at `path` as a tree of its own.
    DataTree subtree(const Path& path) const;
    // nodeHash of the node at `path`.
    std::string hash(const Path& path = {}) const;

    // Replaces the node at `path`, creating parents as needed (a leaf on the way becomes
    // a node with children; its priority stays). An empty value deletes the node, and
    // parents left empty by that are removed.
    void set(const Path& path, const Json& value);
    void set(const Path& path, DataTree value);

    // The merge of the protocol: `children` is an object whose keys are paths relative
    // to `path` ("a" or "a/b"); each is set in order. Fails, changing nothing, when
    // `children` is no object or a key is no valid path (or makes `path` too long).
    // The values are not checked against the write rules: validateNode them first
    // where the caller must refuse what a client may not write.
    Status<> merge(const Path& path, const Json& children);

    struct Node;

private:
    std::unique_ptr<Node> _root;
};

} // namespace velmora::wire
