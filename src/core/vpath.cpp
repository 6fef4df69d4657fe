// Paths of the virtual folder trees (see vpath.hpp).
#include "orlith/core/vpath.hpp"

#include "orlith/core/text.hpp"

namespace orlith::vpath {

std::string_view trim_slashes(std::string_view s) noexcept {
  const std::size_t b = s.find_first_not_of('/');
  if (b == std::string_view::npos) return s.substr(s.size());
  const std::size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

Path parse(std::string_view text) {
  Path p;
  std::string_view rest = trim_slashes(text);
  if (rest.empty()) return p;
  for (std::size_t pos = 0;;) {
    const std::size_t slash = rest.find('/', pos);
    if (slash == std::string_view::npos) {
      p.segments.push_back(rest.substr(pos));
      break;
    }
    p.segments.push_back(rest.substr(pos, slash - pos));
    pos = slash + 1;
  }
  p.word = text::lower(p.segments.front());
  return p;
}

std::string_view id_part(std::string_view name) noexcept {
  const std::size_t underscore = name.rfind('_');
  std::string_view tail = underscore == std::string_view::npos ? name : name.substr(underscore + 1);
  const std::size_t dot = tail.find('.');
  return dot == std::string_view::npos ? tail : tail.substr(0, dot);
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
