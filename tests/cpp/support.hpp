// Small helpers shared by the core's C++ tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "orlith/core/fileio.hpp"

namespace orlith::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orlith-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw io::Error(errno, tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    try {
      io::remove_tree(path_);
    } catch (...) {
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const noexcept { return path_; }
  std::string operator/(std::string_view name) const { return io::join(path_, name); }

 private:
  std::string path_;
};

// The bytes of `s` in a heap block of exactly that size, so that the address
// sanitizer reports any read past the end (a std::string has room after it).
class ExactBytes {
 public:
  explicit ExactBytes(std::string_view s) : n_(s.size()), p_(new char[s.size() ? s.size() : 1]) {
    if (n_) std::memcpy(p_.get(), s.data(), n_);
  }
  std::string_view view() const noexcept { return {p_.get(), n_}; }

 private:
  std::size_t n_;
  std::unique_ptr<char[]> p_;
};

inline std::uint64_t bits_of(double d) noexcept {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

inline double from_bits(std::uint64_t b) noexcept {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// Runs `body` in a child process and returns its exit status (the child
// leaves with _exit, so no test state or sanitizer report of the parent's
// is run twice).
template <class Body>
int in_child(Body&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    try {
      code = body();
    } catch (...) {
      code = 99;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace orlith::testing
