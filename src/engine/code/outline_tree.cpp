/*
 * Builds a file's "File: <base name>" title, and hands out 8-character ids cut in turn from a
 * batch of short ids, asking for one more when the batch runs out.
 */
#include "orlith/engine/code/outline_tree.hpp"

#include "orlith/core/ids.hpp"
#include "orlith/engine/code/outline.hpp"

namespace orlith::code {

std::string file_title(std::string_view path) { return "File: " + std::string(base_name(path)); }

IdBatch::IdBatch(std::size_t expected) : hex_(ids::short_ids(expected)) {}

std::string_view IdBatch::next() {
  if (pos_ + 8 > hex_.size()) {
    hex_ = ids::short_ids(1);
    pos_ = 0;
  }
  pos_ += 8;
  return std::string_view(hex_).substr(pos_ - 8, 8);
}

}  // namespace orlith::code
