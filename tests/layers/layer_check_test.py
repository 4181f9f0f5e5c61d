#!/usr/bin/python3
"""Self-test of layer_check.py: a three-layer scratch tree (low <- mid <- high), built
into real static libraries, first sound and then with one fault planted per case."""

import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).with_name("layer_check.py")

# low/base.cpp also calls a function that no layer defines: the C library, Vulkan and
# xcb look like that to the check, and must not count as a layer's symbol.
SOUND_TREE = {
    "low/base.hpp": "int lowValue();\n",
    "low/base.cpp": '#include "low/base.hpp"\n'
                    'extern "C" int outside_every_layer();\n'
                    "int lowValue() { return outside_every_layer(); }\n",
    "mid/middle.hpp": "int midValue();\n",
    "mid/middle.cpp": '#include "mid/middle.hpp"\n#include "low/base.hpp"\n'
                      "int midValue() { return lowValue() + 1; }\n",
    # high uses low only through mid: allowed.
    "high/top.hpp": "int highValue();\n",
    "high/top.cpp": '#include "high/top.hpp"\n#include "mid/middle.hpp"\n#include "low/base.hpp"\n'
                    "int highValue() { return midValue() + lowValue(); }\n",
}
LAYERS = [
    ("low", [], ["low/base.hpp", "low/base.cpp"]),
    ("mid", ["low"], ["mid/middle.hpp", "mid/middle.cpp"]),
    ("high", ["mid"], ["high/top.hpp", "high/top.cpp"]),
]


def build_tree(work, files, layers):
    """Writes `files` under work/src, compiles each layer into work/lib<name>.a and
    writes the manifest; returns its path."""
    root = work / "src"
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    entries = []
    for name, uses, named in layers:
        objects = []
        for relative in named:
            if relative.endswith(".cpp") and (root / relative).is_file():
                obj = work / (relative.replace("/", "_") + ".o")
                subprocess.run(["c++", "-std=c++20", "-c", "-I", str(root), "-o", str(obj),
                                str(root / relative)], check=True)
                objects.append(str(obj))
        archive = work / f"lib{name}.a"
        subprocess.run(["ar", "rcs", str(archive), *objects], check=True)
        entries.append({"name": name, "kind": "STATIC", "archive": str(archive),
                        "uses": uses, "files": named})
    manifest = work / "layers.json"
    manifest.write_text(json.dumps({"source_root": str(root), "layers": entries}))
    return manifest


def run_check(manifest):
    result = subprocess.run([sys.executable, str(CHECK), str(manifest)],
                            capture_output=True, text=True, check=False)
    return result.returncode, result.stdout + result.stderr


def with_file(name, text, *more):
    """SOUND_TREE with `name` set to `text`, and each further (name, text) pair too."""
    files = dict(SOUND_TREE)
    files[name] = text
    files.update(more)
    return files


def with_layer_files(layer, extra):
    return [(name, uses, named + extra if name == layer else named)
            for name, uses, named in LAYERS]


class LayerCheckTest(unittest.TestCase):
    def test_sound_tree_passes(self):
        with tempfile.TemporaryDirectory() as scratch:
            status, output = run_check(build_tree(Path(scratch), SOUND_TREE, LAYERS))
        self.assertEqual(status, 0, output)
        self.assertIn("3 layers, 6 files, no problem", output)

    def test_each_planted_fault_fails_with_its_own_line(self):
        cases = [
            ("upward include",
             with_file("low/base.cpp", '#include "low/base.hpp"\n#include "mid/middle.hpp"\n'
                                       "int lowValue() { return 1; }\n"),
             LAYERS,
             ["src/low/base.cpp (low) includes mid/middle.hpp of mid, "
              "which low does not use"]),
            # A header reaching up is as wrong as a source doing it.
            ("upward include from a header",
             with_file("low/base.hpp", '#include "mid/middle.hpp"\nint lowValue();\n'),
             LAYERS,
             ["src/low/base.hpp (low) includes mid/middle.hpp of mid, which low does not use"]),
            # The compiler finds these beside the including file or below the include root
            # as well as it finds the plain form, so the check must too.
            ("upward include by a relative path",
             with_file("low/base.cpp", '#include "low/base.hpp"\n#include "../mid/middle.hpp"\n'
                                       "int lowValue() { return 1; }\n"),
             LAYERS,
             ["src/low/base.cpp (low) includes ../mid/middle.hpp (src/mid/middle.hpp) of mid, "
              "which low does not use"]),
            # One folder may hold files of several layers.
            ("upward include of a neighbour in the same folder",
             with_file("low/base.cpp", '#include "low/base.hpp"\n#include "port.hpp"\n'
                                       "int lowValue() { return 1; }\n",
                       ("low/port.hpp", "int portValue();\n")),
             with_layer_files("high", ["low/port.hpp"]),
             ["src/low/base.cpp (low) includes port.hpp (src/low/port.hpp) of high, "
              "which low does not use"]),
            ("upward include in angle brackets",
             with_file("low/base.cpp", '#include "low/base.hpp"\n#include <mid/middle.hpp>\n'
                                       "int lowValue() { return 1; }\n"),
             LAYERS,
             ["src/low/base.cpp (low) includes mid/middle.hpp of mid, which low does not use"]),
            # The call is declared by hand, so only the archive shows the dependency.
            ("undeclared dependency",
             with_file("low/base.cpp", '#include "low/base.hpp"\nint highValue();\n'
                                       "int lowValue() { return highValue(); }\n"),
             LAYERS,
             ["liblow.a (low) needs highValue(), defined by high, which low does not use"]),
            # The reach up hides in a header's inline function, emitted where it is used.
            ("undeclared dependency through an inline function",
             with_file("low/base.hpp", "int lowValue();\nint highValue();\n"
                                       "inline int viaInline() { return highValue(); }\n",
                       ("low/base.cpp", '#include "low/base.hpp"\n'
                                        "int lowValue() { return viaInline(); }\n")),
             LAYERS,
             ["liblow.a (low) needs highValue(), defined by high, which low does not use"]),
            ("dependency on a layer two steps up",
             with_file("mid/middle.cpp", '#include "mid/middle.hpp"\nint highValue();\n'
                                         "int midValue() { return highValue(); }\n"),
             LAYERS,
             ["libmid.a (mid) needs highValue(), defined by high, which mid does not use"]),
            ("file named by no layer",
             with_file("low/stray.cpp", "int stray() { return 2; }\n"),
             LAYERS,
             ["src/low/stray.cpp is named by no layer"]),
            ("named file missing",
             SOUND_TREE,
             with_layer_files("mid", ["mid/gone.hpp"]),
             ["src/mid/gone.hpp is named by mid but does not exist"]),
            ("file named by two layers",
             SOUND_TREE,
             with_layer_files("high", ["low/base.hpp"]),
             ["src/low/base.hpp is named by low and high"]),
            ("use of an unknown layer",
             SOUND_TREE,
             [(name, uses + ["lowest"] if name == "low" else uses, named)
              for name, uses, named in LAYERS],
             ["low uses lowest, which is not a layer"]),
            ("cycle",
             SOUND_TREE,
             [(name, uses + ["mid"] if name == "low" else uses, named)
              for name, uses, named in LAYERS],
             ["low uses mid, which uses low back", "mid uses low, which uses mid back"]),
        ]
        for label, files, layers, expected in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as scratch:
                status, output = run_check(build_tree(Path(scratch), files, layers))
                self.assertEqual(status, 1, output)
                for line in expected:
                    self.assertIn(f"layer check: {line}\n", output)
                self.assertIn(f"layer check: {len(expected)} problem(s)", output)


if __name__ == "__main__":
    unittest.main()
