// Paths of the virtual folder trees (see virtual_path.hpp).
#include "orlith/core/virtual_path.hpp"

#include "orlith/core/text.hpp"

namespace orlith::vpath {

std::string_view trim_slashes(std::string_view path) noexcept {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

Parts split(std::string_view path) {
  Parts out;
  std::string_view rest = trim_slashes(path);
  if (rest.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) {
      out.segments.push_back(rest.substr(start));
      break;
    }
    out.segments.push_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  out.root = text::lower(out.segments.front());
  return out;
}

std::string join_from(const std::vector<std::string_view>& segments, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < segments.size(); ++i) {
    if (i > first) out += '/';
    out.append(segments[i]);
  }
  return out;
}

bool is_listed_name(std::string_view name, std::string_view id, std::string_view file_name) noexcept {
  // name == P + "_" + file_name with P non-empty and a prefix of id.
  if (name.size() < file_name.size() + 2) return false;
  std::size_t cut = name.size() - file_name.size() - 1;
  if (name[cut] != '_' || name.substr(cut + 1) != file_name) return false;
  // UTF-8 is self-synchronising: a byte prefix that ends on a code-point
  // boundary in `name` is a code-point prefix of `id` exactly when the bytes agree.
  return id.substr(0, cut) == name.substr(0, cut) && id.size() >= cut;
}

std::string remove_all(std::string_view s, std::string_view what) {
  std::string out;
  if (what.empty()) return std::string(s);
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(what, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    start = at + what.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace orlith::vpath
