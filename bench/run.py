"""Run the benchmarks: every bench/bench_*.py (or the names given) as a script.

Each benchmark prints its own figures; this runner only sequences them.
"""
import pathlib
import runpy
import sys

here = pathlib.Path(__file__).resolve().parent
names = sys.argv[1:]
scripts = sorted(here.glob("bench_*.py"))
if names:
    scripts = [p for p in scripts if any(n in p.stem for n in names)]
for script in scripts:
    print(f"== {script.stem}", flush=True)
    runpy.run_path(str(script), run_name="__main__")
