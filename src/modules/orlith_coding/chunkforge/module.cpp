// norvane_mcp.orlith_coding.chunkforge: the code memory builder. Ingests the
// chunks of one source file: keywords widened, content hashed, vectors reused
// from the chunk vector index or the chunk cache or made in one batch
// embedding, the completed chunks cached in and handed to the code-context
// store.
#include <nanobind/nanobind.h>

#include "orlith/bound/code/chunkforge.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/imports.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"

namespace nb = nanobind;
namespace py = orlith::py;

namespace orlith::chunkforge {

namespace {

// The native part holds no data: the builder's state lives entirely in the instance attributes
// that init_forge sets, which is why the class is declared with nb::dynamic_attr.
struct Forge {};
using Self = nb::pointer_and_handle<Forge>;

// Placement-new builds the empty Forge in nanobind's storage before any attribute is set. store
// and embedvault are kept exactly as given.
void init_forge(Self s, nb::handle store, nb::handle embedvault, nb::handle embedding_client) {
  new (s.p) Forge();
  PyObject* self = s.h.ptr();
  py::setattr(self, "store", store.ptr());
  py::setattr(self, "embedvault", embedvault.ptr());
  // This is a truth test, not a None test, so any falsy embedding_client falls back to
  // embedvault.embedding_client. The omitted default, None, is one such case.
  nb::object client = py::truth(embedding_client.ptr()) ? nb::borrow(embedding_client)
                                                        : py::getattr(embedvault.ptr(), "embedding_client");
  py::setattr(self, "embedding_client", client.ptr());
}

// Each argument's kind is checked before the library is called, and a wrong kind is reported with
// the method name and the argument's name. The defaults language="auto" and session_id="" come
// from the binding below.
nb::object process(Self s, nb::handle agent_id, nb::handle file_path, nb::handle chunks, nb::handle language,
                   nb::handle session_id) {
  const char* f = "process_file_chunks";
  py::kind_arg(agent_id.ptr(), py::Kind::Str, f, "agent_id");
  py::kind_arg(file_path.ptr(), py::Kind::Str, f, "file_path");
  py::kind_arg(chunks.ptr(), py::Kind::List, f, "chunks");
  py::kind_arg(language.ptr(), py::Kind::Str, f, "language");
  py::kind_arg(session_id.ptr(), py::Kind::Str, f, "session_id");
  // The library receives the Python object (s.h), not the empty Forge, so it works from the
  // attributes that init_forge stored.
  return process_file_chunks(s.h.ptr(), agent_id.ptr(), file_path.ptr(), chunks.ptr(), language.ptr(),
                             session_id.ptr());
}

}  // namespace
}  // namespace orlith::chunkforge

using namespace orlith::chunkforge;

NB_MODULE(chunkforge, m) {
  // Its bodies live in the library, which makes and finds bound objects.
  orlith::py::share_nanobind_state();
  m.doc() = "Code memory builder: chunk ingestion into the chunk vector index and the code-context store.";
  // These names are imported once, when the module loads, and are bound as module attributes, so
  // code that reads them through the module sees the imported objects.
  static const std::pair<const char*, const char*> kImports[] = {
      {"norvane_mcp.orlith.embedding", "RemoteEmbeddingClient"},
      {"norvane_mcp.orlith_coding.coding_store", "CodingContextStore"},
      {"norvane_mcp.orlith_coding.models", "CodeChunk"},
      {"norvane_mcp.orlith_coding.chunkvault", "Chunkvault"},
  };
  for (const auto& [module, name] : kImports) m.attr(name) = py::as_result(py::import_attr(module, name));
  // This is a standard logging logger named by kModule and stored as the module's logger
  // attribute.
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")(kModule);

  // dynamic_attr is required: init_forge writes store, embedvault and embedding_client as instance
  // attributes.
  nb::class_<Forge> cls(
      m, "Chunkforge", nb::dynamic_attr(),
      "Ingests a source file's chunks: keywords, content hash, vectors, hand-over to the store.");
  // Every argument carries .none(), so None passes nanobind's conversion and reaches kind_arg in
  // process. A wrong value then gets that function's error message instead of a binding mismatch.
  cls.def("__init__", &init_forge, nb::arg("store").none(), nb::arg("embedvault").none(),
          nb::arg("embedding_client").none() = nb::none(),
          nb::sig("def __init__(self, store: object, embedvault: object, embedding_client: object | None = "
                  "None) -> None"),
          "A builder over a code-context store and a chunk vector index (Chunkvault); without "
          "embedding_client it embeds through the index's client.")
      .def("process_file_chunks", &process, nb::arg("agent_id").none(), nb::arg("file_path").none(),
           nb::arg("chunks").none(), nb::arg("language").none() = "auto", nb::arg("session_id").none() = "",
           "Ingests one file's chunks and returns what the store's store_file_chunks returns.",
           nb::sig("def process_file_chunks(self, agent_id: str, file_path: str, chunks: list[dict], "
                   "language: str = 'auto', session_id: str = '') -> dict"))
      .def_static(
          "_enrich_keywords", [](nb::handle chunk) { return enrich_keywords(chunk.ptr()); },
          nb::arg("chunk").none(), "Widens the chunk's keywords; returns the same map.")
      .def_static(
          "_generate_qa_hints", [](nb::handle chunk) { return qa_hints(chunk.ptr()); },
          nb::arg("chunk").none(), "Up to five questions the chunk answers.")
      .def(
          "_prepare_embedding_text",
          [](Self s, nb::handle chunk) { return embedding_text(s.h.ptr(), chunk.ptr()); },
          nb::arg("chunk").none(), "The text a chunk is embedded from.");
  // The type is recorded in module state so that the library can make and recognise Chunkforge
  // objects.
  state().forge_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  orlith::py::enable_signatures(m.ptr());
}
