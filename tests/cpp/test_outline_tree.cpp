// The outline tree's pieces outside the interpreter: the guard that stops a
// walk over looped links, and node ids.
#include <set>
#include <string>

#include <doctest/doctest.h>

#include "orlith/engine/code/outline_tree.hpp"

namespace code = orlith::code;

TEST_CASE("the cycle guard stops every loop and never a chain") {
  // Links 0 -> 1 -> ... -> n-1 -> back to `entry`; a chain without a loop
  // (entry < 0) must be walked to its end.
  for (int n : {1, 2, 3, 7, 64, 1000}) {
    for (int entry : {-1, 0, n / 2, n - 1}) {
      CAPTURE(n);
      CAPTURE(entry);
      code::CycleGuard<int> guard(0);
      bool stopped = false;
      int cur = 0;
      long steps = 0;
      while (!stopped && steps < 100L * n + 100) {
        const int next = cur + 1 < n ? cur + 1 : entry;
        if (next < 0) break;
        guard.step(next, [&] { stopped = true; });
        cur = next;
        ++steps;
      }
      CHECK(stopped == (entry >= 0));
      if (entry < 0) CHECK(steps == n - 1);
      if (entry >= 0) CHECK(steps <= 4L * n + 4);
    }
  }
}

TEST_CASE("node ids: eight hexadecimal characters, fresh beyond the expected count") {
  code::IdBatch ids(2);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id(ids.next());
    CHECK(id.size() == 8);
    CHECK(id.find_first_not_of("0123456789abcdef") == std::string::npos);
    seen.insert(id);
  }
  CHECK(seen.size() >= 49);  // 32 random bits each
  CHECK(code::file_title("src/pkg/mod.py") == "File: mod.py");
  CHECK(code::file_title("dir/") == "File: ");
}
