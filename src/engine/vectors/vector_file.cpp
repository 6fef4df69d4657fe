// Whole vector maps as one vectors file (see vector_file.hpp).
#include "orlith/engine/vectors/vector_file.hpp"

#include "orlith/core/json.hpp"
#include "orlith/engine/vectors/vector_store.hpp"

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

std::string append_text(const FlatMap& m, bool after_entries) {
  std::string out;
  std::size_t floats = 0;
  for (std::size_t i = 0; i < m.size(); ++i) floats += m.length[i];
  out.reserve(floats * 24 + m.size() * 80);
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i || after_entries) out.append(", ");
    json::write_string(m.keys[i], out);
    out.append(": ");
    append_array(out, m.block.data() + m.offset[i], m.length[i]);
  }
  return out;
}

}  // namespace orlith::vstore
