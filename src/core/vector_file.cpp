// Whole vector maps as one vectors file (see vector_file.hpp).
#include "orlith/core/vector_file.hpp"

#include <cstring>

#include "orlith/core/json.hpp"
#include "orlith/core/vector_store.hpp"

namespace orlith::vstore {
std::string write_map(const FlatMap& m) {
  std::string out = "{";
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i) out.append(", ");
    json::write_string(m.keys[i], out);
    out.append(": ");
    append_array(out, m.block.data() + m.offset[i], m.length[i]);
  }
  out.push_back('}');
  return out;
}

std::string MapWriter::write(const FlatMap& m, std::uint64_t* number) {
  const std::size_t n = m.size();
  ++last_;
  if (number != nullptr) *number = last_;
  // The texts of the last write are reused only when that text was handed
  // back (keep); otherwise every vector is formatted afresh.
  const bool reuse = !base_.empty();
  std::unordered_map<std::string, Known> next;
  next.reserve(n);
  std::string out;
  out.reserve(reuse ? base_.size() + base_.size() / 8 : m.block.size() * 24 + n * 72 + 2);
  out.push_back('{');
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = next.try_emplace(m.keys[i]);
    if (!fresh) {  // a key listed twice: nothing to remember
      known_.clear();
      base_.clear();
      return write_map(m);
    }
    if (i) out.append(", ");
    json::write_string(m.keys[i], out);
    out.append(": ");
    Known& k = it->second;
    const double* p = m.block.data() + m.offset[i];
    const std::size_t at = out.size();
    auto old = reuse ? known_.find(m.keys[i]) : known_.end();
    if (old != known_.end() && old->second.values.size() == m.length[i] &&
        std::memcmp(old->second.values.data(), p, m.length[i] * sizeof(double)) == 0) {
      out.append(base_, old->second.at, old->second.len);
      k.values = std::move(old->second.values);
    } else {
      k.values.assign(p, p + m.length[i]);
      append_array(out, p, m.length[i]);
    }
    k.at = at;
    k.len = out.size() - at;
  }
  out.push_back('}');
  known_ = std::move(next);
  base_.clear();  // the spans now point into `out`, until it is kept
  return out;
}

void MapWriter::keep(std::string text, std::uint64_t number) {
  if (number == last_) base_ = std::move(text);
}

}  // namespace orlith::vstore
