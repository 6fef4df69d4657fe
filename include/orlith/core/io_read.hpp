// Reading plain files: whole, in a range, or mapped. Paths are byte strings
// in the file-system encoding. Nothing here writes; every failure throws
// io::Error with the errno and the path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace io {

// The whole file.
std::string read_file(const std::string& path);
// The whole file as read-only memory shared with the page cache (no copy),
// for large files read once; read into memory of its own where the file
// cannot be mapped. The caller must keep the file from shrinking while it
// reads (a shrink under a mapping faults): hold the lock that guards it.
// Throws io::Error.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view view() const noexcept {
    return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view(copy_);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::string copy_;  // where it could not be mapped
};

// Asks for 2 MiB pages for the whole 2 MiB pages within [p, p + bytes) of
// fresh, not yet written memory (a large buffer about to be filled and then
// scanned many times: fewer page faults, far fewer TLB misses). Only a hint;
// does nothing for a buffer of less than a few such pages.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// The file's bytes from `from` up to `to`; a file that ends before `to`
// fails with EIO.
std::string read_range(const std::string& path, unsigned long long from, unsigned long long to);

}  // namespace io
}  // namespace orlith
