// io::Error's texts, and fail(), which every part throws through.
#include "orlith/core/io_error.hpp"

#include <cstring>
#include <string>

#include "io_internal.hpp"

namespace orlith::io {

namespace {

// Builds "[Errno N] text: 'path'", where text is strerror(N) unless a reason is given; for example
// err 2, path "a" and reason "R" give "[Errno 2] R: 'a'".
std::string describe(int err, const std::string& path, const std::string& reason = {}) {
  return "[Errno " + std::to_string(err) + "] " +
         (reason.empty() ? std::string(std::strerror(err)) : reason) + ": '" + path + "'";
}

}  // namespace

[[noreturn]] void fail(int err, const std::string& path) { throw Error(err, path); }

Error::Error(int e, std::string p) : std::runtime_error(describe(e, p)), err(e), path(std::move(p)) {}
// A message-only error leaves err, path and reason at their defaults.
Error::Error(std::string message) : std::runtime_error(std::move(message)) {}
// When a reason is given, it replaces strerror's text in what().
Error::Error(int e, std::string p, std::string r)
    : std::runtime_error(describe(e, p, r)), err(e), path(std::move(p)), reason(std::move(r)) {}

}  // namespace orlith::io
