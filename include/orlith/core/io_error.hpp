// io::Error, the one error of the file helpers (fileio.hpp). It carries the
// errno and the path it concerns (or a message alone), and its text is
// Python's OSError text ("[Errno 2] No such file or directory: '/x/y'"), so
// the kit raises the matching OSError subclass from it.
#pragma once

#include <stdexcept>
#include <string>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace io {

class Error : public std::runtime_error {
 public:
  // err == 0 means a failure without errno (what() is the whole message).
  Error(int err, std::string path);
  Error(std::string message);  // OSError(message), no errno, no path
  // OSError(err, reason, path): a failure the platform's text for `err`
  // would not explain ("[Errno 40] <reason>: '/x/y'").
  Error(int err, std::string path, std::string reason);
  int err = 0;
  std::string path;
  std::string reason;  // empty: the platform's text for `err`
};

}  // namespace io
}  // namespace orlith
