// Event-driven JSON reader: one parser, many sinks (DOM values, Python
// objects, read-only scans). Accepts exactly what json.loads accepts on the
// text decoded from `bytes` as UTF-8, and fails with the same error at the
// same position (see ParseError).
//
// A Handler provides (each returns false to stop the parse; the handler then
// keeps its own error and parse_sax reports ParseError::Type::Aborted):
//   bool null_value();
//   bool bool_value(bool b);
//   bool int_value(int64_t i);
//   bool big_int_value(std::string_view digits);   // "-"? digits, outside int64
//   bool float_value(double d);
//   bool string_value(std::string_view wtf8, StrKind kind);
//   bool key(std::string_view wtf8, StrKind kind);  // object member name
//   bool start_array();
//   bool end_array();
//   bool start_object();
//   bool end_object();
// The views passed to string_value/key are valid only during the call.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orlith/api.hpp"
#include "orlith/core/json.hpp"

namespace ORLITH_API orlith {
namespace json {

// What a string's bytes hold, so sinks can pick the cheapest conversion.
enum class StrKind : uint8_t {
  Ascii,       // only U+0000..U+007F
  Unicode,     // valid UTF-8 with non-ASCII characters
  Surrogates,  // WTF-8: also lone surrogates (from \uD800-style escapes)
};

// Checks `bytes` as Python's strict UTF-8 decoder does. On failure fills
// `err` (Type::Utf8) with the decoder's exact message and returns false.
bool validate_utf8(std::string_view bytes, ParseError& err);

// Fills `err` with a json.JSONDecodeError: `msg` at byte offset `byte_pos`
// of `bytes` (converted to a code point position, line and column).
void set_json_error(std::string_view bytes, size_t byte_pos, const char* msg, ParseError& err);

// Decimal text (optional '-', digits) to double, correctly rounded, +-inf on
// overflow, as float() does.
double parse_double(const char* first, const char* last) noexcept;

namespace detail {

inline bool is_ws(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline size_t skip_ws(const char* s, size_t n, size_t p) noexcept {
  while (p < n && is_ws(static_cast<unsigned char>(s[p]))) ++p;
  return p;
}

// Value of each byte as a hex digit, -1 for the others.
struct HexDigits {
  int8_t v[256];
  constexpr HexDigits() : v() {
    for (int c = 0; c < 256; ++c)
      v[c] = static_cast<int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                        : -1);
  }
};
inline constexpr HexDigits kHexDigits{};

inline int hex_value(unsigned char c) noexcept { return kHexDigits.v[c]; }

// Reads 4 hex digits at s[p..p+4); -1 if any is not a hex digit.
inline int32_t hex4(const char* s, size_t p) noexcept {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(s + p);
  int32_t a = kHexDigits.v[u[0]], b = kHexDigits.v[u[1]], c = kHexDigits.v[u[2]], d = kHexDigits.v[u[3]];
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// Writes the WTF-8 form of cp (at most 4 bytes) at o; returns its length.
inline size_t encode_wtf8(char* o, uint32_t cp) noexcept {
  if (cp < 0x80) {
    o[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<char>(0xC0 | (cp >> 6));
    o[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<char>(0xE0 | (cp >> 12));
    o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = static_cast<char>(0xF0 | (cp >> 18));
  o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  o[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

inline void append_wtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Length of the valid (strict UTF-8, no surrogates) sequence starting with
// the non-ASCII byte at s[p], or 0 if it is not valid.
inline size_t utf8_seq_len(const unsigned char* s, size_t p, size_t n) noexcept {
  unsigned char c = s[p];
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    return (p + 1 < n && (s[p + 1] & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c < 0xF0) {
    if (p + 2 >= n) return 0;
    unsigned char c1 = s[p + 1];
    if (c == 0xE0 ? (c1 < 0xA0 || c1 > 0xBF) : c == 0xED ? (c1 < 0x80 || c1 > 0x9F) : (c1 & 0xC0) != 0x80)
      return 0;
    return (s[p + 2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c < 0xF5) {
    if (p + 3 >= n) return 0;
    unsigned char c1 = s[p + 1];
    if (c == 0xF0 ? (c1 < 0x90 || c1 > 0xBF) : c == 0xF4 ? (c1 < 0x80 || c1 > 0x8F) : (c1 & 0xC0) != 0x80)
      return 0;
    return ((s[p + 2] & 0xC0) == 0x80 && (s[p + 3] & 0xC0) == 0x80) ? 4 : 0;
  }
  return 0;
}

// Index of the first byte at or after p that is '"', '\\' or a control
// character; n if none. Sets `high` when a byte before it is non-ASCII.
inline size_t scan_plain(const char* s, size_t n, size_t p, bool& high) noexcept {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  unsigned seen = 0;
  while (p + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    unsigned hi = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) {
      unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      seen |= hi & ((1u << k) - 1);
      if (seen) high = true;
      return p + k;
    }
    seen |= hi;
    p += 16;
  }
  if (seen) high = true;
#endif
  while (p < n) {
    unsigned char c = u[p];
    if (c == '"' || c == '\\' || c < 0x20) return p;
    if (c >= 0x80) high = true;
    ++p;
  }
  return n;
}

// The extent of the JSON number that starts at s[start], read as the
// interpreter's scanner reads it: an optional '-', an integer part without
// leading zeros, then a fraction and an exponent only when digits follow
// them (otherwise the number ends before them). False when no number starts
// there. Needs start < n.
struct NumberSpan {
  size_t end;        // one past the number
  size_t int_start;  // the integer part's first digit
  size_t int_end;    // one past its last digit
  bool is_float;     // a fraction or an exponent was read
};
__attribute__((always_inline)) inline bool scan_number(const char* s, size_t n, size_t start,
                                                       NumberSpan& out) noexcept {
  size_t q = start;
  if (s[q] == '-') {
    if (++q >= n) return false;
  }
  const size_t int_start = q;
  if (s[q] >= '1' && s[q] <= '9') {
    ++q;
    while (q < n && s[q] >= '0' && s[q] <= '9') ++q;
  } else if (s[q] == '0') {
    ++q;
  } else {
    return false;
  }
  const size_t int_end = q;
  bool is_float = false;
  if (q + 1 < n && s[q] == '.' && s[q + 1] >= '0' && s[q + 1] <= '9') {
    is_float = true;
    q += 2;
    while (q < n && s[q] >= '0' && s[q] <= '9') ++q;
  }
  if (q + 1 < n && (s[q] == 'e' || s[q] == 'E')) {
    size_t e_start = q;
    ++q;
    if (q + 1 < n && (s[q] == '-' || s[q] == '+')) ++q;
    while (q < n && s[q] >= '0' && s[q] <= '9') ++q;
    if (s[q - 1] >= '0' && s[q - 1] <= '9') {
      is_float = true;
    } else {
      q = e_start;
    }
  }
  out = NumberSpan{q, int_start, int_end, is_float};
  return true;
}

// Hands the number s[start, num.end) to the handler: a float, an int that
// fits int64, or the text of a larger int.
template <class Handler>
__attribute__((always_inline)) inline bool number_value(Handler& h, const char* s, size_t start,
                                                        const NumberSpan& num) {
  if (num.is_float) return h.float_value(parse_double(s + start, s + num.end));
  const size_t ndig = num.int_end - num.int_start;
  if (ndig <= 18) {
    int64_t v = 0;
    for (size_t k = num.int_start; k < num.int_end; ++k) v = v * 10 + (s[k] - '0');
    return h.int_value(num.int_start != start ? -v : v);
  }
  // 19 digits may still fit; from_chars reports overflow.
  int64_t v = 0;
  auto r = std::from_chars(s + start, s + num.end, v);
  if (ndig == 19 && r.ec == std::errc() && r.ptr == s + num.end) return h.int_value(v);
  return h.big_int_value(std::string_view(s + start, num.end - start));
}

// Parser state shared by the string scanner and the main loop.
struct Scanner {
  const char* s;
  size_t n;
  std::string scratch;
  size_t error_pos = 0;
  const char* error_msg = nullptr;
  // Whether the whole input was checked as UTF-8 already (parse_sax does);
  // otherwise scan_string checks the non-ASCII text of each string and fails
  // with "Invalid UTF-8" at a bad sequence.
  bool utf8_checked = false;

  bool fail(size_t pos, const char* msg) {
    error_pos = pos;
    error_msg = msg;
    return false;
  }

  // Scans the string whose opening quote is at s[q]. On success sets `out`
  // (a view of the input or of `scratch`), `kind` and `next` (after the
  // closing quote).
  bool scan_string(size_t q, std::string_view& out, StrKind& kind, size_t& next) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
    size_t p = q + 1;
    size_t chunk = p;
    bool escaped = false;
    size_t w = 0;  // bytes of decoded text in scratch
    auto room = [&](size_t k) {
      if (w + k > scratch.size()) scratch.resize(std::max(scratch.size() * 2, w + k + 256));
    };
    kind = StrKind::Ascii;
    for (;;) {
      bool high = false;
      size_t run = p;
      p = scan_plain(s, n, p, high);
      if (high) {
        if (kind == StrKind::Ascii) kind = StrKind::Unicode;
        if (!utf8_checked) {
          for (size_t i = run; i < p;) {
            if (u[i] < 0x80) {
              ++i;
              continue;
            }
            size_t len = utf8_seq_len(u, i, n);
            if (len == 0 || i + len > p) return fail(i, "Invalid UTF-8");
            i += len;
          }
        }
      }
      if (p >= n) return fail(q, "Unterminated string starting at");
      unsigned char c = u[p];
      if (c == '"') {
        if (!escaped) {
          out = std::string_view(s + chunk, p - chunk);
        } else {
          room(p - chunk);
          std::memcpy(scratch.data() + w, s + chunk, p - chunk);
          w += p - chunk;
          out = std::string_view(scratch.data(), w);
        }
        next = p + 1;
        return true;
      }
      if (c < 0x20) return fail(p, "Invalid control character at");
      // Backslash escapes; they come in runs (a word of another script
      // written as \uXXXX escapes), taken here one after the other.
      escaped = true;
      room(p - chunk);
      std::memcpy(scratch.data() + w, s + chunk, p - chunk);
      w += p - chunk;
      do {
        room(4);
        size_t b = p + 1;  // the escape letter
        if (b >= n) return fail(q, "Unterminated string starting at");
        unsigned char e = u[b];
        if (e != 'u') {
          char r;
          switch (e) {
            case '"':
              r = '"';
              break;
            case '\\':
              r = '\\';
              break;
            case '/':
              r = '/';
              break;
            case 'b':
              r = '\b';
              break;
            case 'f':
              r = '\f';
              break;
            case 'n':
              r = '\n';
              break;
            case 'r':
              r = '\r';
              break;
            case 't':
              r = '\t';
              break;
            default:
              return fail(p, "Invalid \\escape");
          }
          scratch[w++] = r;
          p = b + 1;
          continue;
        }
        // \uXXXX: needs four digits and at least one more character after them.
        size_t h = b + 1;
        size_t end = h + 4;
        if (end >= n) return fail(b, "Invalid \\uXXXX escape");
        int32_t cp = hex4(s, h);
        if (cp < 0) return fail(b, "Invalid \\uXXXX escape");
        if (cp >= 0xD800 && cp <= 0xDBFF && end + 6 < n && s[end] == '\\' && s[end + 1] == 'u') {
          int32_t lo = hex4(s, end + 2);
          if (lo < 0) return fail(end + 1, "Invalid \\uXXXX escape");
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + (((cp - 0xD800) << 10) | (lo - 0xDC00));
            end += 6;
          }
        }
        if (cp >= 0x80) {
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            kind = StrKind::Surrogates;
          } else if (kind == StrKind::Ascii) {
            kind = StrKind::Unicode;
          }
        }
        w += encode_wtf8(scratch.data() + w, static_cast<uint32_t>(cp));
        p = end;
      } while (p < n && u[p] == '\\');
      chunk = p;
    }
  }
};

enum class Frame : uint8_t { Array, Object };

}  // namespace detail

// The DOM sink: builds Values on a stack; a container collects its items when
// it closes. A duplicate key keeps its first place and takes the last value.
class DomBuilder {
 public:
  // When non-zero, an integer literal with more digits than this stops the
  // parse (Aborted) and is kept in long_int_digits, so a caller can apply the
  // interpreter's integer-length rule.
  size_t max_int_digits = 0;
  std::string long_int_digits;

  bool null_value() {
    values_.emplace_back();
    return true;
  }
  bool bool_value(bool b) {
    values_.push_back(Value::boolean(b));
    return true;
  }
  bool int_value(int64_t i) {
    values_.push_back(Value::integer(i));
    return true;
  }
  bool big_int_value(std::string_view d);
  bool float_value(double d) {
    values_.push_back(Value::floating(d));
    return true;
  }
  bool string_value(std::string_view s, StrKind) {
    values_.push_back(Value::string(std::string(s)));
    return true;
  }
  bool key(std::string_view s, StrKind) {
    keys_.emplace_back(s);
    return true;
  }
  bool start_array() {
    open_.push_back({values_.size(), keys_.size()});
    return true;
  }
  bool start_object() {
    open_.push_back({values_.size(), keys_.size()});
    return true;
  }
  bool end_array();
  bool end_object();

  // The parsed value (after a successful parse_sax).
  Value take() { return std::move(values_.back()); }

 private:
  struct Open {
    size_t first;      // index into values_ of the container's first item
    size_t first_key;  // index into keys_ of its first key
  };
  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::vector<Open> open_;
};

// `max_depth`: the deepest nesting accepted (at most kMaxDepth); deeper input
// fails with ParseError::Type::Depth.
template <class Handler>
bool parse_sax(std::string_view bytes, Handler& h, ParseError& err, size_t max_depth = kMaxDepth) {
  using detail::Frame;
  const char* s = bytes.data();
  const size_t n = bytes.size();
  detail::Scanner sc{s, n, {}, 0, nullptr, true};
  std::vector<Frame> stack;
  size_t p = 0;
  std::string_view str;
  StrKind kind;
  bool aborted = false;
  err.type = ParseError::Type::None;
  if (max_depth > kMaxDepth) max_depth = kMaxDepth;

  auto stop = [&]() {
    aborted = true;
    return false;
  };

  // Nesting deeper than allowed: the interpreter's RecursionError text.
  auto too_deep = [&](const char* container) {
    err.type = ParseError::Type::Depth;
    err.message = std::string("maximum recursion depth exceeded while decoding a JSON ") + container +
                  " from a unicode string";
    return false;
  };
  // A member's key and its ':' at p, leaving p at the value.
  auto member_key = [&]() -> bool {
    if (p >= n || s[p] != '"') return sc.fail(p, "Expecting property name enclosed in double quotes");
    size_t next;
    if (!sc.scan_string(p, str, kind, next)) return false;
    if (!h.key(str, kind)) return stop();
    p = detail::skip_ws(s, n, next);
    if (p >= n || s[p] != ':') return sc.fail(p, "Expecting ':' delimiter");
    p = detail::skip_ws(s, n, p + 1);
    return true;
  };

  // The body returns true when the whole text was read, false on error.
  auto run = [&]() -> bool {
    // The text is decoded before it is parsed: an invalid UTF-8 sequence
    // anywhere wins over any JSON error. Strings need no checks after this.
    if (!validate_utf8(bytes, err)) return false;
    if (n >= 3 && static_cast<unsigned char>(s[0]) == 0xEF && static_cast<unsigned char>(s[1]) == 0xBB &&
        static_cast<unsigned char>(s[2]) == 0xBF)
      return sc.fail(0, "Unexpected UTF-8 BOM (decode using utf-8-sig)");
    p = detail::skip_ws(s, n, 0);
    for (;;) {
      // ---- a value starts at p
      if (p >= n) return sc.fail(p, "Expecting value");
      // A handler that wants to know where each value starts says so.
      if constexpr (requires { h.value_at(p); }) h.value_at(p);
      switch (s[p]) {
        case '"': {
          size_t next;
          if (!sc.scan_string(p, str, kind, next)) return false;
          if (!h.string_value(str, kind)) return stop();
          p = next;
          break;
        }
        case '{': {
          if (stack.size() >= max_depth) return too_deep("object");
          if (!h.start_object()) return stop();
          p = detail::skip_ws(s, n, p + 1);
          if (p < n && s[p] == '}') {
            if (!h.end_object()) return stop();
            ++p;
            break;
          }
          if (!member_key()) return false;
          stack.push_back(Frame::Object);
          continue;
        }
        case '[': {
          if (stack.size() >= max_depth) return too_deep("array");
          if (!h.start_array()) return stop();
          p = detail::skip_ws(s, n, p + 1);
          if (p < n && s[p] == ']') {
            if (!h.end_array()) return stop();
            ++p;
            break;
          }
          stack.push_back(Frame::Array);
          continue;
        }
        case 'n':
          if (p + 3 < n && s[p + 1] == 'u' && s[p + 2] == 'l' && s[p + 3] == 'l') {
            if (!h.null_value()) return stop();
            p += 4;
            break;
          }
          return sc.fail(p, "Expecting value");
        case 't':
          if (p + 3 < n && s[p + 1] == 'r' && s[p + 2] == 'u' && s[p + 3] == 'e') {
            if (!h.bool_value(true)) return stop();
            p += 4;
            break;
          }
          return sc.fail(p, "Expecting value");
        case 'f':
          if (p + 4 < n && std::memcmp(s + p + 1, "alse", 4) == 0) {
            if (!h.bool_value(false)) return stop();
            p += 5;
            break;
          }
          return sc.fail(p, "Expecting value");
        case 'N':
          if (p + 2 < n && s[p + 1] == 'a' && s[p + 2] == 'N') {
            if (!h.float_value(__builtin_nan(""))) return stop();
            p += 3;
            break;
          }
          return sc.fail(p, "Expecting value");
        case 'I':
          if (p + 7 < n && std::memcmp(s + p + 1, "nfinity", 7) == 0) {
            if (!h.float_value(__builtin_inf())) return stop();
            p += 8;
            break;
          }
          return sc.fail(p, "Expecting value");
        default: {
          if (s[p] == '-' && p + 8 < n && s[p + 1] == 'I' && std::memcmp(s + p + 2, "nfinity", 7) == 0) {
            if (!h.float_value(-__builtin_inf())) return stop();
            p += 9;
            break;
          }
          detail::NumberSpan num;
          if (!detail::scan_number(s, n, p, num)) return sc.fail(p, "Expecting value");
          if (!detail::number_value(h, s, p, num)) return stop();
          p = num.end;
          break;
        }
      }
      // ---- a value ended at p: close containers, or go to the next item
      for (;;) {
        if (stack.empty()) {
          p = detail::skip_ws(s, n, p);
          if (p != n) return sc.fail(p, "Extra data");
          return true;
        }
        p = detail::skip_ws(s, n, p);
        if (stack.back() == Frame::Array) {
          if (p < n && s[p] == ']') {
            stack.pop_back();
            if (!h.end_array()) return stop();
            ++p;
            continue;
          }
          if (p >= n || s[p] != ',') return sc.fail(p, "Expecting ',' delimiter");
          p = detail::skip_ws(s, n, p + 1);
          break;
        }
        if (p < n && s[p] == '}') {
          stack.pop_back();
          if (!h.end_object()) return stop();
          ++p;
          continue;
        }
        if (p >= n || s[p] != ',') return sc.fail(p, "Expecting ',' delimiter");
        p = detail::skip_ws(s, n, p + 1);
        if (!member_key()) return false;
        break;
      }
    }
  };

  if (run()) {
    err.type = ParseError::Type::None;
    return true;
  }
  if (aborted) {
    err.type = ParseError::Type::Aborted;
    return false;
  }
  if (err.type == ParseError::Type::Utf8 || err.type == ParseError::Type::Depth) return false;
  set_json_error(bytes, sc.error_pos, sc.error_msg, err);
  return false;
}

}  // namespace json
}  // namespace orlith
