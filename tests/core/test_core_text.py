"""Text rules, numbers, clock and ids of the shared core, compared with CPython."""
import datetime
import hashlib
import math
import random
import re
import unicodedata
import uuid

import pytest

from norvane_mcp.orlith import _corekit as ck

# Unicode data: Python 3.10 ships 13.0, the ICU on this machine is newer. A
# code point whose answer differs is accepted only when it is unassigned in
# Python's data (a character added by a later Unicode version).


def unassigned_in_python(c):
    return unicodedata.category(chr(c)) == "Cn"


WHITESPACE = [*range(0x09, 0x0E), *range(0x1C, 0x21), 0x85, 0xA0, 0x1680,
              *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
NEAR_MISSES = [0x08, 0x0E, 0x1B, 0x180E, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x7F, 0x21]


# ---------------------------------------------------------------- predicates

def test_whitespace_set_is_pythons():
    assert len(WHITESPACE) == 29
    assert ck.scan("isspace", 0, 0x110000) == [c for c in range(0x110000) if chr(c).isspace()]
    assert ck.scan("isspace", 0, 0x110000) == WHITESPACE


@pytest.mark.parametrize("pred", ["isalnum", "isupper", "isalpha"])
def test_predicates_match_python(pred):
    ours = set(ck.scan(pred, 0, 0x110000))
    theirs = {c for c in range(0x110000) if getattr(chr(c), pred)()}
    # ASCII is exact.
    assert {c for c in ours if c < 0x80} == {c for c in theirs if c < 0x80}
    differ = ours ^ theirs
    assert [hex(c) for c in sorted(differ) if not unassigned_in_python(c)] == []


@pytest.mark.parametrize("ch,alnum,upper", [
    ("a", True, False), ("Z", True, True), ("_", False, False), ("-", False, False),
    ("é", True, False), ("٣", True, False), ("½", True, False), ("Ⅻ", True, True),
    ("〇", True, False), ("\u0301", False, False), ("Ⓐ", False, True), ("ǅ", True, False),
    ("²", True, False), ("日", True, False), ("\ud800", False, False), ("€", False, False),
])
def test_single_code_points(ch, alnum, upper):
    assert ch.isalnum() == alnum and ch.isupper() == upper  # the table itself
    assert ck.isalnum(ord(ch)) == alnum
    assert ck.isupper(ord(ch)) == upper
    assert ck.isword(ord(ch)) == (alnum or ch == "_")


def test_digit_values():
    for c in list(range(0x80)) + [0x663, 0x6F3, 0x966, 0xFF15, 0x1D7CE, 0xB2, 0xBD, 0x2167]:
        ch = chr(c)
        expected = unicodedata.decimal(ch, -1)
        assert ck.digit_value(c) == expected, hex(c)


# ------------------------------------------------------------------ lower()

def test_lower_every_code_point():
    mismatches = [c for c in range(0x110000) if ck.lower(chr(c)) != chr(c).lower()]
    # Only characters that Python 3.10's Unicode data does not know yet differ
    # (U+2C2F, U+A7C0, U+A7D0, U+A7D6, U+A7D8, Vithkuqi capitals, ...).
    assert [hex(c) for c in mismatches if not unassigned_in_python(c)] == []
    assert len(mismatches) < 100


@pytest.mark.parametrize("s", [
    "", "HELLO World 123", "İstanbul", "ΣΑΣ", "ΑΣ", "Σ", "ΑΣ.", "ΑΣ Β", "Α\u0301Σ", "ΑΣ\u0301",
    "ὈΔΥΣΣΕΎΣ", "KELVIN \u212a", "ẞ", "\u0130\u0130", "Ǆ ǅ ǆ", "ΑΣ\ud800", "\ud800ΣΑ",
    "A\ud800B\udfffC", "\ud83d\ude00X", "x" * 1000 + "Σ", "ⒶⒷ", "Ⅻ", "ﬃ", "\U00010400",
])
def test_lower_strings(s):
    assert ck.lower(s) == s.lower()


def test_lower_random_corpus():
    rng = random.Random(1234)
    alphabet = ("AaZz09 _-.':^`\u00ad\u2019ΣσςΑΒΓΔİIıiÉéÅåẞßǅǄ\u0301\u0345ΐΰ\u212a\u2126Ⓐ日本"
                "\U00010400\U0001e900\ud800\udc00 \t\n\u00a0")
    for _ in range(3000):
        s = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))
        assert ck.lower(s) == s.lower(), repr(s)


# ------------------------------------------------------- split() and strip()

@pytest.mark.parametrize("c", WHITESPACE + NEAR_MISSES)
def test_split_strip_each_separator(c):
    sep = chr(c)
    for s in [f"a{sep}b", f"{sep}a{sep}{sep}b{sep}", sep, sep * 3, f"{sep}x", f"x{sep}"]:
        assert ck.split(s) == s.split(), (hex(c), s)
        assert ck.strip(s) == s.strip(), (hex(c), s)
        assert ck.lstrip(s) == s.lstrip(), (hex(c), s)
        assert ck.rstrip(s) == s.rstrip(), (hex(c), s)


def test_split_strip_random_corpus():
    rng = random.Random(99)
    pool = [chr(c) for c in WHITESPACE + NEAR_MISSES] + list("ab日é") + ["\ud800", "\U0001f600"]
    for _ in range(4000):
        s = "".join(rng.choice(pool) for _ in range(rng.randint(0, 10)))
        assert ck.split(s) == s.split(), repr(s)
        assert ck.strip(s) == s.strip(), repr(s)


# ----------------------------------------------- lengths, cuts, substrings

@pytest.mark.parametrize("s", ["", "abc", "héllo wörld", "日本語テキスト", "a\U0001f600b\ud800c"])
def test_length_and_slices(s):
    assert ck.length(s) == len(s)
    bounds = [-10**20, -7, -3, -1, 0, 1, 2, 5, 8, 10**20]
    for a in bounds:
        for b in bounds:
            assert ck.slice(s, a, b) == s[a:b], (s, a, b)
    assert ck.slice(s, 2.9, -1.5) == s[2:-1]


@pytest.mark.parametrize("hay,needle", [
    ("hello world", "o w"), ("hello", ""), ("", ""), ("", "a"), ("日本語", "本"),
    ("naïve", "ve"), ("a\ud800b", "\ud800"), ("a\U0001f600", "\U0001f600"), ("abc", "abcd"),
])
def test_contains(hay, needle):
    assert ck.contains(hay, needle) == (needle in hay)


def test_contains_long_texts():
    # Haystacks long enough to be searched sixteen places at a time, with
    # needles that match only at their ends, at every place and near the end.
    import random
    rnd = random.Random(3)
    for _ in range(400):
        hay = "".join(rnd.choice("abc é") for _ in range(rnd.randint(0, 70)))
        needle = "".join(rnd.choice("abc é") for _ in range(rnd.randint(1, 6)))
        assert ck.contains(hay, needle) == (needle in hay), (hay, needle)
        if hay:
            i = rnd.randrange(len(hay))
            sub = hay[i:i + rnd.randint(1, 20)]
            assert ck.contains(hay, sub)
            assert ck.contains(hay, sub[:-1] + "z") == (sub[:-1] + "z" in hay)


@pytest.mark.parametrize("agent_id,folder", [
    ("", ""), ("a.b", "a_b"), ("a/b", "a_b"), ("a_b", "a_b"), ("a b", "a_b"),
    ("José", "José"), ("Ωmega", "Ωmega"), ("日本", "日本"), ("٣", "٣"), ("e\u0301", "e_"),
    ("½Ⅻ〇²", "½Ⅻ〇²"), ("../../etc", "______etc"), ("a\\b:c", "a_b_c"), ("x-y_z", "x-y_z"),
    ("\ud800", "_"), ("\U0001f600", "_"), ("\x00\n", "__"), ("Ⓐ", "_"),
])
def test_sanitize_id(agent_id, folder):
    expected = "".join(c if c.isalnum() or c in "-_" else "_" for c in agent_id)
    assert expected == folder
    assert ck.sanitize_id(agent_id) == folder


def test_text_arguments_reject_other_kinds():
    with pytest.raises(TypeError, match=r"lower\(\) argument 's' must be str, not bytes"):
        ck.lower(b"ABC")
    with pytest.raises(TypeError):
        ck.split(None)


# ------------------------------------------------------------------ numbers

ROUND_CASES = [0.0625, 0.0025, 0.0015, 0.0005, 1.0005, 2.675, 0.1235, -0.0625, -0.0005,
               0.0, -0.0, 1e-10, -1e-10, 123456.7895, 1e15 + 0.5, 1e22, 1.7976931348623157e308,
               5e-324, 0.9995, 0.3 + 0.05 * 7]


@pytest.mark.parametrize("x", ROUND_CASES)
def test_round3_cases(x):
    r = ck.round3(x)
    assert r == round(x, 3) and math.copysign(1, r) == math.copysign(1, round(x, 3))


def test_round3_ties_and_specials():
    assert ck.round3(0.0625) == 0.062
    assert ck.round3(0.0025) == 0.003
    assert math.isnan(ck.round3(float("nan")))
    assert ck.round3(float("inf")) == float("inf")
    assert ck.round3(float("-inf")) == float("-inf")
    assert ck.round3(True) == 1.0 and ck.round3(7) == 7.0


def test_round3_random_corpus():
    rng = random.Random(20240611)
    xs = []
    for _ in range(100_000):
        kind = rng.random()
        if kind < 0.3:
            xs.append(rng.random())
        elif kind < 0.5:
            xs.append(rng.uniform(-1000, 1000))
        elif kind < 0.7:
            # exact and near ties: k/2000 plus a few ulps
            x = rng.randint(-100000, 100000) / 2000
            xs.append(x + rng.choice([0, 0, math.ulp(x), -math.ulp(x)]))
        elif kind < 0.8:
            xs.append(rng.randint(-10**6, 10**6) / 16384)  # exact binary ties
        elif kind < 0.85:
            # near ties at large magnitudes, where x*1000 carries the most error
            x = rng.randint(-2 * 10**12, 2 * 10**12) / 2000
            xs.append(x + rng.choice([0, math.ulp(x), -math.ulp(x), 2 * math.ulp(x)]))
        else:
            xs.append(math.ldexp(rng.random(), rng.randint(-60, 80)) * rng.choice([1, -1]))
    ours = ck.round3_many(xs)
    bad = [(x, r, round(x, 3)) for x, r in zip(xs, ours) if r != round(x, 3)]
    assert bad == []


GRID = [-10**20, -2**63, -7, -5, -3, -1, 0, 1, 2, 3, 5, 7, 2**63 - 1, 10**20]


@pytest.mark.parametrize("n", [0, 1, 5])
def test_slice_bounds_grid(n):
    data = list(range(n))
    for a in GRID:
        for b in GRID:
            lo, hi = ck.slice_bounds(n, a, b)
            assert data[lo:hi] == data[a:b], (n, a, b)
        assert data[:ck.first_n(n, a)] == data[:a], (n, a)


def test_offset_plus_limit_is_exact():
    data = list(range(6))
    for off in GRID + [10**20 + 3]:
        for lim in GRID + [-(10**20) + 2]:
            lo, hi = ck.offset_limit_bounds(6, off, lim)
            assert data[lo:hi] == data[off:off + lim], (off, lim)


def test_first_n_truncates_numbers():
    assert ck.first_n(10, 2.9) == 2
    assert ck.first_n(10, -1.5) == 9
    assert ck.first_n(10, True) == 1


@pytest.mark.parametrize("keys", [
    [], [1.0], [3.0, 1.0, 2.0], [1.0, 1.0, 1.0], [0.5, 2.0, 0.5, 2.0, 1.0],
    [-0.0, 0.0, -1.0, float("inf"), float("-inf")],
])
def test_rank_descending(keys):
    expected = sorted(range(len(keys)), key=keys.__getitem__, reverse=True)
    assert ck.rank_descending(keys) == expected


def test_rank_descending_reports_nan():
    assert ck.rank_descending([1.0, float("nan"), 2.0]) is None


def test_rank_descending_random_ties():
    rng = random.Random(7)
    for _ in range(200):
        keys = [rng.choice([0.1, 0.2, 0.3, 0.30000000000000004]) for _ in range(rng.randint(0, 30))]
        assert ck.rank_descending(keys) == sorted(range(len(keys)), key=keys.__getitem__, reverse=True)


# -------------------------------------------------------------- clock, ids

ISO_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")


def test_now_iso_shape_and_value():
    before = datetime.datetime.now()
    text = ck.now_iso()
    after = datetime.datetime.now()
    assert ISO_RE.match(text)
    parsed = datetime.datetime.fromisoformat(text)
    assert before <= parsed <= after
    assert parsed.isoformat() == text  # fraction present exactly when non-zero


def test_datetime_arithmetic_matches_python():
    rng = random.Random(5)
    for _ in range(2000):
        base = datetime.datetime(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28),
                                 rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59),
                                 rng.choice([0, rng.randint(0, 999999)]))
        days = rng.randint(-3000, 3000)
        secs = rng.randint(-10**6, 10**6)
        micros = rng.randint(-10**7, 10**7)
        args = (base.year, base.month, base.day, base.hour, base.minute, base.second,
                base.microsecond, days, secs, micros)
        try:
            expected = (base + datetime.timedelta(days=days, seconds=secs,
                                                  microseconds=micros)).isoformat()
        except OverflowError:
            with pytest.raises(OverflowError, match="date value out of range"):
                ck.datetime_plus(*args)
            continue
        assert ck.datetime_plus(*args) == expected
        assert ck.datetime_ordinal(base.year, base.month, base.day) == base.toordinal()


def test_datetime_minus_across_month_and_leap_day():
    assert ck.datetime_plus(2024, 3, 1, 0, 30, 0, 0, -1) == "2024-02-29T00:30:00"
    assert ck.datetime_plus(2024, 1, 1, 0, 0, 0, 0, 0, -3600) == "2023-12-31T23:00:00"
    assert ck.datetime_plus(2024, 1, 1, 0, 0, 0, 5, 0) == "2024-01-01T00:00:00.000005"


def test_uuid4():
    seen = set()
    for _ in range(500):
        text = ck.uuid4()
        u = uuid.UUID(text)
        assert u.version == 4 and u.variant == uuid.RFC_4122
        assert str(u) == text and len(text) == 36
        seen.add(text)
    assert len(seen) == 500


@pytest.mark.parametrize("data", [b"", b"abc", "héllo wörld".encode(), bytes(range(256)) * 100])
def test_sha256(data):
    assert ck.sha256_hex(data) == hashlib.sha256(data).hexdigest()
