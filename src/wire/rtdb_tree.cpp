/*
 * Stores realtime-database data as nodes holding either a leaf or a key-indexed map of children,
 * plus an optional priority, and converts Json to and from that form and to its hash. build
 * normalises Json into a Node, toJson writes a Node back in the database's child order, and
 * appendPreimage with hashOf produces the hash text child by child. Both output paths reorder
 * children through sortedChildren, which works out an OrderKey for each child once and sorts by
 * orderLess. DataTree owns the root through a pointer; set, erase and merge keep stored nodes
 * non-empty, so an empty root means no data at all. The free Json functions run through build and
 * the same ordering.
 */
#include "wire/rtdb_tree.h"

#include "support/errors.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::wire {

// The children map is sorted by plain byte order, which is not the database's order; anything
// written out or hashed is reordered by sortedChildren first.
struct DataTree::Node {
    Json leaf;     // a text, number or boolean; null for a node with children
    Json priority; // null, a number or a text
    std::map<std::string, Node> children; // never holds an empty node

    // The priority is ignored here: a priority alone does not make a node.
    bool empty() const { return leaf.is_null() && children.empty(); }
};

namespace {

using Node = DataTree::Node;

constexpr std::string_view kPriorityKey = ".priority";
constexpr std::string_view kValueKey = ".value";

std::string doubleHex(double d)
{
    char buffer[17];
    // Prints the IEEE-754 bit pattern as 16 lowercase hex digits, e.g. 1.0 gives
    // "3ff0000000000000"; the buffer holds 16 digits plus the terminator.
    std::snprintf(buffer, sizeof buffer, "%016llx",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
    return std::string(buffer, 16);
}

// The hash text of a leaf (or of a priority).
std::string leafText(const Json& leaf)
{
    switch (leaf.type()) {
    case Json::value_t::string:
        return "string:" + leaf.get_ref<const std::string&>();
    case Json::value_t::boolean:
        return leaf.get<bool>() ? "boolean:true" : "boolean:false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        // Integers are converted to double first, so 1 and 1.0 hash alike.
        return "number:" + doubleHex(leaf.get<double>());
    default:
        throw TypeError("a realtime-database node cannot hold a value of kind " +
                        json::kindName(leaf));
    }
}

// What the database orders children by, worked out once per child: the priority (none,
// then numbers, then texts), then the key (32-bit integer keys first).
struct OrderKey {
    int rank = 0; // 0 no priority, 1 a number, 2 a text
    double number = 0;
    // text and key point into the child's priority and key, so an OrderKey is valid only while
    // those strings stay in place.
    const std::string* text = nullptr;
    std::optional<std::int32_t> integer;
    const std::string* key = nullptr;
};

OrderKey orderKey(const std::string& key, const Json& priority)
{
    OrderKey k;
    k.key = &key;
    k.integer = integerKey(key);
    if (priority.is_number()) {
        k.rank = 1;
        k.number = priority.get<double>();
    } else if (priority.is_string()) {
        k.rank = 2;
        k.text = &priority.get_ref<const std::string&>();
    }
    return k;
}

bool orderLess(const OrderKey& a, const OrderKey& b)
{
    if (a.rank != b.rank)
        return a.rank < b.rank;
    // Equal numbers, or equal texts at rank 2, fall through to the key comparison.
    if (a.rank == 1 && a.number != b.number)
        return a.number < b.number;
    if (a.rank == 2) {
        if (const int c = compareUtf16(*a.text, *b.text); c != 0)
            return c < 0;
    }
    // keyLess, with the integer reading of each key done once.
    if (a.integer && b.integer) {
        if (*a.integer != *b.integer)
            return *a.integer < *b.integer;
        // Same number, e.g. "1" and "01": the shorter key sorts first; same number and length
        // falls back to byte order, so distinct keys never tie.
        if (a.key->size() != b.key->size())
            return a.key->size() < b.key->size();
        return *a.key < *b.key;
    }
    if (a.integer || b.integer)
        return a.integer.has_value();
    return compareUtf16(*a.key, *b.key) < 0;
}

// The children of a node in the database's order.
std::vector<std::pair<const std::string*, const Node*>> sortedChildren(const Node& node)
{
    std::vector<std::pair<OrderKey, const Node*>> keyed;
    keyed.reserve(node.children.size());
    for (const auto& [key, child] : node.children)
        keyed.emplace_back(orderKey(key, child.priority), &child);
    // Worked example: keys "b", "01", "a", "1" without priorities come out as "1", "01", "a", "b".
    std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return orderLess(x.first, y.first); });
    std::vector<std::pair<const std::string*, const Node*>> out;
    out.reserve(keyed.size());
    for (const auto& [k, child] : keyed)
        out.emplace_back(k.key, child);
    return out;
}

Json nodePriorityOf(const Json& value)
{
    if (!value.is_object())
        return nullptr;
    const auto it = value.find(kPriorityKey);
    if (it == value.end() || (!it->is_number() && !it->is_string()))
        return nullptr;
    return *it;
}

// The stored form of a value; none when it is empty.
std::optional<Node> build(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return std::nullopt;
    case Json::value_t::array: {
        Node node;
        // Empty elements are dropped but the others keep their index as key, so [null, 5] becomes
        // {"1": 5}.
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto child = build(value[i]))
                node.children.emplace(std::to_string(i), std::move(*child));
        if (node.children.empty())
            return std::nullopt;
        return node;
    }
    case Json::value_t::object: {
        // When ".value" is present every other key except ".priority" is ignored.
        if (const auto it = value.find(kValueKey); it != value.end()) {
            auto leaf = build(*it);
            if (!leaf)
                return std::nullopt;
            // {".value": x} keeps its priority only where x is a leaf.
            if (leaf->children.empty())
                leaf->priority = nodePriorityOf(value);
            return leaf;
        }
        Node node;
        for (const auto& [key, child] : value.items()) {
            if (key == kPriorityKey)
                continue;
            if (auto built = build(child))
                node.children.emplace_hint(node.children.end(), key, std::move(*built));
        }
        if (node.children.empty())
            return std::nullopt; // a priority alone is no node
        node.priority = nodePriorityOf(value);
        return node;
    }
    default:
        // Any other kind, binary included, becomes a leaf here; leafText throws for it later, when
        // the node is hashed.
        Node node;
        node.leaf = value;
        return node;
    }
}

Json toJson(const Node& node)
{
    if (!node.leaf.is_null()) {
        if (node.priority.is_null())
            return node.leaf;
        // A leaf with a priority is written as {".value": leaf, ".priority": p}, in that order.
        Json out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        members.emplace_back(std::string(kValueKey), node.leaf);
        members.emplace_back(std::string(kPriorityKey), node.priority);
        return out;
    }
    // Only an empty root reaches this: stored children are never empty.
    if (node.children.empty())
        return nullptr;
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(node.children.size() + 1);
    // The keys are distinct (they come from a map): appending needs no lookup.
    for (const auto& [key, child] : sortedChildren(node))
        members.emplace_back(*key, toJson(*child));
    if (!node.priority.is_null())
        members.emplace_back(std::string(kPriorityKey), node.priority);
    return out;
}

std::string hashOf(const Node& node);

void appendPreimage(const Node& node, std::string& out)
{
    if (node.empty())
        return;
    // Example: {"a": 1} gives ":a:" followed by the hash of the leaf 1, whose pre-image is
    // "number:3ff0000000000000"; a priority comes first as "priority:<leaf text>:".
    if (!node.priority.is_null()) {
        out += "priority:";
        out += leafText(node.priority);
        out += ':';
    }
    if (!node.leaf.is_null()) {
        out += leafText(node.leaf);
        return;
    }
    // Each child contributes its own hash, not its pre-image, so every level costs one SHA-1 per
    // child.
    for (const auto& [key, child] : sortedChildren(node)) {
        out += ':';
        out += *key;
        out += ':';
        out += hashOf(*child);
    }
}

std::string hashText(const std::string& preimage)
{
    // An empty pre-image stands for an empty node, whose hash is "" rather than the digest of
    // nothing.
    if (preimage.empty())
        return {};
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(preimage.data(), static_cast<qsizetype>(preimage.size())), QCryptographicHash::Sha1);
    // 20 digest bytes give a 28-character padded base64 text.
    return digest.toBase64().toStdString();
}

std::string hashOf(const Node& node)
{
    std::string preimage;
    appendPreimage(node, preimage);
    return hashText(preimage);
}

const Node* find(const Node& root, const Path& path)
{
    const Node* node = &root;
    for (const auto& key : path) {
        const auto it = node->children.find(key);
        // Leaves have no children, so a path reaching below a leaf also ends here.
        if (it == node->children.end())
            return nullptr;
        node = &it->second;
    }
    return node;
}

std::size_t pathBytes(const Path& path)
{
    std::size_t bytes = 0;
    for (const auto& key : path)
        bytes += key.size();
    // Counts the "/" separators too: {"ab", "c"} is "ab/c", 4 bytes.
    return bytes + (path.empty() ? 0 : path.size() - 1);
}

void erase(Node& root, const Path& path)
{
    if (path.empty()) {
        root = Node();
        return;
    }
    // Each entry keeps the parent and the iterator to the child taken, so the walk back can erase
    // without a second lookup.
    std::vector<std::pair<Node*, std::map<std::string, Node>::iterator>> chain;
    chain.reserve(path.size());
    Node* node = &root;
    for (const auto& key : path) {
        const auto it = node->children.find(key);
        if (it == node->children.end())
            return; // nothing there (or a leaf on the way): nothing to delete
        chain.emplace_back(node, it);
        node = &it->second;
    }
    // Remove the node, then every parent that removing it left empty.
    for (std::size_t i = chain.size(); i-- > 0;) {
        auto [parent, it] = chain[i];
        parent->children.erase(it);
        if (!parent->children.empty())
            break;
    }
    // The root has no parent to remove it from, so an emptied root only drops its priority.
    if (root.children.empty() && root.leaf.is_null())
        root.priority = nullptr;
}

} // namespace

// --- DataTree -----------------------------------------------------------------------

DataTree::DataTree() : _root(std::make_unique<Node>()) {}

DataTree::DataTree(const Json& value) : DataTree()
{
    if (auto built = build(value))
        *_root = std::move(*built);
}

DataTree::DataTree(const DataTree& other) : _root(std::make_unique<Node>(*other._root)) {}

// The moved-from tree gets a fresh empty root, so it stays usable and reads as empty.
DataTree::DataTree(DataTree&& other) noexcept : _root(std::exchange(other._root, std::make_unique<Node>())) {}

DataTree& DataTree::operator=(const DataTree& other)
{
    if (this != &other)
        *_root = *other._root;
    return *this;
}

DataTree& DataTree::operator=(DataTree&& other) noexcept
{
    // Swapping hands this tree's old root to `other`, which its destructor frees.
    std::swap(_root, other._root);
    return *this;
}

DataTree::~DataTree() = default;

bool DataTree::empty() const { return _root->empty(); }

Json DataTree::get(const Path& path) const
{
    const Node* node = find(*_root, path);
    return node ? toJson(*node) : Json();
}

DataTree DataTree::subtree(const Path& path) const
{
    DataTree out;
    if (const Node* node = find(*_root, path))
        *out._root = *node;
    return out;
}

std::string DataTree::hash(const Path& path) const
{
    const Node* node = find(*_root, path);
    return node ? hashOf(*node) : std::string();
}

void DataTree::set(const Path& path, const Json& value)
{
    set(path, DataTree(value));
}

void DataTree::set(const Path& path, DataTree value)
{
    // Writing an empty value deletes, so an empty node is never stored.
    if (value.empty()) {
        erase(*_root, path);
        return;
    }
    Node* node = _root.get();
    for (const auto& key : path) {
        node->leaf = nullptr; // a leaf on the way becomes a node with children
        // operator[] creates missing parents as empty nodes; the assignment below makes them
        // non-empty.
        node = &node->children[key];
    }
    *node = std::move(*value._root);
}

Status<> DataTree::merge(const Path& path, const Json& children)
{
    if (!children.is_object())
        return WireError{"a merge needs an object of children, not " + json::kindName(children)};
    // Every key is checked in a first pass so that a failure returns before any set has run.
    std::vector<Path> targets;
    targets.reserve(children.size());
    for (const auto& [key, child] : children.items()) {
        auto relative = parsePath(key);
        if (!relative)
            return relative.error();
        if (relative->empty())
            return WireError{"a merge key must name a child, not \"" + key + "\""};
        // Example: merging {"b/c": 1} at {"a"} targets {"a", "b", "c"}, checked against the same
        // limits as a parsed path.
        Path target = childPath(path, *relative);
        if (target.size() > kMaxPathDepth || pathBytes(target) > kMaxPathBytes)
            return WireError{"merge key \"" + key + "\" makes the path too long"};
        targets.push_back(std::move(target));
    }
    std::size_t i = 0;
    // The second pass visits the keys in the same order as the first, so i matches each key to its
    // checked target; a later key overwrites what an earlier overlapping one wrote.
    for (const auto& [key, child] : children.items())
        set(targets[i++], child);
    return {};
}

// --- node functions on Json values --------------------------------------------------

Json nodePriority(const Json& value) { return nodePriorityOf(value); }

// Normalising is a round trip through the stored form: build, then toJson.
Json normalizeNode(const Json& value) { return DataTree(value).get(); }

std::string nodeHashPreimage(const Json& value)
{
    const auto node = build(value);
    std::string out;
    if (node)
        appendPreimage(*node, out);
    return out;
}

std::string nodeHash(const Json& value)
{
    const auto node = build(value);
    return node ? hashOf(*node) : std::string();
}

std::vector<std::pair<std::string, const Json*>> orderedChildren(const Json& node)
{
    std::vector<std::pair<std::string, const Json*>> children;
    if (node.is_array()) {
        for (std::size_t i = 0; i < node.size(); ++i)
            if (!isEmptyNode(node[i]))
                children.emplace_back(std::to_string(i), &node[i]);
    } else if (node.is_object() && !node.contains(kValueKey)) {
        for (const auto& [key, child] : node.items())
            if (key != kPriorityKey && !isEmptyNode(child))
                children.emplace_back(key, &child);
    }
    // All priorities are filled in before any OrderKey is made, so the vector never reallocates
    // under the text pointers the keys hold into it.
    std::vector<Json> priorities;
    priorities.reserve(children.size());
    std::vector<std::pair<OrderKey, std::size_t>> keyed;
    keyed.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i)
        priorities.push_back(nodePriorityOf(*children[i].second));
    for (std::size_t i = 0; i < children.size(); ++i)
        keyed.emplace_back(orderKey(children[i].first, priorities[i]), i);
    std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return orderLess(x.first, y.first); });
    std::vector<std::pair<std::string, const Json*>> sorted;
    sorted.reserve(children.size());
    for (const auto& [k, i] : keyed)
        sorted.push_back(children[i]);
    return sorted;
}

} // namespace velmora::wire
