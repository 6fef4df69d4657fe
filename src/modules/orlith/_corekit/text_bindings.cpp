#include <nanobind/nanobind.h>
namespace nb = nanobind;
void corekit_register_text(nb::module_&) {}
