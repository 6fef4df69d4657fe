"""Entry points of the installed console programs (``orlith-vaultprobe`` and
``orlith-schemascout``): the command line, --help, and the one-line advice
when the protocol SDK is missing. The programs themselves are the native
modules ``norvane_mcp.orlith.vaultprobe`` and ``norvane_mcp.orlith.schemascout``.
"""
import argparse
import os
import signal
import sys
import textwrap

LISTER_INSTALL = "pip install 'norvane-mcp[lister]'"


def _parser(prog, description, command=None):
    """The program's parser. The description is wrapped here, and a command
    to copy (`command`) follows on a line of its own, never broken."""
    text = textwrap.fill(description, width=72)
    if command:
        text += "\n\n  " + command
    return argparse.ArgumentParser(prog=prog, description=text,
                                   formatter_class=argparse.RawDescriptionHelpFormatter)


# Exit statuses of the probe besides 0 (a completed run) and 2 (a usage
# error, from argparse): a run whose step failed, an interruption (Ctrl-C)
# and a reader that went away (as `orlith-vaultprobe | head`), the last two
# as a shell reports a program ended by SIGINT or SIGPIPE (128 + signal).
FAILED = 1
INTERRUPTED = 128 + signal.SIGINT
BROKEN_PIPE = 128 + signal.SIGPIPE


def _quiet_stdout():
    """Points the standard output at the null device, so that the flush at
    the interpreter's exit finds no broken pipe to report."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def vaultprobe(argv=None):
    """Runs the memory-store probe; returns the exit status: 0 for a completed
    run, 1 when a step failed, 130 on Ctrl-C, 141 when the output's reader
    went away."""
    _parser(
        "orlith-vaultprobe",
        "Runs the agent memory store end to end in the scratch folder ./.orlith_test_data: "
        "adds five sample memories, runs keyword and hybrid searches, prints the results and "
        "the vector statistics, then asks whether to remove the folder (a closed input "
        "answers no). Exit status: 0 for a completed run, 1 when a step failed, 130 on "
        "Ctrl-C, 141 when the reader of the output went away. Pipe the answer in to run "
        "unattended:",
        "echo y | orlith-vaultprobe",
    ).parse_args(argv)
    try:
        from norvane_mcp.orlith import vaultprobe as probe

        status = probe._run()
        if sys.stdout is not None:
            sys.stdout.flush()
    except KeyboardInterrupt:
        # Ends the question's line; no trace.
        if sys.stderr is not None:
            try:
                sys.stderr.write("\n")
                sys.stderr.flush()
            except (OSError, ValueError):
                pass
        return INTERRUPTED
    except BrokenPipeError:
        _quiet_stdout()
        return BROKEN_PIPE
    return FAILED if status else 0


def schemascout(argv=None):
    """Runs the protocol-types lister; returns the exit status."""
    _parser(
        "orlith-schemascout",
        "Walks every module of the protocol SDK (package mcp) and prints each module's name, "
        "the names in it that contain \"Message\", and an error line for each module that "
        "cannot be imported. Needs the SDK:",
        LISTER_INSTALL,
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
