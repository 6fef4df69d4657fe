"""Agent memory: record store, vector index, retriever, folder view, console programs."""
if __name__ != "norvane_mcp.orlith":
    # Imported as the top-level package (the folder norvane_mcp is on the
    # module search path): stand for the real package, never load twice.
    import os as _os
    import sys as _sys
    try:
        import norvane_mcp._alias as _alias
    except ImportError:
        _sys.path.append(_os.path.dirname(_os.path.dirname(_os.path.dirname(_os.path.abspath(__file__)))))
        import norvane_mcp._alias as _alias
    _alias.alias_package(__name__, "norvane_mcp.orlith")


def __getattr__(name):
    # The memory store is offered at package level (`from orlith import
    # LocalRecallbook`) without loading it before it is asked for.
    if name == "LocalRecallbook":
        from norvane_mcp.orlith.recallbook import LocalRecallbook
        return LocalRecallbook
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
