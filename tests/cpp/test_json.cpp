// The JSON reader and writer: exact error texts and positions, exact float
// and string forms, and reads of damaged input under the sanitizers.
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/json.hpp"
#include "orlith/core/json_sax.hpp"

#include "support.hpp"

namespace json = orlith::json;
using orlith::testing::bits_of;
using orlith::testing::ExactBytes;
using orlith::testing::from_bits;
using orlith::testing::parsed;

namespace {

// Counts events and checks that they nest; stops after `budget` events.
struct CheckingHandler {
  // Containers opened minus containers closed; a complete, well-nested document leaves it at 0.
  long depth = 0;
  long events = 0;
  // A negative budget means no limit. Otherwise ok() counts every event and refuses once the count
  // passes the budget: budget 2 accepts events 1 and 2 and refuses the third.
  long budget = -1;
  bool ok() { return budget < 0 || ++events <= budget; }
  bool null_value() { return ok(); }
  bool bool_value(bool) { return ok(); }
  bool int_value(int64_t) { return ok(); }
  // A big integer reported with no digits is also refused.
  bool big_int_value(std::string_view d) { return ok() && !d.empty(); }
  bool float_value(double) { return ok(); }
  bool string_value(std::string_view, json::StrKind) { return ok(); }
  // A key at depth 0, outside any container, is treated as a nesting fault.
  bool key(std::string_view, json::StrKind) { return ok() && depth > 0; }
  bool start_array() { return ok() && ++depth > 0; }
  // Because of the short-circuit, depth only changes when the budget allows the event. A close
  // that drives depth below zero is an unmatched close.
  bool end_array() { return ok() && --depth >= 0; }
  bool start_object() { return ok() && ++depth > 0; }
  bool end_object() { return ok() && --depth >= 0; }
};

// Significant digits of a float's text: leading and trailing zeros and the
// exponent aside ("1000000000000000.0" has 1, "1.2345678901234568e+17" 17).
int significant_digits(const std::string& text) {
  // Only the text before any 'e' is scanned, keeping its digits: "1.2345678901234568e+17" keeps
  // "12345678901234568", which is 17 digits. "1000000000000000.0" keeps sixteen zeros after the 1,
  // so first and last non-zero are both index 0, giving 1.
  std::string digits;
  for (char ch : text.substr(0, text.find('e')))
    if (ch >= '0' && ch <= '9') digits += ch;
  const std::size_t first = digits.find_first_not_of('0');
  // An all-zero text such as "0.0" or "-0.0" counts as one digit, matching shortest_digits, which
  // starts at precision 1.
  if (first == std::string::npos) return 1;
  return static_cast<int>(digits.find_last_not_of('0') - first + 1);
}

// The fewest significant digits whose correctly rounded text reads back to d.
int shortest_digits(double d) {
  char buf[40];
  // "%.*e" with prec-1 decimals prints prec significant digits, correctly rounded. The first
  // precision that strtod reads back to d exactly is the shortest: for 0.1, "%.0e" gives "1e-01",
  // which reads back, so the answer is 1. If nothing below 17 works, the loop falls through to 17.
  for (int prec = 1; prec < 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, d);
    if (std::strtod(buf, nullptr) == d) return prec;
  }
  return 17;
}

std::string written(const json::Value& v, json::Style style = json::Style::Compact) {
  return json::write(v, style);
}

}  // namespace

TEST_CASE("reader errors carry the interpreter's message and position") {
  struct Case {
    const char* text;
    const char* message;
    std::size_t pos, line, col;
  };
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)", 0, 1, 1},
      {"   ", "Expecting value: line 1 column 4 (char 3)", 3, 1, 4},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)", 3, 1, 4},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)", 5, 1, 6},
      {"{\"a\": 1,}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)", 8, 1, 9},
      {"{1: 2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)", 1, 1, 2},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)", 3, 1, 4},
      {"{\"a\":1 \"b\":2}", "Expecting ',' delimiter: line 1 column 8 (char 7)", 7, 1, 8},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)", 0, 1, 1},
      {"\"a\x01"
       "b\"",
       "Invalid control character at: line 1 column 3 (char 2)", 2, 1, 3},
      {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)", 1, 1, 2},
      {"\"\\u12g4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)", 2, 1, 3},
      {"[1] x", "Extra data: line 1 column 5 (char 4)", 4, 1, 5},
      {"nul", "Expecting value: line 1 column 1 (char 0)", 0, 1, 1},
      {"-", "Expecting value: line 1 column 1 (char 0)", 0, 1, 1},
      {"[-]", "Expecting value: line 1 column 2 (char 1)", 1, 1, 2},
      {"01", "Extra data: line 1 column 2 (char 1)", 1, 1, 2},
      {"1.", "Extra data: line 1 column 2 (char 1)", 1, 1, 2},
      {"[1e]", "Expecting ',' delimiter: line 1 column 3 (char 2)", 2, 1, 3},
      // Positions count code points, not bytes.
      {"[\"\xc3\xa9\", x]", "Expecting value: line 1 column 7 (char 6)", 6, 1, 7},
      {"\"\xc3\xa9\\ud800\xf0\x9f\x98\x80\\q\"", "Invalid \\escape: line 1 column 10 (char 9)", 9, 1, 10},
      {"\n\n  [tru]", "Expecting value: line 3 column 4 (char 5)", 5, 3, 4},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.text));
    json::Value v;
    json::ParseError err;
    // The input is passed as a sized view with no terminator to lean on, so the reader must stop
    // at the view's end.
    const ExactBytes bytes(c.text);
    REQUIRE_FALSE(json::parse(bytes.view(), v, err));
    CHECK(err.type == json::ParseError::Type::Json);
    CHECK(err.message == c.message);
    CHECK(err.pos == c.pos);
    CHECK(err.lineno == c.line);
    CHECK(err.colno == c.col);
  }
}

// Here start and end are byte offsets of the bad run, with end exclusive. A one-byte run is named
// as "byte 0xNN in position S", and a longer one as "bytes in position S-E" with E = end-1: start
// 1, end 4 reads "position 1-3".
TEST_CASE("invalid UTF-8 is refused as the strict decoder refuses it") {
  struct Case {
    const char* text;
    const char* message;
    std::size_t start, end;
    const char* reason;
  };
  const Case cases[] = {
      {"\"\\u00e9\xc3\"", "'utf-8' codec can't decode byte 0xc3 in position 7: invalid continuation byte", 7,
       8, "invalid continuation byte"},
      {"ab\xff", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte", 2, 3,
       "invalid start byte"},
      // A surrogate's UTF-8 form is not UTF-8.
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte", 0, 1,
       "invalid continuation byte"},
      {"\xe2\x82", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data", 0, 2,
       "unexpected end of data"},
      {"\"\xf0\x9f\x98\"", "'utf-8' codec can't decode bytes in position 1-3: invalid continuation byte", 1,
       4, "invalid continuation byte"},
      {"\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte", 0, 1,
       "invalid start byte"},
      {"\xf5\x80\x80\x80", "'utf-8' codec can't decode byte 0xf5 in position 0: invalid start byte", 0, 1,
       "invalid start byte"},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.text));
    json::Value v;
    json::ParseError err;
    const ExactBytes bytes(c.text);
    REQUIRE_FALSE(json::parse(bytes.view(), v, err));
    CHECK(err.is_utf8_error());
    CHECK(err.message == c.message);
    CHECK(err.start == c.start);
    CHECK(err.end == c.end);
    CHECK(err.reason == c.reason);
  }
}

TEST_CASE("every cut and every damaged byte of a document is read or refused cleanly") {
  // Run under the address sanitizer, each input in a block of its exact size:
  // no read past the end, whatever the text stops in the middle of.
  const std::string docs[] = {
      R"({"id": "m-1", "content": "caf\u00e9 \ud83d\ude00 \ud800", "importance": 0.75,)"
      R"( "keywords": ["a", "b\n"], "n": [12345678901234567890, -9223372036854775808, 1E-7, -0.0]})",
      "[\n  {\n    \"x\": [\n      1.5e+300,\n      NaN,\n      -Infinity\n    ]\n  }\n]",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
  };
  // Each of these 15 characters is written over every position in turn.
  const char damage[] = {'"', '\\', '{',  '[',    ']',    ',',    ':',   'u',
                         'e', '-',  '\0', '\x80', '\xc3', '\xed', '\xff'};
  for (const std::string& doc : docs) {
    std::vector<std::string> inputs;
    // Every prefix from empty to the whole document: size+1 cut inputs.
    for (std::size_t cut = 0; cut <= doc.size(); ++cut) inputs.push_back(doc.substr(0, cut));
    // The damaged copies add size × 15 more inputs, each differing from the document in one byte.
    for (std::size_t at = 0; at < doc.size(); ++at)
      for (char d : damage) {
        std::string s = doc;
        s[at] = d;
        inputs.push_back(std::move(s));
      }
    for (const std::string& in : inputs) {
      const ExactBytes bytes(in);
      json::Value v;
      json::ParseError err;
      const bool ok = json::parse(bytes.view(), v, err);
      // The tree reader and the event reader see the same bytes. They must agree on acceptance
      // and, when refusing, on the message.
      CheckingHandler h;
      json::ParseError sax_err;
      const bool sax_ok = json::parse_sax(bytes.view(), h, sax_err);
      CAPTURE(in);
      REQUIRE(ok == sax_ok);
      if (ok) {
        // What was read writes to a text that reads back to the same value.
        const std::string text = written(v, json::Style::Indent2);
        // Writing, reading back and writing again must give the same text. After an accepted read,
        // every container the event reader opened must have been closed.
        CHECK(written(parsed(text), json::Style::Indent2) == text);
        CHECK(h.depth == 0);
      } else {
        // A refusal must always set an error type and a non-empty message.
        REQUIRE(err.type != json::ParseError::Type::None);
        CHECK(!err.message.empty());
        CHECK(sax_err.message == err.message);
      }
    }
  }
}

TEST_CASE("a handler that stops ends the read with Aborted") {
  const std::string doc = R"({"a": [1, 2.5, "x", null, true, {"b": 123456789012345678901}]})";
  // The document makes 14 events: three opens, two keys, seven values and three closes. Every
  // budget up to 11 stops the handler before the end, so the read must fail as Aborted; budget 0
  // refuses the very first event.
  for (long budget = 0; budget < 12; ++budget) {
    CheckingHandler h;
    h.budget = budget;
    json::ParseError err;
    CAPTURE(budget);
    CHECK_FALSE(json::parse_sax(doc, h, err));
    CHECK(err.type == json::ParseError::Type::Aborted);
  }
}

TEST_CASE("floats write as repr and read back to the same bits") {
  struct Case {
    double value;
    const char* repr;
  };
  // Integral values below 1e16 print in full with ".0", while 1e16 and above switch to an
  // exponent. Below 1e-4 the form switches to an exponent with a sign and at least two digits
  // ("1e-05"). Non-finite values print "inf", "-inf" and "nan".
  const Case cases[] = {
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1.5e-07, "1.5e-07"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e21, "1e+21"},
      {1e22, "1e+22"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
      {std::nan(""), "nan"},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.repr));
    std::string repr;
    json::write_float_repr(c.value, repr);
    CHECK(repr == c.repr);
  }
  std::string special;
  for (double d : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    // write_float_json appends instead the JSON extension words NaN, Infinity and -Infinity, and
    // appending lets the three share one string.
    json::write_float_json(d, special);
    special += ' ';
  }
  CHECK(special == "NaN Infinity -Infinity ");

  // Random bit patterns: the repr reads back to the very same double, with
  // no more significant digits than the shortest text that does.
  std::mt19937_64 rnd(20240611);
  // Each draw is any 64-bit pattern read as a double, so subnormals, infinities and both zeros can
  // all occur.
  for (int i = 0; i < 20000; ++i) {
    const double d = from_bits(rnd());
    // NaN patterns are skipped: their repr is "nan", already checked above.
    if (std::isnan(d)) continue;
    std::string repr;
    json::write_float_repr(d, repr);
    CAPTURE(repr);
    const json::Value v = parsed(repr);
    REQUIRE(v.is_float());
    CHECK(bits_of(v.as_double()) == bits_of(d));
    // Round trip plus equal digit counts means the repr is the shortest text that reads back,
    // never longer.
    CHECK(significant_digits(repr) == shortest_digits(d));
  }
}

TEST_CASE("long decimals read as the nearest double") {
  // strtod rounds correctly (glibc); the reader must agree on every text,
  // the long ones and those near a tie included.
  std::mt19937_64 rnd(7);
  const char* digits = "0123456789";
  // Each text has an optional sign and 2 to 41 integer digits, the first one non-zero. It may have
  // a fraction of 1 to 30 digits and always has an exponent from -350 to 349, reaching both
  // overflow and underflow.
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    if (rnd() % 2) s += '-';
    s += static_cast<char>('1' + rnd() % 9);
    const int n = 1 + static_cast<int>(rnd() % 40);
    for (int k = 0; k < n; ++k) s += digits[rnd() % 10];
    if (rnd() % 2) {
      s += '.';
      const int f = 1 + static_cast<int>(rnd() % 30);
      for (int k = 0; k < f; ++k) s += digits[rnd() % 10];
    }
    s += 'e';
    s += std::to_string(static_cast<int>(rnd() % 700) - 350);
    CAPTURE(s);
    const ExactBytes bytes(s);
    // parse_double takes begin and end pointers, so it must stop at the end pointer without a
    // terminator.
    const double got = json::parse_double(bytes.view().data(), bytes.view().data() + s.size());
    CHECK(bits_of(got) == bits_of(std::strtod(s.c_str(), nullptr)));
  }
  // Ties between two doubles: 2**53 + 1 and its neighbours written out.
  CHECK(parsed("9007199254740993.0").as_double() == 9007199254740992.0);
  // 9007199254740993 lies exactly halfway between 2**53 and 2**53 + 2, and the even neighbour
  // 2**53 wins. Any non-zero digit further on breaks the tie upward, to 2**53 + 2.
  CHECK(parsed("9007199254740993.0000000000000000000001").as_double() == 9007199254740994.0);
  CHECK(parsed("1e400").as_double() == HUGE_VAL);
  // Underflow keeps the sign. Bits are compared because -0.0 == 0.0 would hide a lost sign.
  CHECK(bits_of(parsed("-1e-400").as_double()) == bits_of(-0.0));
}

TEST_CASE("strings are written with ASCII escapes") {
  struct Case {
    const char* wtf8;
    const char* json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"\"\\/\b\f\n\r\t", R"("\"\\/\b\f\n\r\t")"},
      {"\x1f\x7f", R"("\u001f\u007f")"},
      {"\xc2\x80\xe2\x80\xa8\xef\xbb\xbf", R"("\u0080\u2028\ufeff")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      // Lone surrogates in their 3-byte form, in either order.
      {"\xed\xa0\x80", R"("\ud800")"},
      {"\xed\xbf\xbf\xed\xa0\x80", R"("\udfff\ud800")"},
      // Bytes that are not a WTF-8 sequence, one replacement each.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.wtf8));
    std::string out;
    const ExactBytes bytes(c.wtf8);
    json::write_string(bytes.view(), out);
    CHECK(out == c.json);
  }
  std::string null_inside;
  // The length comes from the view, so an embedded NUL is escaped rather than ending the string.
  json::write_string(std::string_view("a\0b", 3), null_inside);
  CHECK(null_inside == R"("a\u0000b")");

  // Code units from the interpreter's three string layouts.
  const uint16_t ucs2[] = {'a', 0xE9, 0xD800, 0xDC00, 0xDFFF};
  const uint32_t ucs4[] = {0x1F600, 0xD83D, '"'};
  const uint8_t latin1[] = {'x', 0xFF, '\n'};
  std::string s2, s4, s1;
  {
    json::StringOut o2(s2), o4(s4), o1(s1);
    json::write_units(ucs2, 5, o2);
    json::write_units(ucs4, 3, o4);
    json::write_units(latin1, 3, o1);
  }
  // The checks come after the block, once the three writers have been destroyed.
  CHECK(s2 == R"("a\u00e9\ud800\udc00\udfff")");
  CHECK(s4 == R"("\ud83d\ude00\ud83d\"")");
  CHECK(s1 == R"("x\u00ff\n")");
}

TEST_CASE("escapes read back to WTF-8") {
  struct Case {
    std::string json, wtf8, rewritten;
  };
  // A valid escaped pair becomes one 4-byte sequence, and lone or reversed surrogates each keep a
  // 3-byte form. Writing back gives the same escapes, with upper-case hex lowered.
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {R"("\ud800")", "\xed\xa0\x80", R"("\ud800")"},
      {R"("\ude00\ud83d")", "\xed\xb8\x80\xed\xa0\xbd", R"("\ude00\ud83d")"},
      {R"("\ud83dx")", "\xed\xa0\xbdx", R"("\ud83dx")"},
      {R"("\u0000")", std::string(1, '\0'), R"("\u0000")"},
      {R"("\u00E9\u00e9")", "\xc3\xa9\xc3\xa9", R"("\u00e9\u00e9")"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.json);
    const json::Value v = parsed(c.json);
    REQUIRE(v.is_string());
    CHECK(v.as_string() == c.wtf8);
    CHECK(written(v) == c.rewritten);
  }
}

TEST_CASE("integers keep their kind and digits") {
  struct Case {
    const char* text;
    json::Kind kind;
    const char* written;
  };
  // Integers within the signed 64-bit range stay Int, and "-0" writes as "0". One past either
  // bound becomes BigInt with its digits kept. A dot or an exponent makes a Float, written as
  // repr: "1E2" becomes "100.0".
  const Case cases[] = {
      {"0", json::Kind::Int, "0"},
      {"-0", json::Kind::Int, "0"},
      {"9223372036854775807", json::Kind::Int, "9223372036854775807"},
      {"-9223372036854775808", json::Kind::Int, "-9223372036854775808"},
      {"9223372036854775808", json::Kind::BigInt, "9223372036854775808"},
      {"-9223372036854775809", json::Kind::BigInt, "-9223372036854775809"},
      {"100000000000000000000000000000", json::Kind::BigInt, "100000000000000000000000000000"},
      {"1.0", json::Kind::Float, "1.0"},
      {"1E2", json::Kind::Float, "100.0"},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.text));
    const json::Value v = parsed(c.text);
    CHECK(v.kind() == c.kind);
    CHECK(written(v) == c.written);
  }
  // A 400-digit BigInt converts to plus or minus HUGE_VAL. 2**64 + 1 rounds to 2**64, the nearest
  // double.
  std::string big(400, '0');
  big[0] = '1';
  CHECK(parsed(big).as_double() == HUGE_VAL);
  CHECK(parsed("-" + big).as_double() == -HUGE_VAL);
  CHECK(parsed("18446744073709551617").as_double() == 18446744073709551616.0);
}

TEST_CASE("nesting is limited, and the deepest accepted value copies, writes and frees") {
  for (const char* open : {"[", "{\"k\":"}) {
    const bool array = open[0] == '[';
    const std::string close = array ? "]" : "}";
    auto nested = [&](std::size_t depth) {
      std::string s;
      for (std::size_t i = 0; i < depth; ++i) s += open;
      s += "0";
      for (std::size_t i = 0; i < depth; ++i) s += close;
      return s;
    };
    json::Value v;
    json::ParseError err;
    // Exactly kMaxDepth levels are accepted, and one more must fail. The compact writer puts a
    // space after each object's colon, so the expected object text differs from the input.
    const std::string deepest = nested(json::kMaxDepth);
    REQUIRE(json::parse(deepest, v, err));
    const json::Value copy = v;
    CHECK(copy == v);
    CHECK(written(copy) == (array ? deepest : [&] {
            std::string s;
            for (std::size_t i = 0; i < json::kMaxDepth; ++i) s += "{\"k\": ";
            return s + "0" + std::string(json::kMaxDepth, '}');
          }()));
    CHECK(json::write(v, json::Style::Indent2).size() > deepest.size());

    REQUIRE_FALSE(json::parse(nested(json::kMaxDepth + 1), v, err));
    CHECK(err.is_depth_error());
    // The message names the kind of the innermost container that crossed the limit.
    CHECK(err.message == std::string("maximum recursion depth exceeded while decoding a JSON ") +
                             (array ? "array" : "object") + " from a unicode string");
    // Far deeper input is refused just as well, without recursion.
    REQUIRE_FALSE(json::parse(nested(200000), v, err));
    CHECK(err.is_depth_error());
  }
}

// Each assignment takes its source from inside v itself, so the source must still be readable
// while v is overwritten.
TEST_CASE("a value takes the value of its own member") {
  json::Value v = parsed(R"([{"a": ["x", "y"], "b": 1}, 2])");
  v = v.array()[0];  // copy from inside
  CHECK(written(v) == R"({"a": ["x", "y"], "b": 1})");
  v = std::move(*v.find("a"));  // move from inside
  CHECK(written(v) == R"(["x", "y"])");
  v = std::move(v.array()[1]);
  CHECK(written(v) == R"("y")");

  json::Value obj = json::Value::make_object();
  obj.set("b", json::Value::integer(1));
  obj.set("a", json::Value::string("x"));
  // Setting an existing key replaces its value where it stands, keeping key order. erase reports
  // true once and false for a key already gone.
  obj.set("b", json::Value::boolean(false));  // in place: keeps its place
  CHECK(written(obj) == R"({"b": false, "a": "x"})");
  CHECK(obj.erase("b"));
  CHECK_FALSE(obj.erase("b"));
  CHECK(obj.find("b") == nullptr);
  CHECK(written(obj) == R"({"a": "x"})");
}

// Int, Float and Bool compare by numeric value, NaN equals NaN, and 0.0 equals -0.0. Objects
// compare regardless of key order, arrays compare in order, and a string never equals a number.
TEST_CASE("equality follows the interpreter's ==") {
  CHECK(json::Value::integer(1) == json::Value::floating(1.0));
  CHECK(json::Value::boolean(true) == json::Value::integer(1));
  CHECK(json::Value::floating(std::nan("")) == json::Value::floating(std::nan("")));
  CHECK(json::Value::floating(0.0) == json::Value::floating(-0.0));
  CHECK(parsed(R"({"a": 1, "b": [2.0]})") == parsed(R"({"b": [2], "a": true})"));
  CHECK(parsed("[1, 2]") != parsed("[2, 1]"));
  CHECK(json::Value::string("1") != json::Value::integer(1));
}

TEST_CASE("the indented layout at every depth") {
  // The line breaks come from a fixed run of spaces up to a depth and are
  // made byte by byte beyond it: check the layout on both sides.
  json::Value v = json::Value::integer(7);
  // Forty arrays are wrapped around 7, each new level taking the previous value as its only
  // element.
  for (int i = 0; i < 40; ++i) {
    json::Value outer = json::Value::make_array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  std::string expected;
  // Each opening adds two spaces of indent, and each closing bracket sits at its parent's indent.
  for (int i = 0; i < 40; ++i) expected += "[\n" + std::string(2 * (i + 1), ' ');
  expected += "7";
  for (int i = 39; i >= 0; --i) expected += "\n" + std::string(2 * i, ' ') + "]";
  CHECK(json::write(v, json::Style::Indent2) == expected);

  // A writer with no slack grows on every append and still ends right.
  std::string small;
  {
    // The second argument gives the writer no slack, as the comment above says; the output must
    // still match the plain write exactly.
    json::StringOut out(small, 0);
    json::write(v, json::Style::Indent2, out);
  }
  CHECK(small == expected);
}
