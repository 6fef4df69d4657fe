// Whole vector maps as one vectors file (see vector_file.hpp).
#include "orlith/core/vector_file.hpp"

#include <cstring>

#include "orlith/core/json.hpp"
#include "orlith/core/vector_store.hpp"

namespace orlith::vstore {
namespace {

std::string array_text(const double* p, std::size_t n) {
  std::string t;
  append_array(t, p, n);
  return t;
}

}  // namespace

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

std::string MapWriter::write(const FlatMap& m) {
  const std::size_t n = m.size();
  std::unordered_map<std::string, Known> next;
  next.reserve(n);
  // Entries to format, by position; the others are taken from what is known.
  std::vector<std::size_t> todo;
  std::vector<Known*> slot(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = next.try_emplace(m.keys[i]);
    Known& k = it->second;
    slot[i] = &k;
    if (!fresh) return write_map(m);  // a key listed twice: nothing to remember
    const double* p = m.block.data() + m.offset[i];
    auto old = known_.find(m.keys[i]);
    if (old != known_.end() && old->second.values.size() == m.length[i] &&
        std::memcmp(old->second.values.data(), p, m.length[i] * sizeof(double)) == 0) {
      k = std::move(old->second);
      continue;
    }
    k.values.assign(p, p + m.length[i]);
    k.key_json.clear();
    json::write_string(m.keys[i], k.key_json);
    todo.push_back(i);
  }

  for (const std::size_t i : todo) slot[i]->text = array_text(m.block.data() + m.offset[i], m.length[i]);

  std::size_t size = 2;
  for (std::size_t i = 0; i < n; ++i) size += 4 + slot[i]->key_json.size() + slot[i]->text.size();
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.append(", ");
    out.append(slot[i]->key_json);
    out.append(": ");
    out.append(slot[i]->text);
  }
  out.push_back('}');
  known_ = std::move(next);
  return out;
}

}  // namespace orlith::vstore
