#include <nanobind/nanobind.h>
namespace nb = nanobind;
void corekit_register_json(nb::module_&) {}
