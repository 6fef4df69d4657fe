"""Top-level aliases for the subpackages.

``norvane_mcp/orlith`` can also be reached as the top-level package
``orlith`` (when the ``norvane_mcp`` folder itself is on the module search
path).  An extension module must never be loaded twice under two names, so
the alias package is replaced by the real one and every ``orlith.X`` import
is answered with the already loaded ``norvane_mcp.orlith.X`` module.
"""
import importlib
import importlib.abc
import importlib.machinery
import importlib.util
import sys


class _AliasLoader(importlib.abc.Loader):
    def __init__(self, target):
        self._target = target

    def create_module(self, spec):
        return importlib.import_module(self._target)

    def exec_module(self, module):
        pass


class _AliasFinder(importlib.abc.MetaPathFinder):
    def __init__(self, alias, target):
        self._prefix = alias + "."
        self._target = target

    def find_spec(self, fullname, path=None, target=None):
        if not fullname.startswith(self._prefix):
            return None
        real = self._target + fullname[len(self._prefix) - 1:]
        if importlib.util.find_spec(real) is None:
            return None
        return importlib.machinery.ModuleSpec(fullname, _AliasLoader(real))


def alias_package(alias, target):
    """Make ``alias`` (the package being imported now) stand for ``target``."""
    real = importlib.import_module(target)
    if not any(isinstance(f, _AliasFinder) and f._prefix == alias + "." for f in sys.meta_path):
        sys.meta_path.insert(0, _AliasFinder(alias, target))
    sys.modules[alias] = real
    return real
