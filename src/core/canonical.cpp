#include "orlith/core/canonical.hpp"

#include <algorithm>
#include <cstring>

#include "orlith/core/json_sax.hpp"

namespace orlith::json {

namespace {

class Checker {
 public:
  Checker(std::string_view s, std::vector<std::size_t>& starts, std::size_t max_int_digits,
          std::size_t max_depth)
      : b_(s.data()),
        p_(s.data()),
        e_(s.data() + s.size()),
        starts_(starts),
        max_digits_(max_int_digits),
        max_depth_(static_cast<int>(std::min<std::size_t>(max_depth / 2, kMaxDepth))) {}
  // Nesting beyond the reader's own limit is left to the full reader.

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

  // A string as the writer writes it (ensure_ascii): printable ASCII but '"'
  // and '\\' as they are, the short escapes, and \\u with lower-case hex only
  // for what has no other form.
  bool string() {
    const std::size_t n = static_cast<std::size_t>(e_ - b_);
    std::size_t p = static_cast<std::size_t>(p_ - b_) + 1;  // after the opening quote
    for (;;) {
      bool high = false;
      const std::size_t stop = detail::scan_plain(b_, n, p, high);
      // Non-ASCII and DEL are always escaped by the writer.
      if (high || std::memchr(b_ + p, 0x7f, stop - p) != nullptr || stop >= n) return false;
      p = stop;
      const char c = b_[p];
      if (c == '"') {
        p_ = b_ + p + 1;
        return true;
      }
      if (c != '\\' || n - p < 2) return false;
      const char x = b_[p + 1];
      if (x == '"' || x == '\\' || x == 'n' || x == 'r' || x == 't' || x == 'b' || x == 'f') {
        p += 2;
        continue;
      }
      if (x != 'u' || n - p < 6) return false;
      for (int i = 2; i < 6; ++i)
        if (b_[p + i] >= 'A' && b_[p + i] <= 'F') return false;  // the writer's hex is lower-case
      const int32_t v = detail::hex4(b_, p + 2);
      if (v < 0) return false;
      // Only what the writer escapes this way: other control characters,
      // DEL and everything outside ASCII.
      const bool escaped_form = (v < 0x20 && v != 8 && v != 9 && v != 10 && v != 12 && v != 13) || v >= 0x7f;
      if (!escaped_form) return false;
      p += 6;
    }
  }

  // A number as the reader scans it, in the writer's spelling: the shortest
  // repr of a float, an integer without "-0".
  bool number() {
    const std::size_t start = static_cast<std::size_t>(p_ - b_);
    if (*p_ == '-' && e_ - p_ > 1 && p_[1] == 'I') {
      ++p_;
      return lit("Infinity");
    }
    detail::NumberSpan num;
    if (!detail::scan_number(b_, static_cast<std::size_t>(e_ - b_), start, num)) return false;
    p_ = b_ + num.end;
    const char* s = b_ + start;
    if (!num.is_float) {
      if (max_digits_ != 0 && num.int_end - num.int_start > max_digits_) return false;
      // "-0" reads as the integer 0 and is written "0".
      return !(num.end - start == 2 && s[0] == '-' && s[1] == '0');
    }
    const double d = parse_double(s, p_);
    scratch_.clear();
    json::write_float_repr(d, scratch_);
    return scratch_.size() == num.end - start && std::memcmp(scratch_.data(), s, scratch_.size()) == 0;
  }

  bool value(int depth) {
    if (p_ >= e_) return false;
    switch (*p_) {
      case '[':
        return array(depth, false);
      case '{':
        return object(depth);
      case '"':
        return string();
      case 't':
        return lit("true");
      case 'f':
        return lit("false");
      case 'n':
        return lit("null");
      case 'N':
        return lit("NaN");
      case 'I':
        return lit("Infinity");
      default:
        return number();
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

bool canonical_array(std::string_view text, std::vector<std::size_t>& starts, std::size_t max_int_digits,
                     std::size_t max_depth) {
  starts.clear();
  Checker c(text, starts, max_int_digits, max_depth);
  bool ok = c.run();
  if (!ok) starts.clear();
  return ok;
}

std::string spliced_append(std::string_view text, const std::vector<std::size_t>& starts, json::Array items,
                           std::size_t bound) {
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
