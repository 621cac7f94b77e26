#!/usr/bin/env python3
"""The layer check: every #include "..." in src/ runs to its own layer or one below.

The table is the ostrel_layer lines of CMakeLists.txt, bottom to top: the folders of one line form one
layer, and a folder may include the folders of its own line and of every line above it. A source or
header in a folder that no line names, or an include of such a folder, fails as well, so a new folder
finds its place in the table before it is used.

    tools/check_layers.py [repository root]
"""

import os
import re
import sys

LAYER_LINE = re.compile(r"^\s*ostrel_layer\(\s*([A-Za-z0-9_]+)\s+([^)]*)\)", re.MULTILINE)
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".inc")


def read_layers(root):
    """[(name, [folder, ...])] in the order of CMakeLists.txt; LIBS and what follows are not folders."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    layers = []
    for match in LAYER_LINE.finditer(text):
        words = match.group(2).split()
        folders = words[: words.index("LIBS")] if "LIBS" in words else words
        layers.append((match.group(1), folders))
    return layers


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    layers = read_layers(root)
    if not layers:
        print("no ostrel_layer lines in CMakeLists.txt")
        return 1
    rank = {}
    for index, (_, folders) in enumerate(layers):
        for folder in folders:
            rank[folder] = index
    # Longest folder first, so that a file finds the most specific folder that holds it.
    by_length = sorted(rank, key=len, reverse=True)

    def folder_of(path):
        for folder in by_length:
            if path.startswith(folder + "/"):
                return folder
        return None

    def layer_name(folder):
        return layers[rank[folder]][0]

    problems = []
    src = os.path.join(root, "src")
    for directory, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.relpath(os.path.join(directory, name), src).replace(os.sep, "/")
            own = folder_of(path)
            if own is None:
                problems.append(f"src/{path}: its folder is in no layer (add an ostrel_layer line to CMakeLists.txt)")
                continue
            with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in INCLUDE_LINE.finditer(text):
                included = match.group(1)
                line = text.count("\n", 0, match.start()) + 1
                if "/" not in included:
                    continue  # beside the including file, in its own folder
                target = folder_of(included)
                if target is None:
                    problems.append(f"src/{path}:{line}: includes {included}, whose folder is in no layer")
                elif rank[target] > rank[own]:
                    problems.append(
                        f"src/{path}:{line}: {own} ({layer_name(own)}) includes {included}: "
                        f"{target} lies in the higher layer {layer_name(target)}")
    if problems:
        print("Includes that leave the layer table:")
        print("\n".join(problems))
        return 1
    print("layer table kept: " + " < ".join("+".join(folders) for _, folders in layers))
    return 0


if __name__ == "__main__":
    sys.exit(main())
