#!/usr/bin/env python3
"""Fails when a coroutine's `co_return` hands out an lvalue that is not a local of its own.

QCoro 0.8 stores a coroutine's result through

    template <typename U> void return_value(U &&value) { mValue = std::move(value); }

so `co_return x;` where `x` is a non-const lvalue that outlives the coroutine (a member, a
static, a dereference, a reference, an element of a container) moves out of `x` and leaves
it empty: a cached device id read "" from its third use, a cached ID token every second
call. A local of the coroutine is moved from anyway (the implicit move of `co_return`),
which is harmless. So every `co_return` must hand out a prvalue (a call, a constructor, a
literal, an operator's result, `co_await …`) or a local variable declared by value in the
same function: anything else is reported with its file and line. The fix is a local copy:

    std::string id = *cachedId;
    co_return id;

Usage: co_return_copies.py [--self-test] DIR...
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc")
SKIPPED_DIRS = {"node_modules", "build", ".git", "gen"}

IDENT = r"[A-Za-z_][A-Za-z0-9_]*"
KEYWORDS_OK = {"true", "false", "nullptr", "this"}


def strip_comments_and_strings(text):
    """Blanks comments and string/char literals, keeping offsets and line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + "".join(ch if ch == "\n" else " " for ch in text[i + 2:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(c)  # a digit separator: 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def split_top_level(expr, separators):
    """Splits at the given characters where no bracket is open."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(expr):
        if c in "([{<":
            depth += 1 if c != "<" else 0
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and c in separators:
            parts.append(expr[start:i])
            start = i + 1
    parts.append(expr[start:])
    return parts


def strip_outer_parens(expr):
    expr = expr.strip()
    while expr.startswith("(") and expr.endswith(")"):
        depth = 0
        for i, c in enumerate(expr):
            depth += c == "("
            depth -= c == ")"
            if depth == 0 and i != len(expr) - 1:
                return expr
        expr = expr[1:-1].strip()
    return expr


def function_start(text, pos):
    """Offset of the line that opens the function around `pos`: the nearest line before it
    that starts in column 0 with something other than a brace, a preprocessor line or a
    blank (good enough for this code base's formatting); lambdas count as their enclosing
    function, which only makes the check stricter."""
    line_start = text.rfind("\n", 0, pos) + 1
    line = text[line_start:pos]
    if line and not line[0].isspace() and line[0] not in "{}#":
        return line_start
    while line_start > 0:
        prev = text.rfind("\n", 0, line_start - 1) + 1
        line = text[prev:line_start - 1]
        if line and not line[0].isspace() and line[0] not in "{}#":
            return prev
        line_start = prev
    return 0


def declared_by_value(name, body):
    """Whether `body` (the function's text up to the co_return) declares `name` as a local or a
    parameter by value. A declaration through a non-const reference or `static` does not count."""
    found = False
    for m in re.finditer(r"(?<![A-Za-z0-9_.>:])" + re.escape(name) + r"\b", body):
        after = body[m.end():m.end() + 3].lstrip()
        before = body[:m.start()]
        # Structured bindings: auto [a, b] = …
        sb = re.search(r"(\bconst\s+)?\bauto\s*(&&|&)?\s*\[[^\]]*$", before)
        if sb and "]" in body[m.end():m.end() + 200]:
            if sb.group(2) and not sb.group(1):
                return False
            found = True
            continue
        if not after or after[0] not in "=;({,):[":
            continue
        # The declaration's type: what precedes the name back to a separator.
        type_text = re.split(r"[;{}(,]", before)[-1]
        # Range-for bindings and parameters both end up here.
        if not re.search(r"[A-Za-z0-9_>\]&*]\s*$", type_text):
            continue
        stripped = type_text.strip()
        if not stripped or stripped in ("return", "co_return", "co_await", "else", "case", "throw", "delete", "new"):
            continue
        if re.search(r"[=!<>+\-/%|^?]\s*$", stripped) and not stripped.endswith(">"):
            continue  # an expression, not a declaration
        last_word = re.findall(IDENT, stripped)
        if not last_word:
            continue
        if stripped.endswith("*"):
            found = True  # a pointer: `co_return p;` copies the pointer
            continue
        if "static" in re.findall(IDENT, stripped):
            return False
        if stripped.endswith("&&"):
            return False
        if stripped.endswith("&"):
            if "const" in re.findall(IDENT, stripped):
                found = True
                continue
            return False
        if last_word[-1] in ("return", "co_return", "co_await", "case", "goto"):
            continue
        found = True
    return found


def problem(expr, body, enums=frozenset(), constants=frozenset()):
    """Why `expr` moves out of something that outlives the coroutine, or None. `enums` are
    the enumerations the file declares, `constants` the names it declares const or constexpr
    (a const object is copied, never moved from)."""
    expr = strip_outer_parens(expr)
    if not expr:
        return None
    if expr.startswith("co_await ") or expr.startswith("co_await("):
        return None
    # A conditional hands out an lvalue when both branches are lvalues.
    tern = split_top_level(expr, "?")
    if len(tern) == 2:
        branches = split_top_level(tern[1], ":")
        branches = [b for b in branches if b.strip()]
        if len(branches) == 2:
            for b in branches:
                why = problem(b, body, enums, constants)
                if why:
                    return why
            return None
    if expr.startswith("*"):
        return "a dereference"
    if expr.startswith("this->"):
        return "a member"
    if re.fullmatch(r"std::move\s*\(.*\)", expr, re.S):
        return None
    # A name followed by nothing but member accesses and subscripts: an lvalue, or a call
    # that may return a reference into its object (value(), front(), operator[]).
    m = re.fullmatch(r"(" + IDENT + r"(?:::" + IDENT + r")*)((?:\s*(?:\.|->)\s*" + IDENT + r"(?:\s*\(\s*\))?|\s*\[[^\]]*\])*)", expr)
    if not m:
        return None  # a call, a constructor, a literal, an operator's result: a prvalue
    name, rest = m.group(1), m.group(2)
    if name in KEYWORDS_OK or re.fullmatch(r"[A-Z0-9_]+", name) and not rest:
        return None
    if rest and "->" not in rest and not name.startswith("_") and "::" not in name \
            and declared_by_value(name, body):
        return None  # a part of a local object
    if rest:
        if re.search(r"\(\s*\)\s*$", rest):
            last = re.findall(IDENT, rest)[-1]
            if last not in ("value", "front", "back", "first", "second", "get", "operator*"):
                return None  # a by-value accessor such as size() or toStdString()
        return "a member access or an element"
    if "::" in name:
        qualifier, last = name.rsplit("::", 1)
        if name == "std::nullopt" or qualifier.rsplit("::", 1)[-1] in enums or last in constants:
            return None
        return "a static or namespace-level variable"
    if name in constants:
        return None
    if not declared_by_value(name, body):
        return "not a local variable of the coroutine declared by value"
    return None


CO_RETURN = re.compile(r"\bco_return\b([^;]*);")


def declared_names(clean):
    """The enumerations and the const or constexpr objects a (cleaned) text declares."""
    enums = set(re.findall(r"\benum\s+(?:class\s+|struct\s+)?(" + IDENT + ")", clean))
    constants = set()
    for m in re.finditer(r"\b(?:constexpr|const)\b[^;(){}=&]*?\b(" + IDENT + r")\s*(?:=|\{|;|\()", clean):
        # Only names of the constants' convention (kName): a local `const x` elsewhere in the
        # file says nothing of another function's `x`.
        if "&" not in m.group(0) and re.fullmatch(r"k[A-Z][A-Za-z0-9_]*", m.group(1)):
            constants.add(m.group(1))
    return enums, constants


def check_text(text, known=(frozenset(), frozenset())):
    """Problems in one file's text: a list of (line, expression, why). `known` adds the
    enumerations and constants other files declare (headers)."""
    clean = strip_comments_and_strings(text)
    enums, constants = declared_names(clean)
    enums |= known[0]
    constants |= known[1]
    found = []
    for m in CO_RETURN.finditer(clean):
        expr = m.group(1).strip()
        if not expr:
            continue
        body = clean[function_start(clean, m.start()):m.start()]
        why = problem(expr, body, enums, constants)
        if why:
            line = clean.count("\n", 0, m.start()) + 1
            found.append((line, " ".join(text[m.start():m.end()].split()), why))
    return found


def source_files(dirs):
    for top in dirs:
        for root, subdirs, files in os.walk(top):
            subdirs[:] = sorted(d for d in subdirs if d not in SKIPPED_DIRS)
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(root, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        yield path, f.read()


def check_dirs(dirs):
    files = list(source_files(dirs))
    enums, constants = set(), set()
    for _, text in files:
        e, c = declared_names(strip_comments_and_strings(text))
        enums |= e
        constants |= c
    count = 0
    for path, text in files:
        for line, statement, why in check_text(text, (enums, constants)):
            print(f"{path}:{line}: {statement}  <- {why}; QCoro moves from it, return a local copy")
            count += 1
    return count


SELF_TEST = [
    # (code, flagged)
    ("Task<S> f() { if (cachedId) co_return *cachedId; }", True),
    ("Task<S> f() { co_return session->idToken; }", True),
    ("Task<S> f() { co_return _value; }", True),
    ("Task<S> f() { co_return this->value; }", True),
    ("Task<S> f() { co_return impl.name; }", True),
    ("Task<S> f() { co_return list[0]; }", True),
    ("Task<S> f() { co_return cache.value(); }", True),
    ("Task<S> f() { co_return Holder::shared; }", True),
    ("Task<S> f(S& out) { co_return out; }", True),
    ("Task<S> f() { auto& r = table[k]; co_return r; }", True),
    ("Task<S> f() { static S kept; co_return kept; }", True),
    ("Task<S> f() { co_return ok ? _a : _b; }", True),
    ("Task<S> f() { co_return member; }", True),
    ("auto f = [id = other]() -> Task<S> { co_return id; };", True),
    ("Task<S> f() { auto found = table.find(k); co_return found->second; }", True),
    ("const S kDevice = \"d\";\nTask<S> f() { co_return kDevice; }", False),
    ("enum class Lookup { found };\nTask<Lookup> f() { co_return Lookup::found; }", False),
    ("Task<O> f() { co_return std::nullopt; }", False),
    ("Task<S> f() { Answer answer = next(); co_return answer.result; }", False),
    ("Task<S> f() { const S id = make(); co_return id; }\nauto g = [id = x]() -> Task<S> { co_return id; };", True),
    ("Task<S> f() { S id = *cachedId; co_return id; }", False),
    ("Task<S> f(S given) { co_return given; }", False),
    ("Task<S> f(const S& given) { co_return given; }", False),
    ("Task<S> f() { const auto& [a, b] = pair; co_return a; }", False),
    ("Task<S> f() { auto [a, b] = pair; co_return a; }", False),
    ("Task<S> f() { co_return co_await other(); }", False),
    ("Task<S> f() { co_return S{1}; }", False),
    ("Task<S> f() { co_return make(a, b); }", False),
    ("Task<S> f() { co_return text.toStdString(); }", False),
    ("Task<S> f() { co_return a + b; }", False),
    ("Task<S> f() { co_return std::move(local); }", False),
    ("Task<bool> f() { co_return true; }", False),
    ("Task<int> f() { co_return 1'000; }", False),
    ("Task<S> f() { co_return \"a;b\"; }", False),
    ("Task<S> f() { // co_return _x;\n co_return S(); }", False),
    ("Task<P> f() { S* p = get(); co_return p; }", False),
    ("Task<S> f() { std::optional<S> url = read(); co_return url.value_or(S()); }", False),
    ("Task<S> f() {\n  S path;\n  for (auto& x : xs) {}\n  co_return path;\n}", False),
]


def self_test():
    failures = 0
    for code, flagged in SELF_TEST:
        got = bool(check_text(code))
        if got != flagged:
            print(f"self-test: expected {'a report' if flagged else 'no report'} for: {code!r}")
            failures += 1
    return failures


def main(argv):
    args = argv[1:]
    failures = 0
    if args and args[0] == "--self-test":
        failures += self_test()
        args = args[1:]
    failures += check_dirs(args)
    if failures:
        print(f"{failures} problem(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
