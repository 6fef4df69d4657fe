// An agent id as it enters the library: made once at a bound method's entry
// and handed to every road the call takes, so the id crosses from the
// interpreter once. A road that calls a host's method hands it `obj`, the
// object the host gave; a road that runs our C++ reads `text` and `folder`.
#pragma once

#include <string>
#include <utility>

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"
#include "orlith/core/text.hpp"

namespace ORLITH_API orlith {
namespace py {

struct Agent {
  nanobind::object obj;  // the id as the host gave it
  std::string text;      // its text (WTF-8)
  std::string folder;    // its folder's name under a root (text::sanitize_id)

  // `o` is a str whose text is `t` (the caller checked it).
  Agent(nanobind::handle o, std::string t)
      : obj(nanobind::borrow(o)), text(std::move(t)), folder(orlith::text::sanitize_id(text)) {}
};

}  // namespace py
}  // namespace orlith
