// Whole vector maps as one vectors file (see vector_file.hpp).
#include "orlith/core/vector_file.hpp"

#include "orlith/core/fileio.hpp"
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

std::string embedder_path(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  const std::string name = "." + (slash == std::string::npos ? file : file.substr(slash + 1)) + ".embedder";
  return slash == std::string::npos ? name : io::join(file.substr(0, slash == 0 ? 1 : slash), name);
}

namespace {

// What the record holds while a change is in progress: no name can hold a
// line break.
constexpr std::string_view kChangingText = "changing\n";

bool storable_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= kMaxEmbedderRecord && name.find('\n') == std::string_view::npos;
}

void write_record(const std::string& file, std::string_view text) {
  const std::string path = embedder_path(file);
  if (text.empty()) {
    if (io::lexists(path)) io::remove_file(path);
    return;
  }
  io::write_own(path, text);
}

}  // namespace

std::string read_embedder(const std::string& file) noexcept {
  try {
    const std::string path = embedder_path(file);
    if (!io::lexists(path)) return {};
    // A name is one short line; anything else (the mark of a change in
    // progress, a longer file, a link or a special file there, which is not
    // read) names no embedder for sure.
    std::string name = io::read_own(path, kMaxEmbedderRecord);
    if (!storable_name(name)) return std::string(kEmbedderUncertain);
    return name;
  } catch (...) {
    return std::string(kEmbedderUncertain);
  }
}

bool made_by_other(std::string_view made_by, std::string_view embedder) noexcept {
  return !embedder.empty() && !made_by.empty() && made_by != embedder;
}

std::string other_embedder_line(std::string_view agent, std::string_view made_by, std::string_view embedder) {
  std::string line = "Vectors for ";
  line.append(agent);
  if (made_by == kEmbedderUncertain) {
    line.append(" may not be ").append(embedder).append("'s (a write was cut short)");
  } else {
    line.append(" were made by ").append(made_by).append(", not ").append(embedder);
  }
  line.append(": they count as missing and are embedded again");
  return line;
}

void note_embedder(const std::string& file, std::string_view name) {
  if (read_embedder(file) == name) return;
  write_record(file, storable_name(name) ? name : std::string_view());
}

EmbedderChange::EmbedderChange(const std::string& file, std::string_view name)
    : file_(file), name_(storable_name(name) ? name : std::string_view()) {
  old_ = read_embedder(file_);
  if (old_ == name_) return;
  if (old_ != kEmbedderUncertain) write_record(file_, kChangingText);
  marked_ = true;
}

void EmbedderChange::done() {
  done_ = true;
  if (marked_) write_record(file_, name_);
}

EmbedderChange::~EmbedderChange() {
  if (done_ || !marked_ || old_ == kEmbedderUncertain) return;
  try {
    write_record(file_, old_);
  } catch (...) {
    // Left uncertain: the vectors are embedded once more.
  }
}

}  // namespace orlith::vstore
