/*
 * Checks realtime-database values, keys and paths, orders keys, replaces server-timestamp
 * placeholders and reads the value at a path. Utf8Reader decodes code points for isValidUtf8 and,
 * through Utf16Units, for compareUtf16, which keyLess uses after putting 32-bit integer keys
 * first. validateAt walks a value recursively with one shared Path that it extends and restores
 * around each child, so every error names where it occurred; validateNode hands it a copy of the
 * caller's path. The ".value" and ".priority" members are treated specially by validation,
 * emptiness and path lookup.
 */
#include "wire/rtdb_hash.h"

#include "support/errors.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>

namespace velmora::wire {
namespace {

constexpr std::string_view kPriorityKey = ".priority";
constexpr std::string_view kValueKey = ".value";
constexpr std::string_view kServerValueKey = ".sv";
constexpr std::size_t kMaxKeyBytes = 768;

// Decodes UTF-8 one code point at a time; a malformed sequence gives U+FFFD for its
// first byte, as a lenient decoder would.
class Utf8Reader {
public:
    explicit Utf8Reader(std::string_view s) : _s(s) {}

    bool atEnd() const { return _pos >= _s.size(); }
    bool malformed() const { return _malformed; }

    // Precondition: not atEnd(). The lead byte fixes the length and its payload bits; each
    // continuation byte adds six bits. Overlong forms (below min), values past U+10FFFF and
    // surrogate code points are refused, so C0 80 gives U+FFFD, and 80 then gives another, since a
    // bare continuation byte matches no lead pattern.
    char32_t next()
    {
        const auto b0 = static_cast<unsigned char>(_s[_pos]);
        if (b0 < 0x80) {
            ++_pos;
            return b0;
        }
        int length = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if ((b0 & 0xE0) == 0xC0) {
            length = 2;
            cp = b0 & 0x1F;
            min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3;
            cp = b0 & 0x0F;
            min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4;
            cp = b0 & 0x07;
            min = 0x10000;
        } else {
            return bad();
        }
        if (_pos + length > _s.size())
            return bad();
        for (int i = 1; i < length; ++i) {
            const auto b = static_cast<unsigned char>(_s[_pos + i]);
            if ((b & 0xC0) != 0x80)
                return bad();
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return bad();
        _pos += length;
        return cp;
    }

private:
    // Skips only the first byte, so the bytes after it are read again as possible lead bytes.
    char32_t bad()
    {
        ++_pos;
        _malformed = true;
        return 0xFFFD;
    }

    std::string_view _s;
    std::size_t _pos = 0;
    bool _malformed = false;
};

// The UTF-16 code units of a UTF-8 text, one at a time.
class Utf16Units {
public:
    explicit Utf16Units(std::string_view s) : _reader(s) {}

    bool atEnd() const { return _pendingLow == 0 && _reader.atEnd(); }

    // Code points from U+10000 split into a high and a low surrogate, the low one held back for
    // the next call. Example: U+1F600 gives v = 0xF600, high 0xD800 + 0x3D = 0xD83D, low 0xDC00 +
    // 0x200 = 0xDE00.
    char16_t next()
    {
        if (_pendingLow != 0) {
            const char16_t low = _pendingLow;
            _pendingLow = 0;
            return low;
        }
        const char32_t cp = _reader.next();
        if (cp < 0x10000)
            return static_cast<char16_t>(cp);
        const char32_t v = cp - 0x10000;
        _pendingLow = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        return static_cast<char16_t>(0xD800 + (v >> 10));
    }

private:
    Utf8Reader _reader;
    char16_t _pendingLow = 0;
};

bool isValidUtf8(std::string_view s)
{
    Utf8Reader reader(s);
    while (!reader.atEnd())
        reader.next();
    return !reader.malformed();
}

bool isServerTimestamp(const Json& value)
{
    // Exactly one member, ".sv", whose text is "timestamp"; any other member or ".sv" value leaves
    // the object an ordinary node.
    if (!value.is_object() || value.size() != 1)
        return false;
    const auto it = value.find(kServerValueKey);
    return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "timestamp";
}

void resolveServerValuesInPlace(Json& value, std::int64_t nowMs)
{
    // The whole placeholder object becomes the number of milliseconds, at any depth of nesting.
    if (isServerTimestamp(value)) {
        value = nowMs;
        return;
    }
    if (value.is_object() || value.is_array())
        for (auto& child : value)
            resolveServerValuesInPlace(child, nowMs);
}

std::size_t pathBytes(const Path& path)
{
    std::size_t bytes = 0;
    for (const auto& key : path)
        bytes += key.size();
    // Key bytes plus one separator between neighbours: ["a","bc"] gives 1 + 2 + 1 = 4; the root
    // path gives 0.
    return bytes + (path.empty() ? 0 : path.size() - 1);
}

std::string describe(const Path& path)
{
    return "\"/" + pathString(path) + "\"";
}

Status<> validateAt(const Json& value, Path& at)
{
    if (at.size() > kMaxPathDepth)
        return WireError{"path " + describe(at) + " is deeper than " +
                         std::to_string(kMaxPathDepth) + " keys"};
    if (pathBytes(at) > kMaxPathBytes)
        return WireError{"path " + describe(at) + " is longer than " +
                         std::to_string(kMaxPathBytes) + " bytes"};
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return {};
    case Json::value_t::string:
        if (!isValidUtf8(value.get_ref<const std::string&>()))
            return WireError{"text at " + describe(at) + " is not valid UTF-8"};
        return {};
    case Json::value_t::array:
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Array elements are checked under their index as a key, "0", "1" and so on; the key
            // is popped before any return, so `at` again matches the caller's path.
            at.push_back(std::to_string(i));
            auto status = validateAt(value[i], at);
            at.pop_back();
            if (!status)
                return status;
        }
        return {};
    case Json::value_t::object: {
        // Accepted whole before the key checks, which would refuse ".sv" for its dot.
        if (isServerTimestamp(value))
            return {};
        // Computed before the loop, so a child key fails even when it comes before ".value";
        // ".priority" may stand beside ".value".
        const bool hasValue = value.contains(kValueKey);
        for (const auto& [key, child] : value.items()) {
            if (key == kPriorityKey) {
                if (!child.is_null() && !child.is_number() && !child.is_string())
                    return WireError{"priority at " + describe(at) + " must be a number or a text"};
                continue;
            }
            if (key == kValueKey) {
                if (child.is_object() || child.is_array())
                    return WireError{"\".value\" at " + describe(at) + " must be a leaf"};
                // Validated at the parent's path, since ".value" is no key of its own.
                if (auto status = validateAt(child, at); !status)
                    return status;
                continue;
            }
            if (hasValue)
                return WireError{"node at " + describe(at) + " has \".value\" beside children"};
            if (!isValidKey(key))
                return WireError{"invalid key \"" + key + "\" at " + describe(at)};
            at.push_back(key);
            auto status = validateAt(child, at);
            at.pop_back();
            if (!status)
                return status;
        }
        return {};
    }
    default:
        return WireError{"value at " + describe(at) + " is of kind " + json::kindName(value) +
                         ", which the database cannot hold"};
    }
}

} // namespace

// --- hashing and order ------------------------------------------------------------

std::optional<std::int32_t> integerKey(std::string_view key)
{
    std::size_t pos = 0;
    const bool negative = !key.empty() && key[0] == '-';
    if (negative)
        pos = 1;
    // Leading zeros are free; what follows must be 1 to 10 digits (at least one digit
    // overall: "-" alone and "" are no integers).
    std::size_t zeros = pos;
    while (zeros < key.size() && key[zeros] == '0')
        ++zeros;
    // When only zeros follow the sign, the last zero is kept as the digit, so "000" and "-0" read
    // as 0, while "" and "-" have no digit. Example: "007" skips two zeros and reads "7".
    const std::size_t digitsStart = (zeros == key.size() && zeros > pos) ? zeros - 1 : zeros;
    const std::size_t digits = key.size() - digitsStart;
    // At most ten digits keep the value within int64 before the range check: "2147483648" fails,
    // "-2147483648" passes.
    if (digits < 1 || digits > 10)
        return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = digitsStart; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9')
            return std::nullopt;
        value = value * 10 + (key[i] - '0');
    }
    if (negative)
        value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Compares UTF-16 code units, not code points or UTF-8 bytes, so U+1F600 (high unit 0xD83D) sorts
// before U+FF01, the reverse of their UTF-8 byte order; a text that is a prefix of another comes
// first.
int compareUtf16(std::string_view a, std::string_view b)
{
    Utf16Units ua(a);
    Utf16Units ub(b);
    while (!ua.atEnd() && !ub.atEnd()) {
        const char16_t ca = ua.next();
        const char16_t cb = ub.next();
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (ua.atEnd() && ub.atEnd())
        return 0;
    return ua.atEnd() ? -1 : 1;
}

bool keyLess(std::string_view a, std::string_view b)
{
    const auto ia = integerKey(a);
    const auto ib = integerKey(b);
    // Integer keys sort numerically before every other key, so "2" precedes "10"; equal values
    // such as "7" and "007" are told apart by length, then bytes.
    if (ia && ib) {
        if (*ia != *ib)
            return *ia < *ib;
        if (a.size() != b.size())
            return a.size() < b.size();
        return a < b; // "-0" and "00" cannot both be here with equal length, but stay total
    }
    if (ia || ib)
        return ia.has_value();
    return compareUtf16(a, b) < 0;
}

// --- nodes --------------------------------------------------------------------------

bool isEmptyNode(const Json& value)
{
    // Null is empty, and so are arrays and objects whose every child is empty, [] and {} included;
    // false, 0 and "" are not empty.
    switch (value.type()) {
    case Json::value_t::null:
        return true;
    case Json::value_t::array:
        return std::all_of(value.begin(), value.end(), [](const Json& v) { return isEmptyNode(v); });
    case Json::value_t::object:
        // A ".value" member decides alone; otherwise ".priority" is ignored, so {".priority": 1}
        // is empty.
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

Status<> validateNode(const Json& value, const Path& at)
{
    // Copied because validateAt pushes and pops keys on the path it is given.
    Path path = at;
    return validateAt(value, path);
}

Json resolveServerValues(const Json& value, DateTime now)
{
    Json out = value;
    resolveServerValuesInPlace(out, now.millisecondsSinceEpoch());
    return out;
}

// --- paths --------------------------------------------------------------------------

bool isValidKey(std::string_view key)
{
    // Length counts bytes, not characters; bytes from 0x80 up pass the byte checks and are judged
    // by the UTF-8 check at the end.
    if (key.empty() || key.size() > kMaxKeyBytes)
        return false;
    for (const char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            return false;
        switch (c) {
        case '/':
        case '.':
        case '#':
        case '$':
        case '[':
        case ']':
            return false;
        default:
            break;
        }
    }
    return isValidUtf8(key);
}

Result<Path> parsePath(std::string_view text)
{
    Path path;
    std::size_t start = 0;
    // "<=" lets the last segment after the final slash be read; empty segments are skipped, so
    // "/a//b/" gives ["a","b"] and "" gives the root.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view key = text.substr(start, end - start);
        if (!key.empty()) {
            if (!isValidKey(key)) {
                return WireError{"invalid key \"" + std::string(key) + "\" in path \"" +
                                 std::string(text) +
                                 "\": keys are 1 to 768 bytes of UTF-8 without \".\", \"#\", "
                                 "\"$\", \"[\", \"]\" or control characters"};
            }
            // Checked before appending, so the key that would pass kMaxPathDepth is refused.
            if (path.size() == kMaxPathDepth)
                return WireError{"path \"" + std::string(text) + "\" is deeper than " +
                                 std::to_string(kMaxPathDepth) + " keys"};
            path.emplace_back(key);
        }
        start = end + 1;
    }
    if (pathBytes(path) > kMaxPathBytes)
        return WireError{"path \"" + std::string(text) + "\" is longer than " +
                         std::to_string(kMaxPathBytes) + " bytes"};
    return path;
}

std::string pathString(const Path& path)
{
    std::string out;
    for (const auto& key : path) {
        if (!out.empty())
            out += '/';
        out += key;
    }
    return out;
}

Path childPath(const Path& path, const Path& tail)
{
    Path out = path;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

Json getPath(const Json& root, const Path& path)
{
    const Json* node = &root;
    for (const auto& key : path) {
        if (node->is_object()) {
            // A node with ".value" is a leaf, so any key below it gives null.
            if (node->contains(kValueKey))
                return nullptr;
            const auto it = node->find(key);
            if (it == node->end())
                return nullptr;
            node = &*it;
        } else if (node->is_array()) {
            const auto index = integerKey(key);
            // Only canonical non-negative indexes within the array count: "01" and "-1" give null.
            if (!index || *index < 0 || std::to_string(*index) != key ||
                static_cast<std::size_t>(*index) >= node->size())
                return nullptr;
            node = &(*node)[static_cast<std::size_t>(*index)];
        } else {
            return nullptr;
        }
    }
    // A node that isEmptyNode calls empty comes back as null rather than as its empty shape.
    return isEmptyNode(*node) ? Json() : *node;
}

} // namespace velmora::wire
