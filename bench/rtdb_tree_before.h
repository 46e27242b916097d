/*
 * Stores a realtime-database tree as one plain Json value and hashes it. `setPath` and `mergePath`
 * write into it through the recursive `setAt`, which normalises each written value and prunes
 * nodes that become empty on the way back up. Hashing turns a node into a preimage text: an
 * optional priority, then either its leaf text or ":key:hash" for each non-empty child in
 * priority-then-key order. That preimage is SHA-1 digested and Base64 encoded, recursively.
 * Emptiness and priority are recomputed from the Json at every call rather than kept anywhere.
 */
#pragma once

// The realtime-database tree code as it was before the stored tree indexed its
// children (kept only so the benchmark can show before and after side by side): a
// plain Json tree, looked up by scanning, with emptiness worked out again at every
// level. Do not use it anywhere else.

#include "support/errors.h"
#include "support/json.h"
#include "wire/rtdb_hash.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>
#include <vector>

namespace velmora::bench::before {

using wire::Path;

inline constexpr std::string_view kPriorityKey = ".priority";
inline constexpr std::string_view kValueKey = ".value";

inline bool isEmptyNode(const Json& value);
inline Json normalizeNode(const Json& value);
inline Json nodePriority(const Json& value);
inline std::string nodeHash(const Json& value);

inline std::size_t pathBytes(const Path& path)
{
    std::size_t bytes = 0;
    for (const auto& key : path)
        bytes += key.size();
    // One separator per gap between keys: ["a","bc"] gives 3 key bytes plus 1, so 4; an empty path
    // gives 0.
    return bytes + (path.empty() ? 0 : path.size() - 1);
}

inline std::string doubleHex(double d)
{
    // 16 hex digits of the double's bit pattern plus the terminator snprintf writes.
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
    return std::string(buffer, 16);
}

// The hash text of a leaf (or of a priority).
inline std::string leafText(const Json& leaf)
{
    switch (leaf.type()) {
    case Json::value_t::string:
        return "string:" + leaf.get_ref<const std::string&>();
    case Json::value_t::boolean:
        return leaf.get<bool>() ? "boolean:true" : "boolean:false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        // Every number goes through double, so the integer 1 and the float 1.0 give the same text.
        return "number:" + doubleHex(leaf.get<double>());
    default:
        throw TypeError("a realtime-database node cannot hold a value of kind " +
                        json::kindName(leaf));
    }
}

inline int comparePriority(const Json& a, const Json& b)
{
    // Null sorts first, then numbers, then everything else; a value of rank 2 that is not a string
    // is compared by its dumped JSON text.
    const auto rank = [](const Json& p) { return p.is_null() ? 0 : p.is_number() ? 1 : 2; };
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb)
        return ra < rb ? -1 : 1;
    if (ra == 1) {
        const double da = a.get<double>();
        const double db = b.get<double>();
        return da < db ? -1 : db < da ? 1 : 0;
    }
    if (ra == 2) {
        const int c = wire::compareUtf16(a.is_string() ? a.get_ref<const std::string&>() : a.dump(),
                                   b.is_string() ? b.get_ref<const std::string&>() : b.dump());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return 0;
}

inline void setAt(Json& node, const Path& path, std::size_t index, const Json& value, bool deleting)
{
    // At the end of the path the node is replaced whole: null when deleting, else the normalised
    // value.
    if (index == path.size()) {
        node = deleting ? Json() : normalizeNode(value);
        return;
    }
    // An array on the way becomes an object keyed "0", "1", …, so its elements are
    // reachable by key.
    if (node.is_array())
        node = normalizeNode(node);
    if (!node.is_object()) {
        if (deleting)
            return;
        node = Json::object();
    } else if (node.contains(kValueKey)) {
        // A leaf with a priority gains children: it becomes an object with that priority.
        node.erase(kValueKey);
    }
    const std::string& key = path[index];
    auto it = node.find(key);
    if (it == node.end()) {
        if (deleting)
            return;
        // A missing child is created as null so the recursion has a slot to write into.
        it = node.emplace(key, Json()).first;
    }
    setAt(*it, path, index + 1, value, deleting);
    // Pruning runs on the way back up: deleting ["a","b"] from {"a":{"b":1}} nulls b, erases it
    // from a, turns the now empty a into null, and erases a from the root, which then becomes
    // null.
    if (isEmptyNode(*it))
        node.erase(key);
    if (isEmptyNode(node))
        node = Json();
}


inline std::vector<std::pair<std::string, const Json*>> orderedChildren(const Json& node)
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
    // Each child's priority is worked out once here, before sorting, instead of inside every
    // comparison.
    std::vector<Json> priorities;
    priorities.reserve(children.size());
    std::vector<std::size_t> order(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        priorities.push_back(nodePriority(*children[i].second));
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const int c = comparePriority(priorities[x], priorities[y]);
        if (c != 0)
            return c < 0;
        // Children with equal priority fall back to wire::keyLess on their keys.
        return wire::keyLess(children[x].first, children[y].first);
    });
    std::vector<std::pair<std::string, const Json*>> sorted;
    sorted.reserve(children.size());
    for (const std::size_t i : order)
        sorted.push_back(std::move(children[i]));
    return sorted;
}

inline std::string nodeHashPreimage(const Json& value)
{
    // An empty node has an empty preimage, which nodeHash turns into an empty hash rather than a
    // digest.
    if (isEmptyNode(value))
        return {};
    std::string out;
    // A priority that is neither a number nor a string reads as null and adds no prefix.
    if (const Json priority = nodePriority(value); !priority.is_null())
        out = "priority:" + leafText(priority) + ":";
    const Json* node = &value;
    if (value.is_object()) {
        if (const auto it = value.find(kValueKey); it != value.end())
            node = &*it;
    }
    if (!node->is_object() && !node->is_array()) {
        out += leafText(*node);
        return out;
    }
    // Each child contributes ":key:hash", with the child's own hash computed recursively.
    for (const auto& [key, child] : orderedChildren(*node)) {
        out += ':';
        out += key;
        out += ':';
        out += nodeHash(*child);
    }
    return out;
}

inline std::string nodeHash(const Json& value)
{
    const std::string preimage = nodeHashPreimage(value);
    if (preimage.empty())
        return {};
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(preimage.data(), static_cast<qsizetype>(preimage.size())),
        QCryptographicHash::Sha1);
    return digest.toBase64().toStdString();
}

// --- nodes --------------------------------------------------------------------------

inline bool isEmptyNode(const Json& value)
{
    // Recursive: a node is empty when it is null, or when it is an array or object whose every
    // child (ignoring .priority) is empty.
    switch (value.type()) {
    case Json::value_t::null:
        return true;
    case Json::value_t::array:
        return std::all_of(value.begin(), value.end(), [](const Json& v) { return isEmptyNode(v); });
    case Json::value_t::object:
        // When .value is present, only it decides emptiness; any other keys are not looked at.
        if (const auto it = value.find(kValueKey); it != value.end())
            return isEmptyNode(*it);
        for (const auto& [key, child] : value.items())
            if (key != kPriorityKey && !isEmptyNode(child))
                return false;
        return true;
    default:
        return false;
    }
}

inline Json nodePriority(const Json& value)
{
    if (!value.is_object())
        return nullptr;
    const auto it = value.find(kPriorityKey);
    // Only numbers and strings count as priorities; any other value under .priority is treated as
    // no priority.
    if (it == value.end() || (!it->is_number() && !it->is_string()))
        return nullptr;
    return *it;
}

inline Json normalizeNode(const Json& value)
{
    if (isEmptyNode(value))
        return nullptr;
    const Json priority = nodePriority(value);
    if (value.is_object() && value.contains(kValueKey)) {
        Json leaf = normalizeNode(value.at(kValueKey));
        // A normalised .value that is an object keeps no priority, and a leaf without a priority
        // loses its .value wrapper.
        if (priority.is_null() || leaf.is_object())
            return leaf;
        Json out = Json::object();
        out[std::string(kValueKey)] = std::move(leaf);
        out[std::string(kPriorityKey)] = priority;
        return out;
    }
    if (value.is_object() || value.is_array()) {
        Json out = Json::object();
        // Arrays come out as objects keyed by index, and empty children are left out.
        for (const auto& [key, child] : orderedChildren(value))
            out[key] = normalizeNode(*child);
        if (!priority.is_null())
            out[kPriorityKey] = priority;
        return out;
    }
    return value;
}

inline void setPath(Json& root, const Path& path, const Json& value)
{
    setAt(root, path, 0, value, isEmptyNode(value));
}

// As it was, less the write check of each value (DataTree::merge leaves that to its
// callers too), so both sides measure the tree work alone.
inline wire::Status<> mergePath(Json& root, const Path& path, const Json& children)
{
    if (!children.is_object())
        return wire::WireError{"a merge needs an object of children, not " + json::kindName(children)};
    // Every key is parsed and checked before anything is written, so a bad key returns an error
    // with the root unchanged.
    std::vector<Path> targets;
    targets.reserve(children.size());
    for (const auto& [key, child] : children.items()) {
        auto relative = wire::parsePath(key);
        if (!relative)
            return relative.error();
        if (relative->empty())
            return wire::WireError{"a merge key must name a child, not \"" + key + "\""};
        Path target = wire::childPath(path, *relative);
        // The combined path, not just the relative key, must stay within the depth and byte
        // limits.
        if (target.size() > wire::kMaxPathDepth || before::pathBytes(target) > wire::kMaxPathBytes)
            return wire::WireError{"merge key \"" + key + "\" makes the path too long"};
        targets.push_back(std::move(target));
    }
    std::size_t i = 0;
    // This second pass pairs each child with targets[i] on the assumption that items() visits keys
    // in the same order as the first pass.
    for (const auto& [key, child] : children.items())
        setPath(root, targets[i++], child);
    return {};
}

} // namespace velmora::bench::before
