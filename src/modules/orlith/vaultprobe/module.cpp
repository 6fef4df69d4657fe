// norvane_mcp.orlith.vaultprobe: console program that runs the memory store
// end to end. It builds a store in the scratch folder "./.orlith_test_data",
// adds five sample memories for one agent, runs keyword and hybrid searches,
// prints the vector statistics and asks whether to remove the folder (a closed
// input answers "no"). The program's steps are the library's (vaultprobe.hpp).
//
// The module is built by hand rather than with NB_MODULE so that a failed
// import of the store, or an error of the program run as the main module,
// reaches the importer unchanged. It also answers to the name "__main__": a
// host that loads the shared library as its main program runs `main`.
#include <Python.h>

#include <nanobind/nanobind.h>

#include "orlith/bound/memory/vaultprobe.hpp"
#include "orlith/kit/kit.hpp"

namespace nb = nanobind;

namespace orlith::vaultprobe {
namespace {

void define(nb::module_ m, nb::handle g) {
  nb::object globals = nb::borrow(g);
  m.def(
      "test_recallbook_with_vectors", [globals]() { return test_recallbook_with_vectors(globals); },
      "Creates the memory store in the scratch folder and adds the sample memories; returns the store.");
  m.def(
      "test_keyword_search", [globals](nb::object store) { test_keyword_search(globals, store); },
      nb::arg("store"), "Runs the keyword queries and prints their best results.");
  m.def(
      "test_hybrid_search", [globals](nb::object store) { test_hybrid_search(globals, store); },
      nb::arg("store"), "Runs the hybrid queries and prints their best results.");
  m.def(
      "test_vector_stats", [globals](nb::object store) { test_vector_stats(globals, store); },
      nb::arg("store"), "Prints the agent's vector statistics.");
  m.def("cleanup_test_data", []() { cleanup_test_data(); }, "Removes the scratch folder when it exists.");
  m.def(
      "main", [globals]() { run_main(globals); },
      "Runs the probe, then asks whether to remove the scratch folder.");
  // The console program's road: the same run, and its exit status.
  m.def(
      "_run", [globals]() { return run_main(globals) ? 1 : 0; },
      "Runs `main`; returns 1 when a step failed (the failure line was printed), else 0.");
}

void load(nb::module_ mod) {
  nb::handle g = PyModule_GetDict(mod.ptr());  // borrowed
  const bool is_main = set_up(g);
  define(mod, g);
  if (is_main) orlith::py::guard([&] { run_main(g); });
}

}  // namespace
}  // namespace orlith::vaultprobe

using namespace orlith::vaultprobe;

// Loaded as the host's main program ("__main__"), the module runs `main`
// once it is set up.
ORLITH_RUNNING_MODULE(vaultprobe,
                      "Console program that runs the memory store end to end in a scratch folder.", load)
