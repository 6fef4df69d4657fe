// Whole vector maps as one vectors file (see vector_file.hpp).
#include "orlith/engine/vectors/vector_file.hpp"

#include "orlith/core/fileio.hpp"
#include "orlith/core/json.hpp"
#include "orlith/engine/vectors/vector_store.hpp"

namespace orlith::vstore {
// Builds one JSON object whose member i pairs keys[i] with the float run of length[i] starting at
// block[offset[i]]; an empty map gives "{}".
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

// Writes the same members as write_map but without braces, for splicing into an object already
// open; with after_entries set, ", " comes before the first member too, and an empty map gives "".
std::string append_text(const FlatMap& m, bool after_entries) {
  std::string out;
  std::size_t floats = 0;
  for (std::size_t i = 0; i < m.size(); ++i) floats += m.length[i];
  // Only a capacity hint, which the string may grow past: for 2 keys of 384 floats each it is 768
  // * 24 + 2 * 80 = 18592 bytes.
  out.reserve(floats * 24 + m.size() * 80);
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i || after_entries) out.append(", ");
    json::write_string(m.keys[i], out);
    out.append(": ");
    append_array(out, m.block.data() + m.offset[i], m.length[i]);
  }
  return out;
}

// For "data/m.json" gives join("data", ".m.json.embedder"); for "/m.json" the directory is "/";
// for a bare "m.json" gives ".m.json.embedder".
std::string embedder_path(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  const std::string name = "." + (slash == std::string::npos ? file : file.substr(slash + 1)) + ".embedder";
  return slash == std::string::npos ? name : io::join(file.substr(0, slash == 0 ? 1 : slash), name);
}

std::string read_embedder(const std::string& file) noexcept {
  try {
    // A name is one short line; anything else (a longer file, a link, a
    // special file) is no record of ours, and is not read.
    std::string name = io::read_own(embedder_path(file), kMaxEmbedderRecord);
    // A record holding a newline reads as no record, the same as a missing one.
    if (name.find('\n') != std::string::npos) return {};
    return name;
  } catch (...) {
    return {};
  }
}

void note_embedder(const std::string& file, std::string_view name) {
  const std::string path = embedder_path(file);
  // An empty name removes the record, and only when something is at the path.
  if (name.empty()) {
    if (io::lexists(path)) io::remove_file(path);
    return;
  }
  // An unchanged name is not written again.
  if (read_embedder(file) == name) return;
  io::write_own(path, name);
}

}  // namespace orlith::vstore
