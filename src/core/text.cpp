// Text rules over WTF-8 (see text.hpp).
#include "orlith/core/text.hpp"

#include <emmintrin.h>

#include <cstring>

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include "orlith/core/numeric.hpp"

namespace orlith::text {
namespace {

// Bit flags per ASCII byte.
enum : std::uint8_t { kSpace = 1, kAlnum = 2, kAlpha = 4, kUpper = 8, kPunct = 16 };

struct AsciiTable {
  std::uint8_t f[128] = {};
  constexpr AsciiTable() {
    for (int c = 0x09; c <= 0x0D; ++c) f[c] |= kSpace;
    for (int c = 0x1C; c <= 0x20; ++c) f[c] |= kSpace;
    for (int c = '0'; c <= '9'; ++c) f[c] |= kAlnum;
    for (int c = 'a'; c <= 'z'; ++c) f[c] |= kAlnum | kAlpha;
    for (int c = 'A'; c <= 'Z'; ++c) f[c] |= kAlnum | kAlpha | kUpper;
    for (int c = 33; c <= 126; ++c)
      if (!(f[c] & kAlnum)) f[c] |= kPunct;
  }
};
constexpr AsciiTable kAscii;

inline bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Byte length of the code point that starts with `b` (1 for a stray byte).
inline std::size_t seq_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// Byte offset of code point `n` (clamped to the end).
std::size_t advance(std::string_view s, std::size_t pos, std::size_t n) {
  while (n > 0 && pos < s.size()) {
    text::decode(s, pos);
    --n;
  }
  return pos;
}

bool nonascii_space(char32_t c) {
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Whitespace code point starting at byte `pos`; sets `len` to its byte length.
inline bool space_at(std::string_view s, std::size_t pos, std::size_t& len) {
  unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    len = 1;
    return kAscii.f[b] & kSpace;
  }
  std::size_t p = pos;
  char32_t c = decode(s, p);
  len = p - pos;
  return nonascii_space(c);
}

void lower_ascii(std::string_view s, std::string& out) {
  std::size_t base = out.size();
  out.append(s);
  for (std::size_t i = base; i < out.size(); ++i) {
    char ch = out[i];
    if (ch >= 'A' && ch <= 'Z') out[i] = static_cast<char>(ch + 32);
  }
}

// Lower-cases a run of well-formed UTF-8 (no surrogates) through ICU.
void lower_icu(std::string_view s, std::string& out) {
  if (s.empty()) return;
  if (is_ascii(s)) {
    lower_ascii(s, out);
    return;
  }
  std::size_t base = out.size();
  // Lower-casing grows a code point to at most 3 (e.g. U+0130 -> 3 bytes from 2).
  std::size_t cap = s.size() * 3 + 16;
  out.resize(base + cap);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = icu::CaseMap::utf8ToLower("", 0, s.data(), static_cast<int32_t>(s.size()), out.data() + base,
                                        static_cast<int32_t>(cap), nullptr, status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(base + static_cast<std::size_t>(n));
    status = U_ZERO_ERROR;
    n = icu::CaseMap::utf8ToLower("", 0, s.data(), static_cast<int32_t>(s.size()), out.data() + base, n,
                                  nullptr, status);
  }
  if (U_FAILURE(status)) {
    // Not reached for well-formed input; keep the text rather than lose it.
    out.resize(base);
    out.append(s);
    return;
  }
  out.resize(base + static_cast<std::size_t>(n));
}

}  // namespace

char32_t decode(std::string_view s, std::size_t& pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = seq_len(b0);
  if (len == 1 || pos + len > n || b0 > 0xF4) {
    ++pos;
    return 0xFFFD;
  }
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = p[pos + i];
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_ascii(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  std::uint64_t acc = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= p[i];
  return (acc & 0x8080808080808080ULL) == 0;
}

bool is_space(char32_t c) noexcept {
  if (c < 0x80) return kAscii.f[c] & kSpace;
  return nonascii_space(c);
}

bool is_alpha(char32_t c) noexcept {
  if (c < 0x80) return kAscii.f[c] & kAlpha;
  if (is_surrogate(c) || c > 0x10FFFF) return false;
  return u_isalpha(static_cast<UChar32>(c));
}

bool is_alnum(char32_t c) noexcept {
  if (c < 0x80) return kAscii.f[c] & kAlnum;
  if (is_surrogate(c) || c > 0x10FFFF) return false;
  UChar32 u = static_cast<UChar32>(c);
  return u_isalpha(u) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_upper(char32_t c) noexcept {
  if (c < 0x80) return kAscii.f[c] & kUpper;
  if (is_surrogate(c) || c > 0x10FFFF) return false;
  return u_isUUppercase(static_cast<UChar32>(c));
}

bool is_word(char32_t c) noexcept { return c == '_' || is_alnum(c); }

bool is_ascii_punct(char32_t c) noexcept { return c < 0x80 && (kAscii.f[c] & kPunct); }

int digit_value(char32_t c) noexcept {
  if (c < 0x80) return (c >= '0' && c <= '9') ? static_cast<int>(c - '0') : -1;
  if (is_surrogate(c) || c > 0x10FFFF) return -1;
  UChar32 u = static_cast<UChar32>(c);
  if (u_charType(u) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(u);
}

std::size_t length(std::string_view s) noexcept {
  // Every byte that is not a continuation byte starts a code point (input from
  // the interpreter is well formed).
  std::size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

std::string_view slice(std::string_view s, std::int64_t start, std::int64_t stop) noexcept {
  if (start >= 0 && stop >= 0) {
    if (stop <= start) return s.substr(0, 0);
    std::size_t b = advance(s, 0, static_cast<std::size_t>(start));
    std::size_t e = advance(s, b, static_cast<std::size_t>(stop - start));
    return s.substr(b, e - b);
  }
  num::Bounds bd = num::slice_bounds(length(s), start, stop);
  if (bd.size() == 0) return s.substr(0, 0);
  std::size_t b = advance(s, 0, bd.begin);
  std::size_t e = advance(s, b, bd.size());
  return s.substr(b, e - b);
}

std::string_view head(std::string_view s, std::int64_t n) noexcept { return slice(s, 0, n); }

std::string lower(std::string_view s) {
  std::string out;
  lower_into(s, out);
  return out;
}

void lower_into(std::string_view s, std::string& out) {
  out.clear();
  if (is_ascii(s)) {
    lower_ascii(s, out);
    return;
  }
  out.reserve(s.size() + 8);
  // ICU takes well-formed UTF-8 only: lower-case the runs between lone
  // surrogates, which are not cased and end any casing context, as in Python.
  std::size_t run = 0, pos = 0;
  while (pos < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b == 0xED && pos + 1 < s.size() && (static_cast<unsigned char>(s[pos + 1]) & 0xE0) == 0xA0) {
      lower_icu(s.substr(run, pos - run), out);
      std::size_t end = std::min(pos + 3, s.size());
      out.append(s.substr(pos, end - pos));
      pos = run = end;
      continue;
    }
    pos += (b < 0x80) ? 1 : seq_len(b);
  }
  if (run < s.size()) lower_icu(s.substr(run), out);
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0, n = s.size();
  std::size_t len = 0;
  while (pos < n) {
    while (pos < n && space_at(s, pos, len)) pos += len;
    if (pos >= n) break;
    std::size_t start = pos;
    while (pos < n && !space_at(s, pos, len)) pos += len;
    parts.push_back(s.substr(start, pos - start));
  }
  return parts;
}

std::string_view lstrip(std::string_view s) noexcept {
  std::size_t pos = 0, len = 0;
  while (pos < s.size() && space_at(s, pos, len)) pos += len;
  return s.substr(pos);
}

std::string_view rstrip(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t len = 0;
    if (!space_at(s, start, len) || start + len != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view strip(std::string_view s) noexcept { return rstrip(lstrip(s)); }

bool contains(std::string_view hay, std::string_view needle) noexcept {
  // Well-formed UTF-8 is self-synchronising: a byte match is a code-point match.
  const std::size_t m = needle.size();
  if (m == 0) return true;
  if (m > hay.size()) return false;
  const char* h = hay.data();
  const char* nd = needle.data();
  if (m == 1) return std::memchr(h, nd[0], hay.size()) != nullptr;
  // Candidates are the places where both the first and the last byte of the
  // needle match, sixteen places at a time; only those are compared in full.
  const std::size_t last = hay.size() - m;  // the last place a match can start
  std::size_t i = 0;
  if (last >= 15) {
    // Each byte spread over a 32-bit lane from a register (a byte stored and
    // read back as a word would stall the load).
    const __m128i first_b = _mm_set1_epi32(static_cast<int>(static_cast<unsigned char>(nd[0]) * 0x01010101u));
    const __m128i last_b =
        _mm_set1_epi32(static_cast<int>(static_cast<unsigned char>(nd[m - 1]) * 0x01010101u));
    for (; i + 15 <= last; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_b), _mm_cmpeq_epi8(b, last_b))));
      while (mask) {
        const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
        if (std::memcmp(h + i + at + 1, nd + 1, m - 2) == 0) return true;
        mask &= mask - 1;
      }
    }
  }
  for (; i <= last; ++i)
    if (h[i] == nd[0] && h[i + m - 1] == nd[m - 1] && std::memcmp(h + i + 1, nd + 1, m - 2) == 0) return true;
  return false;
}

bool starts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string sanitize_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  std::size_t pos = 0;
  while (pos < id.size()) {
    unsigned char b = static_cast<unsigned char>(id[pos]);
    if (b < 0x80) {
      out.push_back((kAscii.f[b] & kAlnum) || b == '-' || b == '_' ? static_cast<char>(b) : '_');
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t c = decode(id, pos);
    if (c != 0xFFFD && is_alnum(c))
      out.append(id.substr(start, pos - start));
    else
      out.push_back('_');
  }
  return out;
}

char32_t fold_ascii(char32_t c) noexcept {
  if (c >= 'A' && c <= 'Z') return c + 32;
  switch (c) {
    case 0x130:  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    case 0x131:  // LATIN SMALL LETTER DOTLESS I
      return U'i';
    case 0x17F:  // LATIN SMALL LETTER LONG S
      return U's';
    case 0x212A:  // KELVIN SIGN
      return U'k';
    default:
      return c;
  }
}

}  // namespace orlith::text
