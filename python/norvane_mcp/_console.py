"""Entry points of the installed console programs (``orlith-vaultprobe`` and
``orlith-schemascout``): the command line, --help, and the one-line advice
when the protocol SDK is missing. The programs themselves are the native
modules ``norvane_mcp.orlith.vaultprobe`` and ``norvane_mcp.orlith.schemascout``.
"""
import argparse
import sys

LISTER_INSTALL = "pip install 'norvane-mcp[lister]'"


def _parser(prog, description):
    return argparse.ArgumentParser(prog=prog, description=description)


def vaultprobe(argv=None):
    """Runs the memory-store probe; returns the exit status."""
    _parser(
        "orlith-vaultprobe",
        "Runs the agent memory store end to end in the scratch folder ./.orlith_test_data: "
        "adds five sample memories, runs keyword and hybrid searches, prints the results and "
        "the vector statistics, then asks whether to remove the folder (a closed input "
        "answers no). Pipe the answer in to run unattended: echo y | orlith-vaultprobe",
    ).parse_args(argv)
    from norvane_mcp.orlith import vaultprobe as probe

    probe.main()
    return 0


def schemascout(argv=None):
    """Runs the protocol-types lister; returns the exit status."""
    _parser(
        "orlith-schemascout",
        "Walks every module of the protocol SDK (package mcp) and prints each module's name, "
        "the names in it that contain \"Message\", and an error line for each module that "
        f"cannot be imported. Needs the SDK: {LISTER_INSTALL}",
    ).parse_args(argv)
    try:
        # The listing runs while the module loads.
        import norvane_mcp.orlith.schemascout  # noqa: F401
    except ModuleNotFoundError as e:
        if e.name not in ("mcp", "mcp.types"):
            raise
        print(f"orlith-schemascout: the protocol SDK (package mcp) is not installed; "
              f"install it with: {LISTER_INSTALL}", file=sys.stderr)
        return 1
    return 0
