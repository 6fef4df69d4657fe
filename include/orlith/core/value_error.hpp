// The core's error for a value the data rejects (a missing, damaged or
// unknown entry, an invalid id), raised in Python as ValueError. Its text is
// WTF-8: it may quote a caller's str with lone surrogates as it was given.
// An engine derives its own kind from it (objstore::StoreError), so the kit
// maps every such error without knowing the engine.
#pragma once

#include <stdexcept>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace err {

class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace err
}  // namespace orlith
