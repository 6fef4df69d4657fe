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

}  // namespace orlith::vpath
