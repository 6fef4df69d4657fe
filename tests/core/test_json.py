"""JSON reading and writing, compared with CPython's json module itself."""
import collections
import datetime
import decimal
import enum
import json
import math
import pathlib
import random
import struct
import sys
import threading

import pytest

from norvane_mcp.orlith import _corekit as ck


# ---------------------------------------------------------------- helpers

def py_records(obj):
    return json.dumps(obj, indent=2, ensure_ascii=True, default=str)


def py_vectors(obj):
    return json.dumps(obj)


def outcome(fn, *args):
    """('ok', value) or ('err', class, message, extra attributes)."""
    try:
        return ("ok", fn(*args))
    except json.JSONDecodeError as e:
        return ("err", type(e), str(e), (e.msg, e.doc, e.pos, e.lineno, e.colno))
    except UnicodeDecodeError as e:
        return ("err", type(e), str(e), (e.encoding, e.object, e.start, e.end, e.reason))
    except Exception as e:  # noqa: BLE001 - the class itself is compared
        return ("err", type(e), str(e), None)


def same(a, b):
    """Equal values of the same kinds (1 vs 1.0 vs True, -0.0, NaN, key order)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return repr(a) == repr(b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def py_loads(data):
    return json.loads(data.decode("utf-8"))


def assert_same_outcome(ours, theirs):
    assert ours[0] == theirs[0], (ours, theirs)
    if ours[0] == "ok":
        assert same(ours[1], theirs[1]), (ours, theirs)
    else:
        assert ours[1:] == theirs[1:]


# ---------------------------------------------------------------- writer

class IntSub(int):
    def __repr__(self):
        return "IntSub!"

    __str__ = __repr__


class FloatSub(float):
    def __repr__(self):
        return "FloatSub!"


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


class Color(enum.IntEnum):
    RED = 7


class Shade(str, enum.Enum):
    DARK = "d\u00e4rk"


class BackwardsList(list):
    """The indenting encoder iterates it; the compact one reads its storage."""

    def __iter__(self):
        return iter(list.__iter__(self).__reduce__()[1][0][::-1])


class LyingList(list):
    def __len__(self):
        return 0


class ItemsDict(dict):
    def items(self):
        return [("swapped", 1)] + list(dict.items(self))


class Weird:
    def __str__(self):
        return "wéird\n\u2028"


FLOATS = [0.0, -0.0, 1.0, -1.5, 0.1, 1e-05, 0.0001, 0.00012345, 1e16, 1e15, 1.5e16, 123456789012345678.0,
          1000000000000000.0, 9999999999999998.0, 1e22, 1e-7, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
          math.pi, -math.e, 1 / 3, 2 ** 53 + 0.0, 1e100, 1.234e-100, float("inf"), float("-inf"), float("nan")]

STRINGS = ["", "plain", 'quote " back \\ slash /', "\x00\x01\x1f\x7f\x80\x9f\xa0\xff", "\b\f\n\r\t",
           "caf\u00e9 \u4e2d\u6587 \u20ac", "\U0001F600\U00010000\U0010FFFF", "\ud800", "\udfff x \ud83d",
           "\ud83d\ude00", "\ufeff\u2028\u2029", "a" * 40 + "\u00e9" + "b" * 40]

VALUES = [
    None, True, False, 0, -1, 2 ** 63 - 1, 2 ** 63, -(2 ** 63), -(2 ** 63) - 1, 2 ** 70, -(10 ** 40),
    FLOATS, STRINGS,
    {"k": "v", "n": [], "m": {}, "l": [[], {}, [[]]], "e": ""},
    {1: "int", 2.5: "float", True: "t", False: "f", None: "n", -0.0: "z", float("nan"): "nan", 2 ** 80: "big",
     float("inf"): "inf"},
    {1: "a", "1": "b"},
    (1, (2, 3), ()),
    [IntSub(5), FloatSub(2.5), StrSub("sub\u00e9"), ListSub([1, 2]), DictSub(a=1), Color.RED, Shade.DARK,
     collections.OrderedDict([("z", 1), ("a", 2)])],
    [BackwardsList([1, 2, 3]), LyingList([4, 5]), ItemsDict(a=2), DictSub(), ListSub()],
    {IntSub(3): "intsub key", FloatSub(0.5): "floatsub key", Color.RED: "enum key", StrSub("s"): "strsub key"},
    {"\u00e9\U0001F600": {"\ud800": [1, 2.0, "x"]}},
]

# Only the record writer turns these into text.
DEFAULT_ONLY = [
    datetime.datetime(2024, 1, 2, 3, 4, 5), datetime.date(2024, 1, 2), {3}, frozenset(), decimal.Decimal("1.10"),
    b"bytes", pathlib.PurePosixPath("/a/b"), Weird(), object, complex(1, 2), range(3),
    {"nested": [{"when": datetime.datetime(2024, 5, 6, 7, 8, 9, 10)}]},
]


@pytest.mark.parametrize("value", VALUES + DEFAULT_ONLY, ids=repr)
def test_records_writer_is_byte_identical(value):
    assert ck.dumps_records(value) == py_records(value)
    assert ck.dumps_via_dom(value, True, True) == py_records(value)


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_vectors_writer_is_byte_identical(value):
    assert ck.dumps_vectors(value) == py_vectors(value)
    assert ck.dumps_via_dom(value, False, False) == py_vectors(value)


def test_float_repr_matches_on_random_bit_patterns():
    rnd = random.Random(1234)
    for _ in range(20000):
        x = struct.unpack("<d", rnd.getrandbits(64).to_bytes(8, "little"))[0]
        assert ck.float_repr(x) == repr(x)
    for x in FLOATS:
        assert ck.float_repr(x) == repr(x)


def _cyclic_list():
    a = [1]
    a.append([a])
    return a


def _cyclic_dict():
    d = {"x": 1}
    d["self"] = {"again": d}
    return d


class BadStr:
    def __str__(self):
        raise KeyError("boom")


class NotStr:
    def __str__(self):
        return 5


ERROR_CASES = [
    {(1, 2): 1}, {frozenset(): 1}, {datetime.date(2024, 1, 1): 1}, {b"k": 1},
    _cyclic_list(), _cyclic_dict(),
    [BadStr()], [NotStr()], {1j: 1},
    [10 ** 5000],
]


@pytest.mark.parametrize("value", ERROR_CASES, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("records", [True, False])
def test_writer_errors_match(value, records):
    ours = ck.dumps_records if records else ck.dumps_vectors
    theirs = py_records if records else py_vectors
    assert_same_outcome(outcome(ours, value), outcome(theirs, value))
    dom = outcome(ck.dumps_via_dom, value, records, records)
    assert dom[0] == "err" and dom[1] is outcome(theirs, value)[1]


@pytest.mark.parametrize("value", [{1, 2}, b"x", datetime.date(2024, 1, 1), object()], ids=repr)
def test_vectors_writer_refuses_what_json_cannot_hold(value):
    assert_same_outcome(outcome(ck.dumps_vectors, [value]), outcome(py_vectors, [value]))


def test_dict_changed_by_str_during_write():
    d = {}

    class Grow:
        def __str__(self):
            d["new"] = 1
            return "g"

    d.update(a=Grow(), b=2)
    theirs = outcome(py_records, d)
    d.pop("new")
    assert_same_outcome(outcome(ck.dumps_records, d), theirs)


def _nested_lists(n):
    v = []
    for _ in range(n):
        v = [v]
    return v


def _nested_dicts(n):
    v = {}
    for _ in range(n):
        v = {"k": v}
    return v


def _in_small_thread(fn, *args):
    """fn(*args) on a thread with a 1 MiB stack and the recursion limit lifted: its exception."""
    result = []

    def run():
        try:
            fn(*args)
            result.append(None)
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            result.append(e)

    old_size = threading.stack_size(1 << 20)
    old_limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10 ** 6)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old_size)
        sys.setrecursionlimit(old_limit)
    return result[0]


@pytest.mark.parametrize("fn", [ck.dumps_records, ck.dumps_vectors, lambda v: ck.dumps_via_dom(v, True, True)])
def test_deep_nesting_writes_raise_recursion_error(fn):
    with pytest.raises(RecursionError):
        fn(_nested_lists(3000))
    # Even with the interpreter's limit lifted, no C stack overflow.
    deep = _nested_dicts(200000)
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(10 ** 6)
    try:
        with pytest.raises(RecursionError):
            fn(deep)
    finally:
        sys.setrecursionlimit(old)
    assert isinstance(_in_small_thread(fn, deep), RecursionError)


# ---------------------------------------------------------------- reader

GOOD_DOCS = [
    b"0", b"-0", b"-0.0", b"1.0", b"1e5", b"1E+5", b"1e-5", b"2.5E-3", b"1e400", b"-1e400", b"1e-400",
    b"123456789012345678", b"9223372036854775807", b"9223372036854775808", b"-9223372036854775808",
    b"-9223372036854775809", b"12345678901234567890123456789", b"0.1000000000000000055511151231257827",
    b"NaN", b"Infinity", b"-Infinity", b"[NaN, -Infinity, Infinity]", b"true", b"false", b"null",
    b' \t\r\n"x" \n', b'""', b'"\\u00e9\\u4e2d\\ud83d\\ude00"', b'"\\ud800"', b'"\\udc00\\ud800"',
    b'"\\ud800\\u0041"', b'"\\ud800\\ud800\\udc00"', b'"\\/\\b\\f\\n\\r\\t\\"\\\\"', '"caf\u00e9 \U0001F600"'.encode(),
    b'{"a": 1, "b": 2, "a": 3}', b'{"a": {"x": 1}, "b": [], "a": [2]}',
    b'{"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,'
    b'"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k3":"again"}',
    b"[]", b"{}", b"[[], {}, [[{}]]]", b'[1,2.0,"3",[4],{"5":5}]', b'{"\\u00e9": "\\ud83d"}',
    b'{"\xc3\xa9t\xc3\xa9": "\xe2\x82\xac"}',
    b"[" + b", ".join(b"%d.%d" % (i, i * 7) for i in range(300)) + b"]",
    b'"' + b"x" * 100 + b'\\n' + b"y" * 100 + b'"',
    # Repeated values, the same text twice in a row, around the short-value size.
    b'[' + b", ".join(b'{"k": "%s", "c": "%s", "r": "%s", "e": "", "n": "\\u00e9t\\u00e9"}'
                      % (b"v" * (i % 40), b"t%d" % (i % 3) * 20, b"t%d" % (i % 3) * 20)
                      for i in range(120)) + b', "same", "same", "s\\u00e9", "s\\u00e9"]',
]

BAD_DOCS = [
    b"", b" ", b"[", b"{", b"]", b"[1,]", b'{"a":1,}', b'{"a" 1}', b'{"a":}', b'{1: 2}', b"[1 2]", b"nul", b"tru",
    b"Nan", b"-", b"-x", b"+1", b"01", b"1.", b"1.e5", b".5", b"1e", b"1e+", b"1E-", b"-Infinit", b"[1] x",
    b"\"abc", b'"a\\', b'"\\x"', b'"\\u12"', b'"\\u12', b'"\\u12zz"', b'"\\ud800\\u12"', b'"\\ud800\\uzzzz"',
    b'"a\x01b"', b'"tab\there"', b'["ok", "\x1f"]', b"\xef\xbb\xbf[1]", b"\xef\xbb\xbf", b"[1]\n\n  x",
    '["\u00e9", x]'.encode(), '{"\u00e9":1,\n"\U0001F600" 2}'.encode(),
    b"\xff", b"[1, \xff]", b'"\xc3"', b'"\xe2\x82"', b'"\xed\xa0\x80"', b'"\xf4\x90\x80\x80"', b'"\xf0\x9f\x98"',
    b'["\x01", "\xfe"]', b"\xef\xbb\xbf\xff", b'"\xc0\xaf"', b"[1,\xe2\x82", b'"\xe0\x80\x80"', b'"\xf0\x80\x80\x80"',
    b"1" * 5000, b"-" + b"7" * 4400, b"[" + b"2" * 4301 + b"]",
]


@pytest.mark.parametrize("doc", GOOD_DOCS + BAD_DOCS, ids=repr)
def test_reader_matches_json_loads(doc):
    theirs = outcome(py_loads, doc)
    assert_same_outcome(outcome(ck.loads, doc), theirs)
    assert_same_outcome(outcome(ck.dom_loads, doc), theirs)


@pytest.mark.parametrize("doc", GOOD_DOCS, ids=repr)
@pytest.mark.parametrize("indent", [True, False])
def test_dom_roundtrip_writes_what_json_dumps_writes(doc, indent):
    value = py_loads(doc)
    assert ck.roundtrip(doc, indent) == json.dumps(value, indent=2 if indent else None)


@pytest.mark.parametrize("doc", BAD_DOCS[:-3], ids=repr)
def test_core_reader_error_messages(doc):
    # The C++ reader alone (no interpreter involved) words its errors as Python does.
    theirs = outcome(py_loads, doc)
    assert ck.core_parse_error(doc)[1] == theirs[2]


def test_duplicate_key_keeps_first_place_and_last_value():
    value = ck.loads(b'{"a": 1, "b": 2, "a": 3}')
    assert list(value.items()) == [("a", 3), ("b", 2)]


def test_reader_accepts_any_bytes_like():
    assert ck.loads(bytearray(b"[1]")) == [1]
    assert ck.loads(memoryview(b'{"a": 2}')) == {"a": 2}
    with pytest.raises(TypeError):
        ck.loads("[1]")


@pytest.mark.parametrize("fn", [ck.loads, ck.dom_loads])
@pytest.mark.parametrize("depth", [5000, 200000])
def test_deep_nesting_reads_raise_recursion_error(fn, depth):
    doc = b"[" * depth + b"]" * depth
    if depth < 20000:
        assert_same_outcome(outcome(fn, doc), outcome(py_loads, doc))
    with pytest.raises(RecursionError):
        fn(doc)
    with pytest.raises(RecursionError):
        fn(b'{"a":' * depth + b"1" + b"}" * depth)
    # Decoding comes before parsing.
    with pytest.raises(UnicodeDecodeError):
        fn(b"[" * depth + b"\xff")
    # The reader itself does not recurse: any depth is fine on a small stack
    # once the interpreter allows it, or a clean RecursionError.
    err = _in_small_thread(fn, doc)
    assert err is None or isinstance(err, RecursionError)


def test_moderate_nesting_reads_like_json():
    doc = b'{"a":' * 300 + b"[1]" + b"}" * 300
    assert ck.loads(doc) == json.loads(doc)
    assert ck.roundtrip(doc, True) == json.dumps(json.loads(doc), indent=2)


# ---------------------------------------------------------------- random comparison

def _random_text(rnd):
    pool = ["a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x00", "\x1f", "\x7f", "\u00e9", "\u20ac", "\ud800",
            "\udc00", "\U0001F600", "\u2028", "\ufeff", "0"]
    return "".join(rnd.choice(pool) for _ in range(rnd.randrange(0, 12)))


def _random_float(rnd):
    kind = rnd.randrange(5)
    if kind == 0:
        return struct.unpack("<d", rnd.getrandbits(64).to_bytes(8, "little"))[0]
    if kind == 1:
        return rnd.uniform(-1, 1) * 10 ** rnd.randrange(-30, 30)
    if kind == 2:
        return float(rnd.randrange(-10 ** 6, 10 ** 6))
    return rnd.choice([0.0, -0.0, 1e16, 1e-5, 0.0001, 1e15, float("inf"), float("nan")])


def _random_value(rnd, depth=0):
    kind = rnd.randrange(10 if depth < 4 else 7)
    if kind == 0:
        return rnd.choice([None, True, False])
    if kind == 1:
        return rnd.randrange(-(2 ** 70), 2 ** 70) >> rnd.randrange(70)
    if kind in (2, 3):
        return _random_float(rnd)
    if kind in (4, 5, 6):
        return _random_text(rnd)
    if kind == 7:
        return [_random_value(rnd, depth + 1) for _ in range(rnd.randrange(4))]
    if kind == 8:
        return tuple(_random_value(rnd, depth + 1) for _ in range(rnd.randrange(3)))
    keys = [_random_text(rnd), rnd.randrange(-100, 100), _random_float(rnd), None, True, False]
    return {rnd.choice(keys): _random_value(rnd, depth + 1) for _ in range(rnd.randrange(5))}


def test_random_values_write_and_read_like_json():
    rnd = random.Random(20240611)
    for _ in range(1500):
        value = _random_value(rnd)
        text = py_records(value)
        assert ck.dumps_records(value) == text
        assert ck.dumps_vectors(value) == py_vectors(value)
        data = text.encode()
        assert same(ck.loads(data), json.loads(text))
        assert ck.roundtrip(data, True) == text


def test_random_mutations_fail_like_json():
    rnd = random.Random(99)
    seeds = [py_records(_random_value(rnd)).encode() for _ in range(60)] + GOOD_DOCS
    alphabet = b'{}[],:"\\ \n0123456789-+.eEunaltrsfINy\x00\x1f\x7f\x80\xc3\xa9\xe2\xed\xf0\xff'
    for _ in range(4000):
        doc = bytearray(rnd.choice(seeds))
        for _ in range(rnd.randrange(1, 4)):
            op = rnd.randrange(3)
            pos = rnd.randrange(len(doc) + 1)
            if op == 0 and doc:
                del doc[min(pos, len(doc) - 1)]
            elif op == 1:
                doc[pos:pos] = bytes([rnd.choice(alphabet)])
            elif doc:
                doc[min(pos, len(doc) - 1)] = rnd.choice(alphabet)
        doc = bytes(doc)
        theirs = outcome(py_loads, doc)
        assert_same_outcome(outcome(ck.loads, doc), theirs)
        assert_same_outcome(outcome(ck.dom_loads, doc), theirs)
        if theirs[0] == "err" and theirs[1] in (json.JSONDecodeError, UnicodeDecodeError):
            assert ck.core_parse_error(doc)[1] == theirs[2]


def test_random_bytes_decode_errors_match():
    rnd = random.Random(5)
    pieces = [b"\x80", b"\xbf", b"\xc2", b"\xc3\xa9", b"\xdf", b"\xe0", b"\xe0\xa0", b"\xed", b"\xed\x9f", b"\xed\xa0",
              b"\xef\xbf", b"\xf0", b"\xf0\x90", b"\xf0\x8f", b"\xf4\x8f\xbf", b"\xf4\x90", b"\xf5", b"\xff", b"a", b'"']
    for _ in range(3000):
        doc = b"".join(rnd.choice(pieces) for _ in range(rnd.randrange(1, 6)))
        theirs = outcome(py_loads, doc)
        assert_same_outcome(outcome(ck.loads, doc), theirs)
        if theirs[0] == "err":
            assert ck.core_parse_error(doc)[1] == theirs[2]


def test_long_decimals_read_as_the_nearest_double():
    rnd = random.Random(77)
    texts = []
    for _ in range(3000):
        digits = "".join(rnd.choice("0123456789") for _ in range(rnd.randrange(1, 40)))
        frac = "".join(rnd.choice("0123456789") for _ in range(rnd.randrange(1, 30)))
        texts.append(f"{rnd.choice(['', '-'])}{digits.lstrip('0') or '0'}.{frac}e{rnd.randrange(-330, 310)}")
    # Halfway cases between neighbouring doubles.
    texts += ["9007199254740993", "9007199254740993.0", "2.2250738585072011e-308", "4.9406564584124654e-324",
              "2.4703282292062327e-324", "2.4703282292062328e-324", "1.7976931348623158e308", "1.7976931348623159e308"]
    doc = ("[" + ", ".join(texts) + "]").encode()
    assert same(ck.loads(doc), py_loads(doc))
    assert same(ck.dom_loads(doc), py_loads(doc))
