"""Main job placeholder: imports the native core."""
import norvane_mcp.orlith._corekit  # noqa: F401

print("norvane_mcp core loaded")
