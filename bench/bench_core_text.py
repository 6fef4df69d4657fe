"""Core text rules and numbers against the interpreter's own str and round."""
import random

from common import best_of, report
from norvane_mcp.orlith import _corekit as ck

rng = random.Random(1)
words = ["Memory", "retrieval", "ΣΥΣΤΗΜΑ", "café", "İstanbul", "data", "日本語", "vector"]
text = " ".join(rng.choice(words) for _ in range(200_000))
ascii_text = " ".join(rng.choice(["Alpha", "beta", "GAMMA", "delta"]) for _ in range(200_000))
xs = [rng.uniform(-1000, 1000) for _ in range(200_000)]

report("lower (mixed scripts, 1.6 MB)", best_of(lambda: ck.lower(text)), best_of(lambda: text.lower()))
report("lower (ASCII, 1.2 MB)", best_of(lambda: ck.lower(ascii_text)), best_of(lambda: ascii_text.lower()))
report("split (mixed scripts)", best_of(lambda: ck.split(text)), best_of(lambda: text.split()))
report("round3 x 200k", best_of(lambda: ck.round3_many(xs)), best_of(lambda: [round(x, 3) for x in xs]))
keys = [rng.choice([0.1, 0.2, 0.3]) for _ in range(200_000)]
report("rank descending x 200k", best_of(lambda: ck.rank_descending(keys)),
       best_of(lambda: sorted(range(len(keys)), key=keys.__getitem__, reverse=True)))
