"""The floor plan's include rule, checked: each folder may include only the
layers its row in docs/architecture.md admits; and its namespace rule: a
folder's code opens only the namespace its row names.

    python scripts/check_layers.py        lists each forbidden include or namespace, exits 1 if any

A layer is named by the folder a header lives in (`orlith/core/...`,
`orlith/engine/<family>/...`, `orlith/kit/...`, `orlith/bound/<family>/...`);
`orlith/api.hpp` is open to every layer. Sources and their headers
(`src/X/...` and `include/orlith/X/...`) follow the same row.
"""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
PYTHON_HEADERS = ("Python.h", "nanobind/")


def layer_of(path: str):
    """(layer, family) of a tracked file, or None for files no rule covers."""
    p = path.split("/")
    if p[0] == "include" and p[1:2] == ["orlith"]:
        p = ["src"] + p[2:]
    if p[0] == "src" and len(p) > 2:
        if p[1] in ("core", "kit"):
            return (p[1], None)
        if p[1] in ("engine", "bound") and len(p) > 3:
            return (p[1], p[2])
        if p[1] == "modules":
            return ("modules", None)
    if path.startswith(("tests/cpp/", "fuzz/")):
        return ("native_tests", None)
    return None


def allowed(src, target) -> bool:
    """May a file of layer `src` include a header of layer `target`?"""
    layer, family = src
    t_layer, t_family = target
    if t_layer == "api" or t_layer == "core":
        return True
    if layer == "core":
        return False
    if layer == "engine":  # its own family's engine only
        return t_layer == "engine" and t_family == family
    if layer == "kit":
        return t_layer == "kit"
    if layer == "bound":  # the kit, its own engine, and siblings' bound code (their roads)
        return t_layer == "kit" or t_layer == "bound" or (t_layer == "engine" and t_family == family)
    if layer == "native_tests":  # the core's and the engines' tests link no Python
        return t_layer == "engine"
    return True  # modules register whatever they bind


NAMESPACE = re.compile(r"^\s*namespace\s+(?:ORLITH_API\s+)?([A-Za-z_][\w:]*)\s*\{", re.M)
FAMILIES = ("memory", "objstore", "vectors", "code")


def namespace_faults(path: str, src, text: str):
    """Named namespaces a file opens that its folder's row does not name:
    `orlith::<area>` in the core (no family's name), `orlith::<family>` in an
    engine folder, `orlith::py` in the kit, `orlith::<module>` in bound code
    (the module its file is named for) and in a module's folder; a nested
    `detail` (in the kit also `capi`, its C API forms; in bound code one
    module's group of steps) is fine."""
    layer, family = src
    if layer == "native_tests":
        return []
    parts = path.split("/")
    if layer == "modules":
        want = parts[-2]
    elif layer == "bound":
        want = None  # the file's module: its name, or a prefix of it before "_"
    else:
        want = {"engine": family, "kit": "py"}.get(layer)
    names, at = [], 0
    for m in NAMESPACE.finditer(text):
        named = [n for n in m.group(1).split("::") if n != "orlith"]
        if named and not names:
            at = m.start()
        names.extend(named)
    faults = []
    if not names:
        return faults
    first = names[0]
    stem = pathlib.PurePath(path).stem
    if layer == "bound":
        ok = stem == first or stem.startswith(first + "_")
    elif layer == "core":
        ok = first not in FAMILIES
    else:
        ok = first == want
    if not ok:
        line = text.count("\n", 0, at) + 1
        faults.append(f"{path}:{line}: namespace {first} does not follow the folder's rule")
    nested = ("detail", "capi") if layer == "kit" else ("detail",)
    rest = [n for n in names[1:] if n != first and n not in nested]
    if rest and layer != "bound":
        faults.append(f"{path}: namespaces {', '.join(sorted(set(rest)))} beside {first}")
    return faults


def target_layer(header: str):
    p = header.split("/")
    if p[0] != "orlith":
        return None
    if p[1:] == ["api.hpp"]:
        return ("api", None)
    if p[1] in ("core", "kit"):
        return (p[1], None)
    if p[1] in ("engine", "bound") and len(p) > 3:
        return (p[1], p[2])
    return ("unknown", None)


def main() -> int:
    files = subprocess.run(
        ["git", "ls-files", "--", "*.cpp", "*.hpp", "*.h"], cwd=ROOT, capture_output=True, text=True, check=True
    ).stdout.split()
    faults = []
    for path in files:
        src = layer_of(path)
        if src is None:
            continue
        text = (ROOT / path).read_text(encoding="utf-8")
        faults.extend(namespace_faults(path, src, text))
        for m in INCLUDE.finditer(text):
            header = m.group(2)
            line = text.count("\n", 0, m.start()) + 1
            if src[0] in ("core", "engine", "native_tests") and header.startswith(PYTHON_HEADERS):
                faults.append(f"{path}:{line}: {src[0]} code includes {header} (no Python below the kit)")
                continue
            target = target_layer(header)
            if target is None:
                continue
            if target[0] == "unknown" or not allowed(src, target):
                where = src[0] + (f"/{src[1]}" if src[1] else "")
                faults.append(f"{path}:{line}: {where} may not include {header}")
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) or namespace(s) break the floor plan (docs/architecture.md)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
