#include "orlith/core/vector_store.hpp"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "orlith/core/json.hpp"
#include "orlith/core/json_sax.hpp"

namespace orlith::vstore {

namespace {

// Accepts exactly: { "key": [float, ...], ... } with float literals only
// (fraction or exponent, or NaN/Infinity). Everything else stops the parse.
struct PlainHandler {
  PlainFile& out;
  std::unordered_map<std::string, std::size_t> index;
  int depth = 0;
  std::size_t current = 0;   // slot being filled
  bool in_array = false;

  explicit PlainHandler(PlainFile& o) : out(o) {}

  bool null_value() { return false; }
  bool bool_value(bool) { return false; }
  bool int_value(std::int64_t) { return false; }
  bool big_int_value(std::string_view) { return false; }
  bool string_value(std::string_view, json::StrKind) { return false; }
  bool float_value(double d) {
    if (!in_array) return false;
    out.block.push_back(d);
    ++out.length[current];
    return true;
  }
  bool key(std::string_view k, json::StrKind kind) {
    if (depth != 1) return false;
    auto it = index.find(std::string(k));
    if (it != index.end()) {
      // json.loads: the last value wins, at the key's first place.
      current = it->second;
    } else {
      current = out.keys.size();
      out.keys.emplace_back(k);
      out.key_ascii.push_back(kind == json::StrKind::Ascii ? 1 : 0);
      out.offset.push_back(0);
      out.length.push_back(0);
      index.emplace(out.keys.back(), current);
    }
    return true;
  }
  bool start_array() {
    if (depth != 1 || in_array) return false;
    in_array = true;
    out.offset[current] = out.block.size();
    out.length[current] = 0;
    return true;
  }
  bool end_array() {
    in_array = false;
    return true;
  }
  bool start_object() {
    if (depth != 0) return false;
    depth = 1;
    return true;
  }
  bool end_object() {
    depth = 0;
    return true;
  }
};

inline void append_float(std::string& out, double d) { json::write_float_json(d, out); }

}  // namespace

bool read_plain(std::string_view bytes, PlainFile& out) {
  out = PlainFile{};
  // A rough size guess: about 20 bytes per float.
  out.block.reserve(bytes.size() / 20 + 16);
  PlainHandler h(out);
  json::ParseError err;
  // Only an object can get through the handler, so a complete parse is the
  // plain form.
  return json::parse_sax(bytes, h, err);
}

void append_array(std::string& out, const double* v, std::size_t n) {
  out.push_back('[');
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.append(", ", 2);
    append_float(out, v[i]);
  }
  out.push_back(']');
}

void append_key(std::string& out, std::string_view wtf8_key) { json::write_string(wtf8_key, out); }

void cosine_many(const double* q, std::size_t n, double qn, const double* const* rows,
                 const double* row_norms, std::size_t count, double* out) noexcept {
  std::size_t r = 0;
  // Four independent left-to-right sums at a time; each one is the same
  // sequence of multiplications and additions as vec::dot.
  for (; r + 4 <= count; r += 4) {
    const double* a = rows[r];
    const double* b = rows[r + 1];
    const double* c = rows[r + 2];
    const double* d = rows[r + 3];
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double qi = q[i];
      const double p0 = qi * a[i];
      const double p1 = qi * b[i];
      const double p2 = qi * c[i];
      const double p3 = qi * d[i];
      s0 = s0 + p0;
      s1 = s1 + p1;
      s2 = s2 + p2;
      s3 = s3 + p3;
    }
    const double s[4] = {s0, s1, s2, s3};
    for (int k = 0; k < 4; ++k) {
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
