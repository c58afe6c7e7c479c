#!/usr/bin/env python3
"""The house rules of the include graph, read from the sources themselves.

Every `#include "..."` of a non-test source is an edge from the folder of the file to the folder
of the header (a folder is the nearest directory with a CMakeLists.txt). The graph between folders
must have no cycle, and each edge must go from a layer to one that LAYERS allows. A command family
(the first folder below cli/src/, the VM stack's parts all being the family `vm`) reaches another
family only through that folder's library header: the header named after the folder's path below
cli/src/, its parts joined by "_" (cli/src/login/login.hpp, cli/src/vm/core/vm_core.hpp). Tests
(*_test.cpp), the kit's fixtures (testing/**/*_fixture.*), tests/, bench/ and fuzz/ are leaves:
they may include anything and nothing includes them; a fixture beside production code counts as
its folder's code.

Inside a family, the order of its parts is read from docs/ARCHITECTURE.md's layer table: a row
whose folders cell is one `cli/src/<family>/<part>/` and whose last cell begins "bottom first:"
lists the parts' names from the bottom up, "<" between levels. A part includes only parts of a
lower level, every folder of the family is named there and every name is a folder; where the row
says a part reaches another "only through its library header", it includes no other header of
that part's folder.

Usage: include_layers_test.py SOURCE_ROOT. Exits 1 with the cycle's chain or the offending
includes.
"""
import os
import re
import sys

# Which layer may include which. A folder belongs to the layer of its longest matching prefix.
LAYERS = {
    # layer:     (folder prefixes,                            layers it may include)
    "base":      (["cli/src/base/"],                          {"base"}),
    "devkit":    (["devkit/src/"],                            {"base", "devkit"}),
    "services":  (["cli/src/services/"],                      {"base", "devkit", "services"}),
    "families":  (["cli/src/"],                               {"base", "devkit", "services", "families"}),
    "app":       (["cli/src/app/", "cli/src/top_commands/"],  {"base", "devkit", "services", "families", "app"}),
    "desktop":   (["desktop/src/"],                           {"base", "services", "desktop"}),
    "testing":   (["testing/"],                               {"base", "devkit", "services", "families", "testing"}),
}
ROOTS = ["cli/src", "devkit/src", "desktop/src", "testing"]
SOURCE = re.compile(r"\.(cpp|hpp|h)$")
LEAF = re.compile(r"_test\.cpp$")
KIT_FIXTURE = re.compile(r"^testing/(.*/)?[^/]*_fixture\.(cpp|hpp|h)$")
DOC = "docs/ARCHITECTURE.md"
ORDER_ROW = re.compile(r"^\|[^|]*\|\s*`(cli/src/[a-z_]+)/<[a-z]+>/`\s*\|\s*bottom first:([^|]*)\|\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(root, path, cache={}):
    d = os.path.dirname(path)
    while d and d not in cache:
        if os.path.isfile(os.path.join(root, d, "CMakeLists.txt")):
            cache[d] = d
            break
        d = os.path.dirname(d)
    return cache.get(d, d)


def layer_of(folder):
    best, best_len = None, -1
    for name, (prefixes, _) in LAYERS.items():
        for prefix in prefixes:
            if (folder + "/").startswith(prefix) and len(prefix) > best_len:
                best, best_len = name, len(prefix)
    return best


def family_of(folder):
    """The command family of a folder of the families layer: its first part below cli/src/."""
    return "/".join(folder.split("/")[:3])


def library_header(folder):
    """The one header through which other families reach a family's folder."""
    return f"{folder}/{folder[len('cli/src/'):].replace('/', '_')}.hpp"


def read_orders(root):
    """The declared order of each family's parts, from the layer table: {family: (levels, header
    rule)}, `levels` a list of sets of part names from the bottom up; or the reason there is none."""
    try:
        with open(os.path.join(root, DOC), encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        return None, f"{DOC} cannot be read ({e.strerror}): its layer table declares the families' orders"
    orders = {}
    for line in text.splitlines():
        m = ORDER_ROW.match(line)
        if not m:
            continue
        declared = m.group(2).split(";")[0]
        levels = [set(re.findall(r"`([a-z_]+)`", level)) for level in declared.split("<")]
        orders[m.group(1)] = (levels, "only through its library header" in m.group(2))
    if not orders:
        return None, f"{DOC}'s layer table declares no order of a family's parts (a row \"bottom first: ...\")"
    return orders, None


def part_of(folder, family):
    """The part of `family` that `folder` lies in (its first folder below the family), or None."""
    if not folder.startswith(family + "/"):
        return None
    return folder[len(family) + 1:].split("/")[0]


def check_orders(root, orders, edges, inner):
    """The includes between a family's parts that run back up its declared order or, where the row
    asks for it, reach past a part's library header; and the parts the order and the tree disagree on."""
    problems = []
    for family, (levels, header_rule) in sorted(orders.items()):
        level = {name: i for i, names in enumerate(levels) for name in names}
        names = " < ".join(" ".join(sorted(names)) for names in levels)
        base = os.path.join(root, family)
        if not os.path.isdir(base):
            continue
        parts = {d for d in os.listdir(base) if os.path.isdir(os.path.join(base, d))}
        for part in sorted(parts - set(level)):
            problems.append(f"{family}/{part} is not in the order {DOC} declares ({names})")
        for part in sorted(set(level) - parts):
            problems.append(f"{DOC} orders {family}/{part}, which is not a folder")
        for (a, b), why in sorted(edges.items()):
            pa, pb = part_of(a, family), part_of(b, family)
            if pa is None or pb is None or pa == pb or pa not in level or pb not in level:
                continue
            if level[pb] >= level[pa]:
                problems.append(f"{a} -> {b} runs back up the declared order ({names}): {why}")
        if header_rule:
            for path, header, src, dst in inner:
                pa, pb = part_of(src, family), part_of(dst, family)
                if pa is None or pb is None or pa == pb:
                    continue
                part_folder = f"{family}/{pb}"
                if header != library_header(part_folder):
                    problems.append(f"{path} reaches past {part_folder}'s library header: {header} "
                                    f"(include {library_header(part_folder)})")
    return problems


def read_edges(root, reaches=None, inner=None):
    """The edges between folders; `reaches` (when given) collects every include from one family
    into another as (file, header, the header's folder), `inner` every include between two folders
    of one family as (file, header, its folder, the header's folder)."""
    edges = {}  # (from folder, to folder) -> first "file -> header"
    for top in ROOTS:
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if not SOURCE.search(name) or LEAF.search(name):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root)
                if KIT_FIXTURE.search(path):
                    continue
                src = folder_of(root, path)
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if not m or "/" not in m.group(1):
                            continue
                        header = m.group(1)
                        if not os.path.isfile(os.path.join(root, header)):
                            continue
                        dst = folder_of(root, header)
                        if dst != src:
                            edges.setdefault((src, dst), f"{path} -> {header}")
                            if (reaches is not None and layer_of(src) == layer_of(dst) == "families"
                                    and family_of(src) != family_of(dst)):
                                reaches.append((path, header, dst))
                            if (inner is not None and layer_of(src) == layer_of(dst) == "families"
                                    and family_of(src) == family_of(dst)):
                                inner.append((path, header, src, dst))
    return edges


def find_cycles(edges):
    """Strongly connected components with more than one folder (Tarjan), each as one chain."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, []).append(b)
        graph.setdefault(b, [])
    index, low, stack, on, comps, counter = {}, {}, [], set(), [], [0]
    sys.setrecursionlimit(100000)

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                comps.append(set(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    chains = []
    for comp in comps:
        start = min(comp)
        # Shortest way from start back to itself inside the component.
        prev, queue, found = {start: None}, [start], None
        while queue and not found:
            nxt = []
            for v in queue:
                for w in sorted(graph[v]):
                    if w == start:
                        found = v
                        break
                    if w in comp and w not in prev:
                        prev[w] = v
                        nxt.append(w)
                if found:
                    break
            queue = nxt
        chain, v = [start], found
        while v != start:
            chain.append(v)
            v = prev[v]
        chain = [start] + list(reversed(chain[1:])) + [start]
        chains.append(chain)
    return chains


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    reaches, inner = [], []
    edges = read_edges(root, reaches, inner)
    problems = []
    orders, why = read_orders(root)
    if why:
        problems.append(why)
    else:
        problems += check_orders(root, orders, edges, inner)
    for chain in find_cycles(edges):
        problems.append("include cycle between folders: " + " -> ".join(chain))
        for a, b in zip(chain, chain[1:]):
            problems.append(f"    {edges[(a, b)]}")
    for (a, b), why in sorted(edges.items()):
        la, lb = layer_of(a), layer_of(b)
        if la is None or lb is None:
            problems.append(f"folder outside every layer: {a if la is None else b} ({why})")
        elif lb not in LAYERS[la][1]:
            problems.append(f"{la} may not include {lb}: {a} -> {b} ({why})")
    for path, header, folder in reaches:
        if header != library_header(folder):
            problems.append(f"{path} reaches into another family: {header} "
                            f"(include its library header {library_header(folder)})")
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"{len(edges)} includes between folders, no cycle, every layer in order, "
          "every other family reached through its library header, "
          f"the parts of {', '.join(sorted(orders))} in their declared order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
