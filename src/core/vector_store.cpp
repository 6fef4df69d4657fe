#include "orlith/core/vector_store.hpp"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "orlith/core/fileio.hpp"
#include "orlith/core/json.hpp"
#include "orlith/core/json_sax.hpp"

namespace orlith::vstore {

namespace {

using json::detail::is_ws;

// The double nearest to the float text s[start, num.end), when that can be
// had exactly the short way: its digits make an integer w below 2^53 and
// its power of ten e is at most 22 either way. Both w and 10^|e| are then
// doubles exactly, and the one multiplication or division that joins them
// rounds once, to the nearest double (so the result is what a correct
// reader gives). False otherwise (the caller takes the general reader).
inline bool exact_short_float(const char* s, std::size_t start, const json::detail::NumberSpan& num,
                              double& out) noexcept {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 53;
  std::uint64_t w = 0;
  long e = 0;
  std::size_t q = num.int_start;
  for (; q < num.int_end; ++q) {
    w = w * 10 + static_cast<unsigned>(s[q] - '0');
    if (w >= kLimit) return false;
  }
  if (q < num.end && s[q] == '.') {
    for (++q; q < num.end && s[q] >= '0' && s[q] <= '9'; ++q) {
      w = w * 10 + static_cast<unsigned>(s[q] - '0');
      if (w >= kLimit) return false;
      --e;
    }
  }
  if (q < num.end) {  // the exponent: 'e' or 'E', a sign, digits
    ++q;
    bool neg_exp = false;
    if (s[q] == '-' || s[q] == '+') neg_exp = s[q++] == '-';
    long x = 0;
    for (; q < num.end; ++q) {
      x = x * 10 + (s[q] - '0');
      if (x > 1000) return false;
    }
    e += neg_exp ? -x : x;
  }
  const bool neg = s[start] == '-';
  if (w == 0) {
    out = neg ? -0.0 : 0.0;
    return true;
  }
  if (e < -22 || e > 22) return false;
  double d = static_cast<double>(w);
  d = e < 0 ? d / kPow10[-e] : d * kPow10[e];
  out = neg ? -d : d;
  return true;
}

// One JSON number that is a float (a fraction or an exponent, or NaN,
// Infinity, -Infinity) at s[p..n); advances p. False for anything else,
// ints included (they keep their kind in a loaded map, so the general reader
// takes them).
bool read_float(const char* s, std::size_t n, std::size_t& p, double& out) noexcept {
  const std::size_t start = p;
  std::size_t q = p;
  if (q < n && s[q] == 'N') {
    if (n - q >= 3 && std::memcmp(s + q, "NaN", 3) == 0) {
      out = __builtin_nan("");
      p = q + 3;
      return true;
    }
    return false;
  }
  bool neg = false;
  if (q < n && s[q] == '-') {
    neg = true;
    ++q;
  }
  if (q < n && s[q] == 'I') {
    if (n - q >= 8 && std::memcmp(s + q, "Infinity", 8) == 0) {
      out = neg ? -__builtin_inf() : __builtin_inf();
      p = q + 8;
      return true;
    }
    return false;
  }
  // A number as the general reader scans it; only floats are taken here.
  json::detail::NumberSpan num;
  if (start >= n || !json::detail::scan_number(s, n, start, num) || !num.is_float) return false;
  if (!exact_short_float(s, start, num, out)) out = json::parse_double(s + start, s + num.end);
  p = num.end;
  return true;
}

// The floats of one array body (between its brackets): "" or
// "x, y, ..." with any JSON whitespace. Appends to `out`; false when the body
// is not of that form.
bool read_body(const char* s, std::size_t n, std::vector<double>& out, bool& canonical) {
  std::size_t p = 0;
  while (p < n && is_ws(s[p])) ++p;
  if (p != 0) canonical = false;
  if (p == n) return true;
  for (;;) {
    double d;
    if (!read_float(s, n, p, d)) return false;
    out.push_back(d);
    if (p == n) return true;
    if (s[p] != ',') {
      canonical = false;
      while (p < n && is_ws(s[p])) ++p;
      if (p == n) return true;
      if (s[p] != ',') return false;
    }
    ++p;
    if (p < n && s[p] == ' ') {
      ++p;
    } else {
      canonical = false;
    }
    if (p < n && is_ws(s[p])) {
      canonical = false;
      while (p < n && is_ws(s[p])) ++p;
    }
  }
}

struct Span {
  std::size_t begin, end;  // array body
};

// The slots of the keys read so far (their texts stay in the caller's key
// list), by hash: open addressing, power-of-two size, linear probing, kept at
// most half full.
class SlotTable {
 public:
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  explicit SlotTable(std::size_t expected) { rehash(expected, {}); }
  // The slot of `key` when it is among `keys`; otherwise kAbsent, and `key`
  // is taken to become keys[keys.size()] (the caller appends it).
  std::size_t find_or_add(std::string_view key, const std::vector<std::string>& keys) {
    const std::size_t h = std::hash<std::string_view>{}(key);
    for (std::size_t b = h & mask_;; b = (b + 1) & mask_) {
      const std::uint32_t s = slots_[b];
      if (s == 0) break;
      if (keys[s - 1] == key) return s - 1;
    }
    if (2 * (keys.size() + 1) > slots_.size()) rehash(keys.size() + 1, keys);
    put(h, keys.size());
    return kAbsent;
  }

 private:
  void rehash(std::size_t n, const std::vector<std::string>& keys) {
    std::size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    for (std::size_t i = 0; i < keys.size(); ++i) put(std::hash<std::string_view>{}(keys[i]), i);
  }
  void put(std::size_t h, std::size_t slot) {
    std::size_t b = h & mask_;
    while (slots_[b]) b = (b + 1) & mask_;
    slots_[b] = static_cast<std::uint32_t>(slot + 1);
  }
  std::vector<std::uint32_t> slots_;  // slot + 1; 0: empty
  std::size_t mask_ = 0;
};

// Parses every array body into the block, in slot order.
bool read_bodies(const char* s, const std::vector<Span>& spans, PlainFile& out, bool& canonical) {
  std::size_t total_bytes = 0;
  for (const Span& sp : spans) total_bytes += sp.end - sp.begin;
  out.block.reserve(total_bytes / 8 + 8);
  // The floats are scanned whole by every search over all of them.
  io::advise_huge_pages(out.block.data(), out.block.capacity() * sizeof(double));
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::size_t before = out.block.size();
    if (!read_body(s + spans[i].begin, spans[i].end - spans[i].begin, out.block, canonical)) return false;
    out.offset[i] = before;
    out.length[i] = static_cast<std::uint32_t>(out.block.size() - before);
  }
  return true;
}

}  // namespace

bool read_plain(std::string_view bytes, PlainFile& out) {
  out = PlainFile{};
  const char* s = bytes.data();
  const std::size_t n = bytes.size();
  json::detail::Scanner sc{};
  sc.s = s;
  sc.n = n;
  // The keys seen so far, as slot numbers in an open-addressed table (no
  // allocation per key: the parse leaves no scattered scraps on the heap
  // between the keys it keeps).
  SlotTable index(n / 2048 + 16);  // about one entry per vector of a few hundred floats
  std::vector<Span> spans;         // by slot (a repeated key keeps its last array)
  std::vector<Span> replaced;      // earlier arrays of repeated keys
  std::size_t p = 0;
  // Whitespace other than json.dumps's separators makes the text
  // non-canonical (checked where it may stand; an array body is checked by
  // its own reader).
  bool canonical = true;
  auto skip_ws = [&]() {
    const std::size_t from = p;
    while (p < n && is_ws(s[p])) ++p;
    return p - from;
  };
  std::string escaped;
  if (skip_ws()) canonical = false;
  if (p >= n || s[p] != '{') return false;
  ++p;
  if (skip_ws()) canonical = false;
  if (p < n && s[p] == '}') {
    ++p;
  } else {
    for (;;) {
      if (p >= n || s[p] != '"') return false;
      std::string_view key;
      json::StrKind kind;
      std::size_t next;
      if (!sc.scan_string(p, key, kind, next)) return false;
      if (canonical) {
        escaped.clear();
        json::write_string(key, escaped);
        if (std::string_view(s + p, next - p) != escaped) canonical = false;
      }
      p = next;
      if (skip_ws()) canonical = false;
      if (p >= n || s[p] != ':') return false;
      ++p;
      if (skip_ws() != 1 || s[p - 1] != ' ') canonical = false;
      if (p >= n || s[p] != '[') return false;
      const char* close = static_cast<const char*>(std::memchr(s + p + 1, ']', n - p - 1));
      if (!close) return false;
      const Span sp{p + 1, static_cast<std::size_t>(close - s)};
      p = sp.end + 1;
      const std::size_t seen = index.find_or_add(key, out.keys);
      if (seen != SlotTable::kAbsent) {
        canonical = false;
        replaced.push_back(spans[seen]);
        spans[seen] = sp;  // json.loads: the last value wins, at the first place
      } else {
        out.keys.emplace_back(key);
        out.key_ascii.push_back(kind == json::StrKind::Ascii ? 1 : 0);
        spans.push_back(sp);
      }
      if (skip_ws()) canonical = false;
      if (p < n && s[p] == ',') {
        ++p;
        if (skip_ws() != 1 || s[p - 1] != ' ') canonical = false;
        continue;
      }
      if (p < n && s[p] == '}') {
        ++p;
        break;
      }
      return false;
    }
  }
  if (skip_ws()) canonical = false;
  if (p != n) return false;
  // A value that a later one replaces must still be readable: json.loads
  // reads every value and fails on a bad one wherever it stands.
  std::vector<double> scratch;
  for (const Span& sp : replaced) {
    scratch.clear();
    if (!read_body(s + sp.begin, sp.end - sp.begin, scratch, canonical)) return false;
  }
  out.offset.resize(out.keys.size());
  out.length.resize(out.keys.size());
  bool ok = read_bodies(s, spans, out, canonical);
  out.canonical = canonical;
  return ok;
}

bool read_tail(std::string_view tail, bool after_entries, PlainFile& out) {
  if (after_entries) {
    if (tail.substr(0, 2) != ", ") return false;
    tail.remove_prefix(2);
  }
  if (tail.empty() || tail.front() != '"') return false;
  std::string text;
  text.reserve(tail.size() + 1);
  text.push_back('{');
  text.append(tail);
  return read_plain(text, out);
}

void append_array(std::string& out, const double* v, std::size_t n) {
  json::StringOut o(out, n * 24 + 2);
  o.put('[');
  for (std::size_t i = 0; i < n; ++i) {
    if (i) o.append(", ", 2);
    json::write_float_json(v[i], o);
  }
  o.put(']');
}

void append_key(std::string& out, std::string_view wtf8_key) { json::write_string(wtf8_key, out); }

void cosine_many(const double* q, std::size_t n, double qn, const double* const* rows,
                 const double* row_norms, std::size_t count, double* out) noexcept {
  std::size_t r = 0;
  // Sixteen rows at a time, two per register: lane k of sum j is row 2j+k's
  // left-to-right sum, the same sequence of multiplications and additions as
  // vec::dot (SSE2 multiplies and adds each lane exactly as the scalar
  // instructions do; nothing is fused or reordered). Each row is read in
  // place, two dimensions per load, and the pairs of rows are interleaved
  // in registers, so no second copy of the rows is needed for a fast scan.
  for (; r + 16 <= count; r += 16) {
    const double* a[16];
    for (int k = 0; k < 16; ++k) a[k] = rows[r + k];
    __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
    __m128d s4 = _mm_setzero_pd(), s5 = _mm_setzero_pd(), s6 = _mm_setzero_pd(), s7 = _mm_setzero_pd();
    auto step2 = [&](__m128d& acc, const double* x, const double* y, std::size_t i, __m128d q0, __m128d q1) {
      const __m128d u = _mm_loadu_pd(x + i), v = _mm_loadu_pd(y + i);
      acc = _mm_add_pd(acc, _mm_mul_pd(q0, _mm_unpacklo_pd(u, v)));
      acc = _mm_add_pd(acc, _mm_mul_pd(q1, _mm_unpackhi_pd(u, v)));
    };
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
      const __m128d q0 = _mm_set1_pd(q[i]), q1 = _mm_set1_pd(q[i + 1]);
      step2(s0, a[0], a[1], i, q0, q1);
      step2(s1, a[2], a[3], i, q0, q1);
      step2(s2, a[4], a[5], i, q0, q1);
      step2(s3, a[6], a[7], i, q0, q1);
      step2(s4, a[8], a[9], i, q0, q1);
      step2(s5, a[10], a[11], i, q0, q1);
      step2(s6, a[12], a[13], i, q0, q1);
      step2(s7, a[14], a[15], i, q0, q1);
    }
    if (i < n) {
      const __m128d qi = _mm_set1_pd(q[i]);
      auto step1 = [&](__m128d& acc, const double* x, const double* y) {
        acc = _mm_add_pd(acc, _mm_mul_pd(qi, _mm_set_pd(y[i], x[i])));
      };
      step1(s0, a[0], a[1]);
      step1(s1, a[2], a[3]);
      step1(s2, a[4], a[5]);
      step1(s3, a[6], a[7]);
      step1(s4, a[8], a[9]);
      step1(s5, a[10], a[11]);
      step1(s6, a[12], a[13]);
      step1(s7, a[14], a[15]);
    }
    alignas(16) double s[16];
    _mm_store_pd(s + 0, s0);
    _mm_store_pd(s + 2, s1);
    _mm_store_pd(s + 4, s2);
    _mm_store_pd(s + 6, s3);
    _mm_store_pd(s + 8, s4);
    _mm_store_pd(s + 10, s5);
    _mm_store_pd(s + 12, s6);
    _mm_store_pd(s + 14, s7);
    for (int k = 0; k < 16; ++k) {
      const double p = qn * row_norms[r + k];
      out[r + k] = p == 0.0 ? 0.0 : s[k] / p;
    }
  }
  for (; r < count; ++r) {
    const double* a = rows[r];
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double p = q[i] * a[i];
      s = s + p;
    }
    const double p = qn * row_norms[r];
    out[r] = p == 0.0 ? 0.0 : s / p;
  }
}

}  // namespace orlith::vstore
