#include "orlith/core/canonical.hpp"

#include <charconv>
#include <algorithm>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orlith::json {

namespace {

// Nesting beyond this is left to the full reader.
constexpr int kMaxDepth = 256;

// Bytes that may stand unescaped inside a string: printable ASCII but '"' and '\'.
struct PlainTable {
  bool t[256];
  constexpr PlainTable() : t() {
    for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

int hex_lower(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

class Checker {
 public:
  Checker(std::string_view s, std::vector<std::size_t>& starts, std::size_t max_int_digits,
          std::size_t max_depth)
      : b_(s.data()), p_(s.data()), e_(s.data() + s.size()), starts_(starts),
        max_digits_(max_int_digits),
        max_depth_(static_cast<int>(std::min<std::size_t>(max_depth / 2, kMaxDepth))) {}

  bool run() {
    if (p_ == e_ || *p_ != '[') return false;
    if (!array(0, true)) return false;
    return p_ == e_;
  }

 private:
  bool lit(const char* w) {
    std::size_t n = std::strlen(w);
    if (static_cast<std::size_t>(e_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool indent(int depth) {
    std::size_t n = static_cast<std::size_t>(depth) * 2;
    if (static_cast<std::size_t>(e_ - p_) < n + 1 || *p_ != '\n') return false;
    ++p_;
    for (std::size_t i = 0; i < n; ++i)
      if (p_[i] != ' ') return false;
    p_ += n;
    return true;
  }

  bool string() {
    ++p_;  // opening quote
    for (;;) {
#if defined(__SSE2__)
      // Sixteen bytes at a time up to the first one that is not plain.
      const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f);
      const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\');
      while (e_ - p_ >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        // Signed compare: bytes of 0x80 and above count as below 0x20 too.
        __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)));
        int mask = _mm_movemask_epi8(bad);
        if (mask != 0) {
          p_ += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        p_ += 16;
      }
#endif
      while (p_ < e_ && kPlain.t[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ >= e_) return false;
      char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\' || e_ - p_ < 2) return false;
      char x = p_[1];
      if (x == '"' || x == '\\' || x == 'n' || x == 'r' || x == 't' || x == 'b' || x == 'f') {
        p_ += 2;
        continue;
      }
      if (x != 'u' || e_ - p_ < 6) return false;
      int v = 0;
      for (int i = 0; i < 4; ++i) {
        int h = hex_lower(p_[2 + i]);
        if (h < 0) return false;
        v = v * 16 + h;
      }
      // Only what the writer escapes this way: other control characters,
      // DEL and everything outside ASCII.
      bool escaped_form = (v < 0x20 && v != 8 && v != 9 && v != 10 && v != 12 && v != 13) ||
                          v >= 0x7f;
      if (!escaped_form) return false;
      p_ += 6;
    }
  }

  bool number() {
    const char* s = p_;
    if (*p_ == '-') {
      ++p_;
      if (p_ < e_ && *p_ == 'I') return lit("Infinity");
    }
    if (p_ >= e_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && p_ + 1 < e_ && p_[1] >= '0' && p_[1] <= '9') return false;
    const char* digits = p_;
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (max_digits_ != 0 && static_cast<std::size_t>(p_ - digits) > max_digits_) return false;
    bool is_float = false;
    while (p_ < e_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' || *p_ == '-' ||
                       (*p_ >= '0' && *p_ <= '9'))) {
      is_float = true;
      ++p_;
    }
    if (!is_float) {
      // "-0" reads as the integer 0 and is written "0".
      return !(p_ - s == 2 && s[0] == '-' && s[1] == '0');
    }
    double d = 0;
    auto r = std::from_chars(s, p_, d);
    if (r.ec != std::errc() || r.ptr != p_) return false;
    scratch_.clear();
    json::write_float_repr(d, scratch_);
    return scratch_.size() == static_cast<std::size_t>(p_ - s) &&
           std::memcmp(scratch_.data(), s, scratch_.size()) == 0;
  }

  bool value(int depth) {
    if (p_ >= e_) return false;
    switch (*p_) {
      case '[': return array(depth, false);
      case '{': return object(depth);
      case '"': return string();
      case 't': return lit("true");
      case 'f': return lit("false");
      case 'n': return lit("null");
      case 'N': return lit("NaN");
      case 'I': return lit("Infinity");
      default: return number();
    }
  }

  bool array(int depth, bool top) {
    if (depth >= max_depth_) return false;
    ++p_;
    if (p_ < e_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!indent(depth + 1)) return false;
      if (top) starts_.push_back(static_cast<std::size_t>(p_ - b_));
      if (!value(depth + 1)) return false;
      if (p_ < e_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (!indent(depth) || p_ >= e_ || *p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  bool object(int depth) {
    if (depth >= max_depth_) return false;
    ++p_;
    if (p_ < e_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // Indexed afresh each time: nested objects may grow keys_.
    if (keys_.size() <= static_cast<std::size_t>(depth)) keys_.resize(depth + 1);
    keys_[depth].clear();
    for (;;) {
      if (!indent(depth + 1) || p_ >= e_ || *p_ != '"') return false;
      const char* ks = p_;
      if (!string()) return false;
      std::string_view key(ks, static_cast<std::size_t>(p_ - ks));
      // In this form every text has one spelling: equal keys are equal bytes.
      {
        std::vector<std::string_view>& keys = keys_[depth];
        if (keys.size() > 64) return false;
        for (auto k : keys)
          if (k == key) return false;
        keys.push_back(key);
      }
      if (!lit(": ")) return false;
      if (!value(depth + 1)) return false;
      if (p_ < e_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (!indent(depth) || p_ >= e_ || *p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  const char* b_;
  const char* p_;
  const char* e_;
  std::vector<std::size_t>& starts_;
  std::vector<std::vector<std::string_view>> keys_;
  std::string scratch_;
  std::size_t max_digits_;
  int max_depth_;
};

}  // namespace

bool canonical_array(std::string_view text, std::vector<std::size_t>& starts,
                     std::size_t max_int_digits, std::size_t max_depth) {
  starts.clear();
  Checker c(text, starts, max_int_digits, max_depth);
  bool ok = c.run();
  if (!ok) starts.clear();
  return ok;
}

std::string spliced_append(std::string_view text, const std::vector<std::size_t>& starts,
                           json::Array items, std::size_t bound) {
  const std::size_t old_n = starts.size();
  const std::size_t total = old_n + items.size();
  std::size_t drop = (bound != 0 && total > bound) ? total - bound : 0;

  // The new items' text at depth one: the middle of a list of just them.
  std::string tail;
  {
    json::Value arr = json::Value::make_array();
    auto& a = arr.array_items();
    a.reserve(items.size() - std::min(items.size(), drop > old_n ? drop - old_n : 0));
    for (std::size_t i = (drop > old_n ? drop - old_n : 0); i < items.size(); ++i)
      a.push_back(std::move(items[i]));
    if (!a.empty()) {
      json::write(arr, json::Style::Indent2, tail);
      // "[\n" + items + "\n]" -> items
      tail = tail.substr(2, tail.size() - 4);
    }
  }
  std::string out;
  out.reserve(text.size() + tail.size() + 8);
  out.append("[\n");
  bool any = false;
  if (drop < old_n) {
    // Old elements from the first kept one up to the closing "\n]".
    std::size_t from = starts[drop] - 2;  // keep its indentation
    out.append(text.substr(from, text.size() - 2 - from));
    any = true;
  }
  if (!tail.empty()) {
    if (any) out.append(",\n");
    out.append(tail);
    any = true;
  }
  if (!any) return "[]";
  out.append("\n]");
  return out;
}

}  // namespace orlith::json
