// norvane_mcp.orlith_coding.outlinetree: the flow tree and symbol index of a
// file's chunks, path retrieval and language detection. Loads nothing else
// of the package.
#include "outlinetree.hpp"

NB_MODULE(outlinetree, m) {
  m.doc() = "Flow tree and symbol index of a source file's chunks; path retrieval; language detection.";
  orlith::outlinetree::init_names();
  orlith::outlinetree::bind_flow(m);
  orlith::outlinetree::bind_index(m);
  orlith::outlinetree::bind_builder(m);
  orlith::outlinetree::bind_paths(m);
  orlith::py::check(orlith::py::enable_signatures(m.ptr()));
}
