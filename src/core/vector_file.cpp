// Whole vector maps as one vectors file (see vector_file.hpp).
#include "orlith/core/vector_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
  out.reserve(floats * 24 + m.size() * 80 + 1);
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i || after_entries) out.append(", ");
    json::write_string(m.keys[i], out);
    out.append(": ");
    append_array(out, m.block.data() + m.offset[i], m.length[i]);
  }
  out.append(kTail);
  return out;
}

void append_entries(const std::string& path, std::uint64_t old_size, std::string_view text) {
  // TODO(primitive): undo record
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw io::Error(errno, path);
  const char* p = text.data();
  std::size_t left = text.size();
  off_t at = static_cast<off_t>(old_size - kTail.size());
  while (left > 0) {
    ssize_t n = ::pwrite(fd, p, left, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      throw io::Error(e, path);
    }
    p += n;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

std::string read_range(const std::string& path, std::uint64_t from, std::uint64_t to) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw io::Error(errno, path);
  std::string out(to > from ? to - from : 0, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      throw io::Error(e, path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace orlith::vstore
