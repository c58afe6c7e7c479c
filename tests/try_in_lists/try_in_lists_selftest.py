#!/usr/bin/env python3
"""The TAVREL_TRY-in-a-list checker itself: small samples it must name, and shapes it must let be."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import try_in_lists_test as checker  # noqa: E402

# Each case: a name, a source text and the lines the checker must name (an empty list: none).
CASES = [
    ("aggregate after an element", 'return Request{path, TAVREL_TRY(read_body())};\n', [1]),
    ("designated after an element", 'return Foo{.a = x,\n  .b = TAVREL_TRY(y())};\n', [2]),
    ("only the first element", 'return Foo{TAVREL_TRY(a()), b};\n', []),
    ("the second of two", 'return Foo{TAVREL_TRY(a()),\n  TAVREL_TRY(b())};\n', [2]),
    ("inside a call inside a list", 'return Outer{x, wrap(TAVREL_TRY(y()))};\n', [1]),
    ("first of an inner list after an outer element", 'return Outer{x, Inner{TAVREL_TRY(y())}};\n', [1]),
    ("vector of strings", 'auto v = std::vector<std::string>{"a", TAVREL_TRY(b())};\n', [1]),
    ("json pairs", 'json j = {{"a", x}, {"b", TAVREL_TRY(y())}};\n', [1]),
    ("bare return list", 'return {a, TAVREL_TRY(b())};\n', [1]),
    ("call arguments are cleaned up", 'return run_get(ctx, paths, TAVREL_TRY(value()));\n', []),
    ("a local first", 'auto b = TAVREL_TRY(read_body());\nreturn Request{path, std::move(b)};\n', []),
    ("a lambda body inside a list", 'run({a, [&] {\n  auto v = TAVREL_TRY(x());\n  return v;\n}});\n', []),
    ("a lambda with a return type", 'auto f = [&](int i) -> std::expected<Foo, E> {\n'
                                    '  return Foo{i, TAVREL_TRY(y())};\n};\n', [2]),
    ("a plain return type inside a list", 'run({a, [&]() -> Foo& {\n  auto& v = TAVREL_TRY(x());\n  return v;\n}});\n', []),
    ("a lambda's first statement", 'auto f = [&]() -> std::expected<int, E> { return TAVREL_TRY(y()); };\n', []),
    ("a block after a condition", 'if (x) { TAVREL_TRY(y()); }\nfor (auto id : {"a", "b"}) TAVREL_TRY(z(id));\n', []),
    ("comments and strings", '// Foo{a, TAVREL_TRY(b())}\nauto s = "Foo{a, TAVREL_TRY(b())}";\n'
                             'auto r = R"(Foo{a, TAVREL_TRY(b())})";\n/* {a, TAVREL_TRY(b())} */\n', []),
    ("the allowlist comment", '// try-in-list-ok: both elements are plain ints\nreturn Pair{1, TAVREL_TRY(n())};\n', []),
    ("the macro's own definition", '#define TAVREL_TRY(expr) \\\n  ({ auto r = (expr); \\\n  std::move(*r); })\n', []),
]


def main():
    failures = 0
    for name, text, lines in CASES:
        found = [int(fault.split(":")[1]) for fault in checker.check_text(text, "sample.cpp")]
        if found != lines:
            failures += 1
            print(f"case '{name}': named lines {found}, expected {lines}\n{text}")
    if failures:
        return 1
    print("the checker names each leaking shape and lets the safe ones be")
    return 0


if __name__ == "__main__":
    sys.exit(main())
