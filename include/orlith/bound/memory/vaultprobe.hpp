// The probe's program: its steps and its run, over the module's globals `g`
// (a step looks the names it uses up there at call time, as a program's own
// code does).
#pragma once

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace vaultprobe {

namespace nb = nanobind;

// Sets the names the program reads in `g` (its folder, the store class, the
// agent id), putting the package's parent folder on the module search path
// when its own folder is not there; returns whether the module runs as the
// main program.
bool set_up(nb::handle g);

// Creates the memory store in the scratch folder and adds the sample memories; returns the store.
nb::object test_recallbook_with_vectors(nb::handle g);
void test_keyword_search(nb::handle g, nb::handle store);
void test_hybrid_search(nb::handle g, nb::handle store);
void test_vector_stats(nb::handle g, nb::handle store);
void cleanup_test_data();
// Runs the steps, then asks whether to remove the scratch folder; returns
// whether a step failed (its failure line was printed).
bool run_main(nb::handle g);

}  // namespace vaultprobe
}  // namespace orlith
