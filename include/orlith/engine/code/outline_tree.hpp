// The outline tree's own pieces that need no interpreter: the shape of a
// file's flow tree (its titles and limits), node ids drawn in batches, and
// the guard that stops a walk over links a host may have tied into a loop.
// (The tree's text rules are orlith/engine/code/outline.hpp.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace code {

// A file's flow tree: a root titled "File: <base name>" at line 1, one node
// per chunk showing its summary or its content cut to kShownLength, and a
// closing node "End of File" at the last chunk's end line (1 without one).
inline constexpr std::int64_t kShownLength = 500;
inline constexpr const char* kEndTitle = "End of File";
std::string file_title(std::string_view path);

// Node ids: the first group (8 hexadecimal characters) of a new random UUID4
// each, drawn from the CSPRNG in one read for the expected count and one
// more read per id beyond it.
class IdBatch {
 public:
  explicit IdBatch(std::size_t expected);
  // The next id; valid until the next call.
  std::string_view next();

 private:
  std::string hex_;
  std::size_t pos_ = 0;
};

// Breaks a walk that comes back to a link it passed (a cycle made by hand):
// Brent's method, one comparison per step and no memory of the path. A walk
// calls step() with every link it is about to follow; step() calls
// `on_cycle` (which must not return) when the link closes a loop.
template <class Link>
class CycleGuard {
 public:
  explicit CycleGuard(Link start) : mark_(start) {}
  template <class OnCycle>
  void step(Link next, OnCycle&& on_cycle) {
    if (next == mark_) on_cycle();
    if (++steps_ == power_) {
      mark_ = next;
      power_ *= 2;
      steps_ = 0;
    }
  }

 private:
  Link mark_;
  unsigned long power_ = 1, steps_ = 0;
};

}  // namespace code
}  // namespace orlith
