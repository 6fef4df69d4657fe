// JSON values, the DOM reader and the writer.
#include "orlith/core/json.hpp"

#include <locale.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "orlith/core/io_read.hpp"
#include "orlith/core/json_sax.hpp"

namespace orlith::json {

// ---------------------------------------------------------------- Value

Value Value::big_integer(std::string digits) {
  // A new Value starts as Null, with no live object in its union, so the string is built there
  // with placement new. kind_ is set only afterwards, and destroy() then knows to run the string's
  // destructor. The digits stay as text and are never parsed here.
  Value v;
  new (&v.u_.s) std::string(std::move(digits));
  v.kind_ = Kind::BigInt;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  new (&v.u_.s) std::string(std::move(s));
  v.kind_ = Kind::String;
  return v;
}

Value Value::make_array() { return make_array(Array{}); }

Value Value::make_array(Array items) {
  Value v;
  new (&v.u_.a) Array(std::move(items));
  v.kind_ = Kind::Array;
  return v;
}

Value Value::make_object() { return make_object(Object{}); }

Value Value::make_object(Object members) {
  Value v;
  new (&v.u_.o) Object(std::move(members));
  v.kind_ = Kind::Object;
  return v;
}

// Ends whichever union member kind_ names, then leaves Null with a zero payload. A second call
// therefore finds nothing to destroy, and copy_from or move_from can build a new member over the
// same storage.
void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::String:
    case Kind::BigInt:
      u_.s.~basic_string();
      break;
    case Kind::Array:
      u_.a.~Array();
      break;
    case Kind::Object:
      u_.o.~Object();
      break;
    default:
      break;
  }
  kind_ = Kind::Null;
  u_.i = 0;
}

// Builds into storage that holds no live member, since nothing is destroyed first. Owned kinds are
// copy-constructed in place. Kinds that own no memory have their payload copied through u_.i.
// kind_ is set only once the member exists.
void Value::copy_from(const Value& o) {
  switch (o.kind_) {
    case Kind::String:
    case Kind::BigInt:
      new (&u_.s) std::string(o.u_.s);
      break;
    case Kind::Array:
      new (&u_.a) Array(o.u_.a);
      break;
    case Kind::Object:
      new (&u_.o) Object(o.u_.o);
      break;
    default:
      u_.i = o.u_.i;
      break;
  }
  kind_ = o.kind_;
}

// Moves the member across, ends the moved-from member's life and marks the source Null, so the
// source's own destructor later has nothing to free.
void Value::move_from(Value&& o) noexcept {
  switch (o.kind_) {
    case Kind::String:
    case Kind::BigInt:
      new (&u_.s) std::string(std::move(o.u_.s));
      o.u_.s.~basic_string();
      break;
    case Kind::Array:
      new (&u_.a) Array(std::move(o.u_.a));
      o.u_.a.~Array();
      break;
    case Kind::Object:
      new (&u_.o) Object(std::move(o.u_.o));
      o.u_.o.~Object();
      break;
    default:
      u_.i = o.u_.i;
      break;
  }
  kind_ = o.kind_;
  o.kind_ = Kind::Null;
  o.u_.i = 0;
}

// A Bool gives 1.0 or 0.0, and non-numeric kinds give 0.0. A BigInt is parsed from its digits, so
// one past double's range (say 400 nines) comes back as infinity through parse_double's fallback.
double Value::as_double() const noexcept {
  switch (kind_) {
    case Kind::Float:
      return u_.d;
    case Kind::Int:
      return static_cast<double>(u_.i);
    case Kind::BigInt:
      return parse_double(u_.s.data(), u_.s.data() + u_.s.size());
    case Kind::Bool:
      return u_.b ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

// Scans from the back, so where a key appears twice the later member is the one found. The search
// is linear in the member count, and a non-object gives null.
Value* Value::find(std::string_view key) noexcept {
  if (kind_ != Kind::Object) return nullptr;
  for (auto it = u_.o.rbegin(); it != u_.o.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

const Value* Value::find(std::string_view key) const noexcept { return const_cast<Value*>(this)->find(key); }

// An existing key keeps its position and takes the new value; a new key is appended at the end.
// The caller must pass an object.
void Value::set(std::string key, Value v) {
  assert(kind_ == Kind::Object);
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return;
  }
  u_.o.emplace_back(std::move(key), std::move(v));
}

// Removes only the first member with that key. Returns false when none matches or the value is not
// an object.
bool Value::erase(std::string_view key) {
  if (kind_ != Kind::Object) return false;
  for (auto it = u_.o.begin(); it != u_.o.end(); ++it) {
    if (it->first == key) {
      u_.o.erase(it);
      return true;
    }
  }
  return false;
}

void Value::push_back(Value v) {
  assert(kind_ == Kind::Array);
  u_.a.push_back(std::move(v));
}

// Zero for every kind but array and object, strings included.
size_t Value::size() const noexcept {
  if (kind_ == Kind::Array) return u_.a.size();
  if (kind_ == Kind::Object) return u_.o.size();
  return 0;
}

namespace {

// Python's == between two numbers of the DOM (exact, as int/float compare).
bool numbers_equal(const Value& a, const Value& b) {
  auto is_f = [](const Value& v) { return v.is_float(); };
  if (!is_f(a) && !is_f(b)) {
    // A BigInt equals only another BigInt with identical digit text, so here it never equals an
    // Int.
    if (a.kind() == Kind::BigInt || b.kind() == Kind::BigInt)
      return a.kind() == b.kind() && a.as_string() == b.as_string();
    // A Bool counts as 0 or 1, so true equals 1 and false equals 0.
    int64_t x = a.is_bool() ? a.as_bool() : a.as_int();
    int64_t y = b.is_bool() ? b.as_bool() : b.as_int();
    return x == y;
  }
  if (is_f(a) && is_f(b)) {
    double x = a.as_double(), y = b.as_double();
    // NaN is made equal to NaN here, so a value holding NaN compares equal to its own copy.
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  const Value& f = is_f(a) ? a : b;
  const Value& i = is_f(a) ? b : a;
  double d = f.as_double();
  // A float with a fraction, or an infinite or NaN one, can equal no integer: 2.5 against 2 is
  // false at once.
  if (!std::isfinite(d) || d != std::floor(d)) return false;
  if (i.kind() == Kind::BigInt) {
    // Compare through the exact decimal text of the float.
    char buf[400];
    // Fixed format with zero precision spells out every digit of an integral double, for example
    // 1e20 as 100000000000000000000. The largest double has 309 digits, which fits the 400-byte
    // buffer.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    return std::string_view(buf, r.ptr - buf) == i.as_string();
  }
  int64_t x = i.is_bool() ? i.as_bool() : i.as_int();
  // The bounds are -2^63 and 2^63, so the cast below runs only on values int64_t can hold. A float
  // of 1e19 is refused here rather than converted.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<int64_t>(d) == x;
}

bool is_numeric(const Value& v) { return v.is_number() || v.is_bool(); }

}  // namespace

// Numbers and bools compare by value across kinds first, so Int 1, Float 1.0 and true are all
// equal. Other kinds must match exactly.
bool Value::operator==(const Value& o) const noexcept {
  if (is_numeric(*this) && is_numeric(o)) return numbers_equal(*this, o);
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::String:
      return u_.s == o.u_.s;
    case Kind::Array:
      return u_.a == o.u_.a;
    case Kind::Object: {
      // Python dict equality: same key set, equal values; order ignored.
      if (u_.o.size() != o.u_.o.size()) return false;
      // Each member is looked up in the other object. Since the sizes are equal, every key must
      // find a partner holding an equal value.
      for (const auto& m : u_.o) {
        const Value* other = o.find(m.first);
        if (!other || !(m.second == *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------- numbers

double parse_double(const char* first, const char* last) noexcept {
  // from_chars covers ordinary text. On out-of-range input it reports an error and leaves d
  // untouched, so the fallback below supplies the result.
  double d = 0.0;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc()) return d;
  // Out of range: strtod gives the correctly rounded inf or zero. It needs a
  // terminated copy and the "C" locale's decimal point.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string copy(first, last);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// Makes room for n bytes past the cursor plus slack_. Capacity at least doubles, so repeated small
// grows stay amortized, and the string is resized so the whole span is writable. The three
// pointers are recomputed because reserve may move the buffer.
void StringOut::grow(size_t n) {
  size_t used = size();
  size_t need = used + n + slack_;
  if (need > s_.capacity()) {
    s_.reserve(std::max(need, 2 * s_.capacity()));
    io::advise_huge_pages(s_.data(), s_.capacity());
  }
  s_.resize(need);
  begin_ = s_.data();
  cur_ = begin_ + used;
  end_ = begin_ + s_.size();
}

// 24 bytes covers the longest int64_t, 20 characters with the sign. Only the characters actually
// written are advanced over.
void write_int(int64_t i, Out& out) {
  char* p = out.reserve(24);
  auto r = std::to_chars(p, p + 24, i);
  out.advance(static_cast<size_t>(r.ptr - p));
}

// Writes the shortest text that reads back as the same double, shaped like Python's float repr.
// Specials and signed zero are spelled out, and exponents from -4 to 15 get plain decimal form.
void write_float_repr(double d, Out& out) {
  if (std::isnan(d)) {
    out.append("nan", 3);
    return;
  }
  if (std::isinf(d)) {
    if (d < 0)
      out.append("-inf", 4);
    else
      out.append("inf", 3);
    return;
  }
  if (d == 0.0) {
    if (std::signbit(d))
      out.append("-0.0", 4);
    else
      out.append("0.0", 3);
    return;
  }
  // Shortest round-trip digits, in scientific form: "-d.ddde+XX".
  char buf[40];
  // For example, 123.45 comes out here as 1.2345e+02, and 1e5 as 1e+05, with no point.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  char* o = out.reserve(48);
  char* const o0 = o;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // digits: p[0], then p[2..e) when there is a point.
  const char* e = p + 1;
  const char* frac = e;
  if (*e == '.') {
    frac = e + 1;
    e = frac;
    while (*e != 'e') ++e;
  }
  int nfrac = static_cast<int>(e - frac);
  int ndig = 1 + nfrac;
  int exp = 0;
  {
    // The exponent digits follow 'e' and its sign; to_chars writes at least two, as in e+05.
    const char* q = e + 2;
    while (q < r.ptr) exp = exp * 10 + (*q++ - '0');
    if (e[1] == '-') exp = -exp;
  }
  // Outside [-4, 16) the scientific form is kept. 1e16 prints as 1e+16, 1.5e-5 as 1.5e-05, and a
  // third exponent digit appears only when needed, as in 1e+100.
  if (exp < -4 || exp >= 16) {
    *o++ = p[0];
    if (nfrac > 0) {
      *o++ = '.';
      std::memcpy(o, frac, static_cast<size_t>(nfrac));
      o += nfrac;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae >= 100) {
      *o++ = static_cast<char>('0' + ae / 100);
      ae %= 100;
    }
    *o++ = static_cast<char>('0' + ae / 10);
    *o++ = static_cast<char>('0' + ae % 10);
  } else if (exp < 0) {
    // 0.000ddd
    *o++ = '0';
    *o++ = '.';
    // For 0.001 (exp -3) this writes 0.00 and then the digit 1: that is -exp - 1 zeros after the
    // point.
    for (int z = 1; z < -exp; ++z) *o++ = '0';
    *o++ = p[0];
    std::memcpy(o, frac, static_cast<size_t>(nfrac));
    o += nfrac;
  } else {
    int decpt = exp + 1;  // digits before the point
    *o++ = p[0];
    // All the digits fall before the point. 1e5 gives 1, then five zeros, then .0, that is
    // 100000.0.
    if (decpt >= ndig) {
      std::memcpy(o, frac, static_cast<size_t>(nfrac));
      o += nfrac;
      for (int z = 0; z < decpt - ndig; ++z) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      // Otherwise the point splits the digits. 123.45 has decpt 3, so 1 and 23 go before the point
      // and 45 after.
      std::memcpy(o, frac, static_cast<size_t>(decpt - 1));
      o += decpt - 1;
      *o++ = '.';
      std::memcpy(o, frac + decpt - 1, static_cast<size_t>(ndig - decpt));
      o += ndig - decpt;
    }
  }
  // At most about 24 bytes are written (sign, 17 digits, point, e, sign, 3 exponent digits),
  // within the 48 reserved.
  out.advance(static_cast<size_t>(o - o0));
}

// Non-finite values use the NaN, Infinity and -Infinity tokens instead of repr's nan and inf.
// Finite values take the write_float_repr path.
void write_float_json(double d, Out& out) {
  if (std::isnan(d)) {
    out.append("NaN", 3);
  } else if (std::isinf(d)) {
    if (d < 0)
      out.append("-Infinity", 9);
    else
      out.append("Infinity", 8);
  } else {
    write_float_repr(d, out);
  }
}

namespace {

// An Out over a small stack buffer, for the single-number helpers.
class LocalOut final : public Out {
 public:
  // The cursor runs over a 64-byte member buffer, so no heap memory is used for a single number.
  LocalOut() {
    begin_ = cur_ = buf_;
    end_ = buf_ + sizeof buf_;
  }
  std::string_view text() const { return {buf_, size()}; }

 private:
  void grow(size_t) override { std::abort(); }  // numbers take at most 48 bytes
  char buf_[64];
};

}  // namespace

// Formats on the stack, then appends once to the caller's string, after whatever it already holds.
void write_int(int64_t i, std::string& out) {
  LocalOut o;
  write_int(i, o);
  out.append(o.text());
}

void write_float_repr(double d, std::string& out) {
  LocalOut o;
  write_float_repr(d, o);
  out.append(o.text());
}

void write_float_json(double d, std::string& out) {
  LocalOut o;
  write_float_json(d, o);
  out.append(o.text());
}

// ---------------------------------------------------------------- strings

namespace {

const char kHex[] = "0123456789abcdef";

// 0: copied as is; 1: needs an escape (control, '"', '\\', DEL);
// 2: first byte of a multi-byte sequence.
struct EscapeTable {
  uint8_t t[256];
  // Built at compile time. Bytes 0x80 and up are marked 2, so the scanners stop at them and the
  // caller decodes the sequence.
  constexpr EscapeTable() : t() {
    for (int c = 0; c < 256; ++c)
      t[c] = (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) ? 1 : (c >= 0x80 ? 2 : 0);
  }
};
constexpr EscapeTable kEscape;

}  // namespace

namespace {

// Index of the first byte at or after p that needs attention; n if none.
inline size_t scan_plain_out(const unsigned char* s, size_t n, size_t p) {
#if defined(__SSE2__)
  // Under SSE2, 16 bytes are tested per step. The less-than compare is signed, so bytes 0x80 and
  // up read as negative and are flagged along with controls, matching the table's 2s. The lowest
  // set mask bit marks the first such byte.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  while (p + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                             _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)));
    int mask = _mm_movemask_epi8(m);
    if (mask != 0) return p + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#endif
  while (p < n && kEscape.t[s[p]] == 0) ++p;
  return p;
}

// Copies bytes from s[p] on to o[p] (o has room for n + 16 bytes) while they
// need no escape; returns the index of the first that does (n if none).
inline size_t copy_plain(const unsigned char* s, size_t n, size_t p, char* o) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  auto special = [&](__m128i v) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                                       _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)))));
  };
  while (p + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    // Each block is stored before it is checked, so up to 15 bytes past the returned index may be
    // written. They lie within the n + 16 room and are later overwritten or never counted.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + p), v);
    unsigned mask = special(v);
    if (mask) return p + static_cast<unsigned>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  while (p < n && kEscape.t[s[p]] == 0) {
    o[p] = static_cast<char>(s[p]);
    ++p;
  }
  return p;
}

}  // namespace

namespace {

// Opens the quoted text and copies its leading run that needs no escape in
// the same pass. True when that run was the whole text (then the closing
// quote is written too); otherwise `p` is where the first escape stands.
inline bool open_string(const unsigned char* s, size_t n, Out& out, size_t& p) {
  // Reserves n + 2 for the quotes plus 16 for copy_plain's block stores. o[0] holds the opening
  // quote, so the copy lands at o + 1.
  char* o = out.reserve(n + 2 + 16);
  o[0] = '"';
  p = copy_plain(s, n, 0, o + 1);
  if (p == n) {
    o[n + 1] = '"';
    out.advance(n + 2);
    return true;
  }
  // Commits the opening quote and the p plain bytes. Whatever copy_plain stored past them stays
  // uncounted and is written over next.
  out.advance(p + 1);
  return false;
}

}  // namespace

void write_string(std::string_view text, Out& out) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Most texts need no escape at all: one pass, copying as it checks.
  size_t p = 0;
  if (open_string(s, n, out, p)) return;
  for (;;) {
    size_t q = scan_plain_out(s, n, p);
    // Each run between escapes is appended in one call.
    if (q > p) out.append(text.data() + p, q - p);
    if (q >= n) break;
    unsigned char c = s[q];
    // ASCII bytes that stop the scan (controls, quote, backslash, DEL) each take a single-byte
    // escape.
    if (c < 0x80) {
      char* o = out.reserve(12);
      out.advance(static_cast<size_t>(write_escape(c, o) - o));
      p = q + 1;
      continue;
    }
    // WTF-8 sequence (surrogates allowed); a malformed byte becomes U+FFFD.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    // Two-byte leads start at 0xC2, which rules out overlong forms of ASCII.
    if (c >= 0xC2 && c < 0xE0 && q + 1 < n && (s[q + 1] & 0xC0) == 0x80) {
      cp = ((c & 0x1Fu) << 6) | (s[q + 1] & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && q + 2 < n && (s[q + 1] & 0xC0) == 0x80 && (s[q + 2] & 0xC0) == 0x80) {
      uint32_t v = ((c & 0x0Fu) << 12) | ((s[q + 1] & 0x3Fu) << 6) | (s[q + 2] & 0x3Fu);
      // A value under 0x800 would be an overlong three-byte form and stays U+FFFD. Surrogates D800
      // to DFFF pass through, as WTF-8 allows.
      if (v >= 0x800) {
        cp = v;
        len = 3;
      }
    } else if (c >= 0xF0 && c < 0xF5 && q + 3 < n && (s[q + 1] & 0xC0) == 0x80 && (s[q + 2] & 0xC0) == 0x80 &&
               (s[q + 3] & 0xC0) == 0x80) {
      uint32_t v =
          ((c & 0x07u) << 18) | ((s[q + 1] & 0x3Fu) << 12) | ((s[q + 2] & 0x3Fu) << 6) | (s[q + 3] & 0x3Fu);
      // Four-byte values must lie from 0x10000, ruling out overlong forms, up to 0x10FFFF, the
      // last code point.
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        len = 4;
      }
    }
    char* o = out.reserve(12);
    out.advance(static_cast<size_t>(write_escape(cp, o) - o));
    // A malformed lead consumes only one byte, so the next byte is examined afresh. For C3 41, C3
    // becomes U+FFFD and 41 is copied as a plain A.
    p = q + len;
  }
  out.put('"');
}

// Each byte is a unit of its own, 0x80 to 0xFF included, and is escaped from its byte value with
// no multi-byte decoding. Otherwise the pass has the same shape as write_string.
void write_units(const uint8_t* d, size_t n, Out& out) {
  size_t p = 0;
  if (open_string(d, n, out, p)) return;
  for (;;) {
    size_t q = scan_plain_out(d, n, p);
    if (q > p) out.append(reinterpret_cast<const char*>(d) + p, q - p);
    if (q >= n) break;
    char* o = out.reserve(12);
    out.advance(static_cast<size_t>(write_escape(d[q], o) - o));
    p = q + 1;
  }
  out.put('"');
}

namespace {

template <class T>
void write_wide(const T* d, size_t n, Out& out) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4, "UCS-2 or UCS-4 units");
  out.put('"');
  size_t i = 0;
  while (i < n) {
    // Room for a block at its worst (every unit a 12-byte escape), so the
    // loop below needs no checks; 16 more for the vector stores.
    size_t end = i + std::min<size_t>(n - i, 4096);
    char* w = out.reserve((end - i) * 12 + 16);
    char* const w0 = w;
    while (i < end) {
#if defined(__SSE2__)
      // 16 bytes of units at a time: each is stored as its low byte, and
      // `plain` marks (per byte) the units that need no escape.
      constexpr size_t kLanes = 16 / sizeof(T);
      if (i + kLanes <= end) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        unsigned plain;
        if constexpr (sizeof(T) == 2) {
          // A 16-bit unit is plain only from 0x20 to 0x7E and when it is neither quote nor
          // backslash. The signed compares make units 0x8000 and up negative, so those are never
          // plain.
          __m128i ok = _mm_and_si128(_mm_cmpgt_epi16(v, _mm_set1_epi16(0x1F)),
                                     _mm_cmplt_epi16(v, _mm_set1_epi16(0x7F)));
          __m128i bad =
              _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('"')), _mm_cmpeq_epi16(v, _mm_set1_epi16('\\')));
          plain = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(bad, ok)));
          // A saturating pack stores each unit as one byte. Plain units are below 0x80, so their
          // bytes are exact, and the bytes of other units are overwritten by their escapes.
          _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_packus_epi16(v, v));
        } else {
          __m128i ok = _mm_and_si128(_mm_cmpgt_epi32(v, _mm_set1_epi32(0x1F)),
                                     _mm_cmplt_epi32(v, _mm_set1_epi32(0x7F)));
          __m128i bad =
              _mm_or_si128(_mm_cmpeq_epi32(v, _mm_set1_epi32('"')), _mm_cmpeq_epi32(v, _mm_set1_epi32('\\')));
          plain = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(bad, ok)));
          // 32-bit units are narrowed twice, through saturating 16-bit then 8-bit packs, into four
          // bytes.
          __m128i h = _mm_packs_epi32(v, v);
          int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(h, h));
          std::memcpy(w, &four, 4);
        }
        if (plain == 0xFFFF) {
          w += kLanes;
          i += kLanes;
          continue;
        }
        // The plain units before the first that needs an escape, then it.
        unsigned k = static_cast<unsigned>(__builtin_ctz(~plain)) / static_cast<unsigned>(sizeof(T));
        w += k;
        i += k;
        // Escapes come in runs (a word in another script): no vector
        // work until the run ends.
        do {
          w = write_escape(d[i], w);
          ++i;
        } while (i < end && !is_plain(d[i]));
        continue;
      }
#endif
      // Scalar path, for the tail of a block shorter than one vector and for builds without SSE2.
      uint32_t c = d[i++];
      if (is_plain(c))
        *w++ = static_cast<char>(c);
      else
        w = write_escape(c, w);
    }
    out.advance(static_cast<size_t>(w - w0));
  }
  out.put('"');
}

}  // namespace

// For UCS-2 and UCS-4 strings: every unit, a surrogate included, is written from its own value.
void write_units(const uint16_t* d, size_t n, Out& out) { write_wide(d, n, out); }
void write_units(const uint32_t* d, size_t n, Out& out) { write_wide(d, n, out); }

void write_string(std::string_view text, std::string& out) {
  StringOut o(out, 0);
  write_string(text, o);
}

// ---------------------------------------------------------------- errors

bool validate_utf8(std::string_view bytes, ParseError& err) {
  // Checks that the bytes are strict UTF-8. At the first bad sequence it fills err with the byte
  // span [start, end) and a message, then returns false.
  const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t p = 0;
  while (p < n) {
#if defined(__SSE2__)
    // ASCII is skipped 16 bytes at a time: a zero sign-bit mask means no byte is 0x80 or above.
    while (p + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
      if (_mm_movemask_epi8(v) != 0) break;
      p += 16;
    }
#endif
    if (p >= n) break;
    if (s[p] < 0x80) {
      ++p;
      continue;
    }
    // A nonzero length means a well-formed sequence, which is skipped whole.
    size_t len = detail::utf8_seq_len(s, p, n);
    if (len) {
      p += len;
      continue;
    }
    // Reproduce the decoder's verdict: which bytes, and why.
    unsigned char c = s[p];
    size_t avail = n - p;
    const char* reason = nullptr;
    size_t end = p + 1;
    auto cont = [&](size_t k) { return (s[p + k] & 0xC0) == 0x80; };
    // The leads C0, C1 and F5 and up, and stray continuation bytes, can start no sequence.
    if (c < 0xC2 || c >= 0xF5) {
      reason = "invalid start byte";
    } else if (c < 0xE0) {
      // Too few bytes left makes the span run to the end: for a lone C3 at the end, end becomes n.
      if (avail < 2) {
        reason = "unexpected end of data";
        end = n;
      } else {
        reason = "invalid continuation byte";
      }
    } else if (c < 0xF0) {
      unsigned char c1 = avail >= 2 ? s[p + 1] : 0;
      // After E0 the second byte must be A0 or above, which rules out overlong forms, and after ED
      // it must be below A0, which rules out surrogates. F0 and F4 below are bounded the same way
      // at 90.
      bool bad1 = avail >= 2 && (!cont(1) || (c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0));
      if (avail < 2) {
        reason = "unexpected end of data";
        end = n;
      } else if (bad1) {
        reason = "invalid continuation byte";
      } else if (avail < 3) {
        reason = "unexpected end of data";
        end = n;
      } else {
        reason = "invalid continuation byte";
        end = p + 2;
      }
    } else {
      unsigned char c1 = avail >= 2 ? s[p + 1] : 0;
      bool bad1 = avail >= 2 && (!cont(1) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90));
      if (avail < 2) {
        reason = "unexpected end of data";
        end = n;
      } else if (bad1) {
        reason = "invalid continuation byte";
      } else if (avail < 3) {
        reason = "unexpected end of data";
        end = n;
      } else if (!cont(2)) {
        reason = "invalid continuation byte";
        end = p + 2;
      } else if (avail < 4) {
        reason = "unexpected end of data";
        end = n;
      } else {
        reason = "invalid continuation byte";
        end = p + 3;
      }
    }
    err.type = ParseError::Type::Utf8;
    err.start = p;
    err.end = end;
    err.reason = reason;
    char buf[160];
    // A one-byte span shows the byte in hex. A longer span shows the inclusive range up to end -
    // 1, so E2 82 at the very start and end of the text reads bytes in position 0-1: unexpected
    // end of data.
    if (end == p + 1)
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", c, p,
                    reason);
    else
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", p, end - 1,
                    reason);
    err.message = buf;
    // msg is left empty; set_json_error fills it for syntax errors instead.
    err.msg.clear();
    return false;
  }
  return true;
}

// Positions count code points, not bytes, since continuation bytes are skipped. The line is 1 plus
// the newlines before byte_pos, and the column counts from 1 after the last newline.
void set_json_error(std::string_view bytes, size_t byte_pos, const char* msg, ParseError& err) {
  // A position past the end is clamped to the text's length.
  if (byte_pos > bytes.size()) byte_pos = bytes.size();
  size_t pos = 0, newlines = 0, last_nl = 0;
  bool seen_nl = false;
  for (size_t i = 0; i < byte_pos; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if ((c & 0xC0) == 0x80) continue;
    if (c == '\n') {
      ++newlines;
      last_nl = pos;
      seen_nl = true;
    }
    ++pos;
  }
  err.type = ParseError::Type::Json;
  err.msg = msg;
  err.pos = pos;
  err.lineno = newlines + 1;
  err.colno = seen_nl ? pos - last_nl : pos + 1;
  err.message = err.msg + ": line " + std::to_string(err.lineno) + " column " + std::to_string(err.colno) +
                " (char " + std::to_string(err.pos) + ")";
}

// ---------------------------------------------------------------- DOM reader

bool DomBuilder::big_int_value(std::string_view d) {
  // Zero means no digit limit. The sign is not counted as a digit, so -123 has 3.
  if (max_int_digits != 0) {
    size_t ndig = d.size() - (d[0] == '-' ? 1 : 0);
    if (ndig > max_int_digits) {
      // The over-long text is kept for the error report, and false goes back to the parser driving
      // this builder.
      long_int_digits.assign(d);
      return false;
    }
  }
  values_.push_back(Value::big_integer(std::string(d)));
  return true;
}

bool DomBuilder::end_array() {
  // open_'s back frame records where this array's items start in values_. Everything after that
  // point belongs to it, since nested containers have already collapsed into one value each.
  Open o = open_.back();
  open_.pop_back();
  Array items;
  items.reserve(values_.size() - o.first);
  for (size_t i = o.first; i < values_.size(); ++i) items.push_back(std::move(values_[i]));
  // Drops the moved-out slots so the finished array takes their place on the stack.
  values_.resize(o.first);
  values_.push_back(Value::make_array(std::move(items)));
  return true;
}

bool DomBuilder::end_object() {
  Open o = open_.back();
  open_.pop_back();
  size_t count = values_.size() - o.first;
  Object members;
  members.reserve(count);
  // With a duplicate key, the later value replaces the earlier one but keeps its first position,
  // so a:1, b:2, a:3 yields a:3 then b:2. Up to 16 members are searched linearly; larger objects
  // use a hash index.
  if (count <= 16) {
    for (size_t i = 0; i < count; ++i) {
      // keys_ runs parallel to values_, from the frame's first_key onward.
      std::string& k = keys_[o.first_key + i];
      bool dup = false;
      for (auto& m : members) {
        if (m.first == k) {
          m.second = std::move(values_[o.first + i]);
          dup = true;
          break;
        }
      }
      // The key string is moved out only when the key is new.
      if (!dup) members.emplace_back(std::move(k), std::move(values_[o.first + i]));
    }
  } else {
    // members is reserved, so the views into its keys stay valid.
    std::unordered_map<std::string_view, size_t> index;
    index.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      std::string& k = keys_[o.first_key + i];
      auto it = index.find(k);
      if (it != index.end()) {
        members[it->second].second = std::move(values_[o.first + i]);
      } else {
        members.emplace_back(std::move(k), std::move(values_[o.first + i]));
        // The view points at the key now owned by members, which the reserve keeps from moving.
        index.emplace(members.back().first, members.size() - 1);
      }
    }
  }
  // Both stacks are cut back to the frame's start before the object is pushed as one value.
  values_.resize(o.first);
  keys_.resize(o.first_key);
  values_.push_back(Value::make_object(std::move(members)));
  return true;
}

bool parse(std::string_view bytes, Value& out, ParseError& err) {
  DomBuilder b;
  if (!parse_sax(bytes, b, err)) return false;
  // out changes only on success. On failure err says why and out keeps its former value.
  out = b.take();
  return true;
}

// ---------------------------------------------------------------- DOM writer

namespace {

inline void newline(Out& out, int level) { write_newline(out, level); }

// What goes before an item of an array or object one level below `level`.
inline void item_break(bool first, Style style, int level, Out& out) {
  // Indent2 puts each item on its own line one level deeper, with the comma closing the line
  // before. The compact style separates items with a comma and space and writes nothing before the
  // first.
  if (style == Style::Indent2) {
    if (!first) out.put(',');
    newline(out, level + 1);
  } else if (!first) {
    out.append(", ", 2);
  }
}

void write_value(const Value& v, Style style, int level, Out& out) {
  switch (v.kind()) {
    case Kind::Null:
      out.append("null", 4);
      return;
    case Kind::Bool:
      if (v.as_bool())
        out.append("true", 4);
      else
        out.append("false", 5);
      return;
    case Kind::Int:
      write_int(v.as_int(), out);
      return;
    case Kind::BigInt:
      // BigInt text is written as stored, without quotes, so every digit is kept.
      out.append(v.as_string());
      return;
    case Kind::Float:
      write_float_json(v.as_double(), out);
      return;
    case Kind::String:
      write_string(v.as_string(), out);
      return;
    case Kind::Array: {
      const Array& a = v.array_items();
      // Empty containers are written closed at once, with no line break even under Indent2.
      if (a.empty()) {
        out.append("[]", 2);
        return;
      }
      out.put('[');
      bool first = true;
      for (const Value& item : a) {
        item_break(first, style, level, out);
        first = false;
        write_value(item, style, level + 1, out);
      }
      // The closing bracket goes on its own line at the container's own level.
      if (style == Style::Indent2) newline(out, level);
      out.put(']');
      return;
    }
    case Kind::Object: {
      const Object& o = v.object_items();
      if (o.empty()) {
        out.append("{}", 2);
        return;
      }
      out.put('{');
      bool first = true;
      for (const Member& m : o) {
        item_break(first, style, level, out);
        first = false;
        write_string(m.first, out);
        // A colon and space follow each key in both styles.
        out.append(": ", 2);
        write_value(m.second, style, level + 1, out);
      }
      if (style == Style::Indent2) newline(out, level);
      out.put('}');
      return;
    }
  }
}

}  // namespace

void write(const Value& v, Style style, Out& out) { write_value(v, style, 0, out); }

void write(const Value& v, Style style, std::string& out) {
  StringOut o(out);
  write_value(v, style, 0, o);
}

// Builds and returns a new string on each call.
std::string write(const Value& v, Style style) {
  std::string out;
  write(v, style, out);
  return out;
}

}  // namespace orlith::json
