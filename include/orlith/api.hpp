// The shared library's interface. Every target builds with hidden symbols
// (-fvisibility=hidden); a library header opens its namespaces inside
//
//   namespace ORLITH_API orlith {
//   namespace <area> {
//   ...
//   }  // namespace <area>
//   }  // namespace orlith
//
// so what it declares there is exported from liborlith_native.so and a
// module can call it. The attribute is on the outer namespace only (a nested
// namespace definition cannot carry one) and covers what that block declares:
// the standard library, Python and nanobind declarations a header includes
// stay as they are, and anything a .cpp declares in a plain `namespace
// orlith::<area>` (helpers, anonymous namespaces) stays hidden.
#pragma once

#define ORLITH_API __attribute__((visibility("default")))
