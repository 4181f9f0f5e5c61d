#!/usr/bin/python3
"""Checks the source tree against the layer graph that the build wrote (layers.json).

Fails, naming each offence, when
- a file of the source tree is named by no layer, or a named file is missing;
- a file includes a header of a layer that its own layer does not use (directly or
  through the layers it uses);
- the layers' uses form a cycle, or name something that is not a layer;
- a layer's static library needs a symbol that no layer it uses defines, but a layer it
  does not use does (found with nm).

Usage: layer_check.py LAYERS_JSON
"""

import json
import re
import subprocess
import sys
from pathlib import Path

SOURCE_SUFFIXES = {".cpp", ".hpp", ".S", ".c", ".h"}
# Quoted and angled includes alike: both reach src/ through the layers' include root.
INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]', re.MULTILINE)


def closure(layers, name):
    """The layers `name` may use: itself and everything its USES reach."""
    seen = set()
    pending = [name]
    while pending:
        current = pending.pop()
        if current in seen:
            continue
        seen.add(current)
        pending.extend(layers[current]["uses"])
    return seen


def check_graph(layers):
    problems = []
    for layer in layers.values():
        for used in layer["uses"]:
            if used not in layers:
                problems.append(f"{layer['name']} uses {used}, which is not a layer")
    if problems:
        return problems
    for layer in layers.values():
        # Use runs one way only: a cycle would let each layer of it reach the others.
        for used in layer["uses"]:
            if layer["name"] in closure(layers, used):
                problems.append(f"{layer['name']} uses {used}, which uses {layer['name']} back")
    return problems


def check_coverage(root, owner):
    problems = []
    present = {
        str(path.relative_to(root))
        for path in root.rglob("*")
        if path.is_file() and path.suffix in SOURCE_SUFFIXES
    }
    for file in sorted(present - owner.keys()):
        problems.append(f"src/{file} is named by no layer")
    for file in sorted(owner.keys() - present):
        problems.append(f"src/{file} is named by {owner[file]} but does not exist")
    return problems


def resolve_include(root, file, header, quoted):
    """The file below `root` that the compiler opens for this include, as a path relative
    to `root`, or None when it opens none there (a system header). Like the compiler, a
    quoted include is looked for beside the including file first ("x.hpp", "../a/x.hpp"),
    then below the include root."""
    bases = [(root / file).parent, root] if quoted else [root]
    for base in bases:
        candidate = (base / header).resolve()
        if candidate.is_file() and candidate.is_relative_to(root):
            return candidate.relative_to(root).as_posix()
    return None


def check_includes(root, layers, owner):
    problems = []
    for file, layer in sorted(owner.items()):
        path = root / file
        if not path.is_file():
            continue
        allowed = closure(layers, layer)
        for opener, header in INCLUDE.findall(path.read_text(errors="replace")):
            resolved = resolve_include(root, file, header, opener == '"')
            target = owner.get(resolved)
            if target is None or target in allowed:
                continue
            written = header if header == resolved else f"{header} (src/{resolved})"
            problems.append(
                f"src/{file} ({layer}) includes {written} of {target}, "
                f"which {layer} does not use")
    return problems


def nm_symbols(archive, *flags):
    """Symbol names that `nm` lists for `archive` with the given flags."""
    result = subprocess.run(
        ["nm", "--format=posix", *flags, archive],
        capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"nm {archive}: {result.stderr.strip()}")
    symbols = set()
    for line in result.stdout.splitlines():
        fields = line.split()
        # Member headers ("lib.a[x.o]:") have one field; symbol lines name and type first.
        if len(fields) >= 2 and len(fields[1]) == 1:
            symbols.add(fields[0])
    return symbols


def demangle(symbol):
    result = subprocess.run(["c++filt", symbol], capture_output=True, text=True, check=False)
    return result.stdout.strip() or symbol


def check_symbols(layers):
    problems = []
    archives = {name: layer["archive"] for name, layer in layers.items() if layer["archive"]}
    for name, archive in archives.items():
        if not Path(archive).is_file():
            problems.append(f"{name}: {archive} has not been built")
    if problems:
        return problems
    defined = {name: nm_symbols(archive, "--defined-only") for name, archive in archives.items()}
    for name, archive in sorted(archives.items()):
        allowed = closure(layers, name)
        needed = nm_symbols(archive, "--undefined-only") - defined[name]
        for symbol in sorted(needed):
            definers = {other for other, symbols in defined.items() if symbol in symbols}
            if not definers or definers & allowed:
                continue  # outside every layer (C library, Vulkan, xcb), or declared
            problems.append(
                f"{Path(archive).name} ({name}) needs {demangle(symbol)}, defined by "
                f"{', '.join(sorted(definers))}, which {name} does not use")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    manifest = json.loads(Path(argv[1]).read_text())
    root = Path(manifest["source_root"]).resolve()
    layers = {layer["name"]: layer for layer in manifest["layers"]}
    owner = {}
    problems = check_graph(layers)
    for layer in manifest["layers"]:
        for file in layer["files"]:
            if file in owner:
                problems.append(f"src/{file} is named by {owner[file]} and {layer['name']}")
            owner[file] = layer["name"]
    graph_sound = not problems
    problems += check_coverage(root, owner)
    if graph_sound:
        # Includes and symbols are only meaningful once every layer and file has one owner.
        problems += check_includes(root, layers, owner)
        problems += check_symbols(layers)
    for problem in problems:
        print(f"layer check: {problem}")
    if problems:
        print(f"layer check: {len(problems)} problem(s)")
        return 1
    print(f"layer check: {len(layers)} layers, {len(owner)} files, no problem")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
