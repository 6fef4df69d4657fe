// norvane_mcp.orlith.recallbook: the agent memory store `LocalRecallbook`.
// Registration only: the methods' bodies are the library's (recallbook_ops.hpp).
#include <cstdint>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>

#include "orlith/bound/memory/recallbook_ops.hpp"
#include "orlith/bound/memory/recallbook_records.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/imports.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"
#include "orlith/kit/signatures.hpp"

namespace orlith::recallbook {

namespace {

// ---- generic record families --------------------------------------------------------

// One record list's operations that differ only in names and defaults.
struct Family {
  // Selects which of the agent's lists the library functions act on; each family constant below
  // pairs one ListKind with the method names and defaults bound for it.
  ListKind kind;
  const char* id_param;     // "memory_id", ...
  const char* filter;       // the filtered field and its parameter
  const char* get_name;     // get_<x>_by_id
  const char* delete_name;  // delete_<x>
  const char* count_name;   // count_<x>s
  const char* list_name;    // list_<x>s (null: bound on its own)
  std::int64_t list_limit;  // its default limit
  const char* deleted_as;   // resource type of the deletion's activity record (null: none)
  // Actor type written into the deletion's activity record, next to the agent id as actor id; only
  // read when deleted_as is set.
  const char* actor_type;
};

// list_name is null because list_memories is bound by hand in bind_store with an extra offset
// parameter; deleting a memory logs resource type "memory" with actor type "agent".
constexpr Family kMemories{ListKind::Memories, "memory_id",      "memory_type", "get_memory_by_id",
                           "delete_memory",    "count_memories", nullptr,       50,
                           "memory",           "agent"};
// Documents get the generic list_documents with limit 50, and a deletion is logged as resource
// type "document" with actor type "user".
constexpr Family kDocuments{
    ListKind::Documents, "doc_id",         "folder", "get_document_by_id", "delete_document",
    "count_documents",   "list_documents", 50,       "document",           "user"};
// Checkpoints list 20 by default, and with deleted_as null their deletion adds no activity record.
constexpr Family kCheckpoints{ListKind::Checkpoints,
                              "cp_id",
                              "checkpoint_type",
                              "get_checkpoint_by_id",
                              "delete_checkpoint",
                              "count_checkpoints",
                              "list_checkpoints",
                              20,
                              nullptr,
                              nullptr};
// Logs list 100 by default and their deletion is not itself logged; bind_family adds the
// 1,000-record note to list_logs' doc string for this kind only.
constexpr Family kLogs{ListKind::Logs, "log_id",    "log_type", "get_log_by_id", "delete_log",
                       "count_logs",   "list_logs", 100,        nullptr,         nullptr};

// F is a reference to one of the namespace-scope constexpr families, so each family gets its own
// instantiation and every name and default is a compile-time constant.
template <const Family& F>
nb::object get_by_id_op(nb::handle self, nb::handle agent_id, nb::handle id) {
  // Errors name the bound method and its parameter, e.g. get_memory_by_id and memory_id, because
  // the family's names are passed into the parsing helpers.
  std::string agent = py::str_arg(agent_id, F.get_name, "agent_id");
  std::string rid = py::str_arg(id, F.get_name, F.id_param);
  // The lookup's result goes through py::as_result before it returns to Python.
  return py::as_result(get_by_id(self.ptr(), agent, F.kind, rid));
}

// Returns a Python int; a None filter counts every record of the kind.
template <const Family& F>
nb::object count_op(nb::handle self, nb::handle agent_id, nb::handle filter) {
  std::string agent = py::str_arg(agent_id, F.count_name, "agent_id");
  // F.filter serves twice: as the parameter name in errors and as the record field that
  // count_records compares against.
  auto f = py::opt_str_arg(filter, F.count_name, F.filter);
  return nb::int_(count_records(self.ptr(), agent, F.kind, F.filter, f));
}

// Only families with a list_name bind this, so F.list_name here is never null.
template <const Family& F>
nb::object list_op(nb::handle self, nb::handle agent_id, nb::handle filter, nb::handle limit) {
  std::string agent = py::str_arg(agent_id, F.list_name, "agent_id");
  auto f = py::opt_str_arg(filter, F.list_name, F.filter);
  std::int64_t lim = py::int_arg(limit, F.list_name, "limit");
  // The generic list always starts at offset 0; only list_memories exposes an offset.
  return py::as_result(list_records(self.ptr(), agent, F.kind, F.filter, f, 0, lim));
}

// Both branches return a Python bool built from the library's deletion result.
template <const Family& F>
nb::object delete_op(nb::handle self, nb::handle agent_id, nb::handle id) {
  std::string agent = py::str_arg(agent_id, F.delete_name, "agent_id");
  std::string rid = py::str_arg(id, F.delete_name, F.id_param);
  // F is a constant template parameter, so the branch is chosen per family at compile time;
  // checkpoints and logs take the plain deletion.
  if constexpr (F.deleted_as == nullptr) {
    return nb::bool_(delete_by_id(self.ptr(), agent, F.kind, rid));
  } else {
    // For memories and documents the deletion and its logging go to change_then as two callbacks,
    // and change_then's result is what the method returns.
    return nb::bool_(change_then(
        self.ptr(), agent, F.kind, [&] { return delete_by_id(self.ptr(), agent, F.kind, rid); },
        [&] {
          // The record uses log type "mutation", action "delete", resource type F.deleted_as, the
          // id as given, actor type F.actor_type, the agent as actor id, and no details.
          log_activity(self.ptr(), agent, "mutation", "delete", F.deleted_as, rid, F.actor_type, agent,
                       nullptr);
        }));
  }
}

// Binds get, optional list, delete and count for one family. The record word in the doc strings is
// cut from get_name by dropping "get_" (4 chars) and "_by_id" (6): "get_memory_by_id" has 16
// chars, so substr(4, 6) gives "memory", and "get_document_by_id" gives "document".
template <const Family& F>
void bind_family(nb::class_<Recallbook>& cls) {
  using nb::arg;
  // Signatures and doc strings, named after the record kind ("memory", ...).
  const std::string get = F.get_name, del = F.delete_name, count = F.count_name, id = F.id_param,
                    filter = F.filter, what = get.substr(4, get.size() - 10);
  // For kMemories this yields "def get_memory_by_id(self, agent_id: str, memory_id: str) -> dict |
  // None".
  const std::string get_sig = "def " + get + "(self, agent_id: str, " + id + ": str) -> dict | None";
  // Every read loads the agent's lists, so an agent without a folder gets
  // one, with empty lists.
  const std::string creates = " An agent without a folder gets one, with empty lists.";
  // The get doc promises prefix matching while the delete doc promises an exact id; both texts
  // must stay in step with get_by_id and delete_by_id.
  const std::string get_doc = "Returns the agent's first " + what + " record (in list order) whose id " +
                              "starts with " + id + " (the whole id or any beginning of it), or None." +
                              creates;
  const std::string del_sig = "def " + del + "(self, agent_id: str, " + id + ": str) -> bool";
  // The activity clause appears only for families with deleted_as, i.e. memories and documents,
  // matching the branch in delete_op.
  const std::string del_doc = "Deletes the agent's " + what + " record whose id is exactly " + id +
                              " (a beginning of an id finds nothing)" +
                              (F.deleted_as != nullptr ? " and adds a deletion to the activity list" : "") +
                              "; returns whether one was deleted.";
  // The filter parameter is named after the family's filtered field, e.g. memory_type or folder.
  const std::string count_sig =
      "def " + count + "(self, agent_id: str, " + filter + ": str | None = None) -> int";
  const std::string count_doc =
      "Returns the number of the agent's " + what + " records, of one " + filter + " when given." + creates;
  // .none() lets None through the binding layer, so argument checking is left to the py:: parsing
  // helpers.
  cls.def(F.get_name, &get_by_id_op<F>, arg("agent_id").none(), arg(F.id_param).none(),
          nb::sig(get_sig.c_str()), get_doc.c_str());
  // kMemories has no list name, so only documents, checkpoints and logs get a generic list method.
  if (F.list_name != nullptr) {
    const std::string list = F.list_name;
    const std::string list_sig = "def " + list + "(self, agent_id: str, " + filter +
                                 ": str | None = None, limit: int = " + std::to_string(F.list_limit) +
                                 ") -> list[dict]";
    // The 1,000-record bound is documented for the logs' list only.
    const std::string bound =
        F.kind == ListKind::Logs ? " The activity list keeps its newest 1,000 records." : "";
    const std::string list_doc = "Returns the agent's " + what +
                                 " records, newest first, at most limit, of one " + filter + " when given." +
                                 creates + bound;
    // The filter defaults to None and the limit to the family's list_limit, e.g. 50 for
    // list_documents and 100 for list_logs.
    cls.def(F.list_name, &list_op<F>, arg("agent_id").none(), arg(F.filter).none() = nb::none(),
            arg("limit").none() = F.list_limit, nb::sig(list_sig.c_str()), list_doc.c_str());
  }
  // delete_<x> takes the same two arguments as get_<x>_by_id.
  cls.def(F.delete_name, &delete_op<F>, arg("agent_id").none(), arg(F.id_param).none(),
          nb::sig(del_sig.c_str()), del_doc.c_str());
  // count_<x>s has no limit, only the optional filter.
  cls.def(F.count_name, &count_op<F>, arg("agent_id").none(), arg(F.filter).none() = nb::none(),
          nb::sig(count_sig.c_str()), count_doc.c_str());
}

// m is unused here; every binding goes on cls.
void bind_store(nb::module_& m, nb::class_<Recallbook>& cls) {
  (void)m;
  using nb::arg;
  // One None object shared as the default of every optional argument below.
  const auto none = nb::none();
  // Both arguments accept None at the binding layer; the defaults are the relative folder
  // "./.orlith_data" and vectors on.
  cls.def(
      "__init__", &construct, arg("root_path").none() = "./.orlith_data", arg("enable_vectors").none() = true,
      nb::sig("def __init__(self, root_path: str | os.PathLike[str] = './.orlith_data', enable_vectors: "
              "bool = True) -> None"),
      "Opens the memory store under root_path (folders are created on first use). With enable_vectors, added "
      "memories are embedded and the semantic and hybrid searches use their vectors.");

  // Files and folders.
  cls.def("_ensure_dirs", [](nb::handle self) { ensure_dirs(self.ptr()); });
  // The underscore helpers get neither a signature nor a doc string.
  cls.def("_load_config", [](nb::handle self) { load_config(self.ptr()); });
  cls.def("_save_config", [](nb::handle self) { save_config(self.ptr()); });
  // The per-agent helpers take the agent id, plus a data type and data for loading and saving.
  cls.def("_get_agent_path", &agent_path_op, arg("agent_id").none());
  cls.def("_ensure_agent", &ensure_agent_op, arg("agent_id").none());
  cls.def("_load_agent_data", &load_agent_data_op, arg("agent_id").none(), arg("data_type").none());
  cls.def("_save_agent_data", &save_agent_data_op, arg("agent_id").none(), arg("data_type").none(),
          arg("data").none());

  // Memories and their searches.
  cls.def("add_memory", &add_memory, arg("agent_id").none(), arg("content").none(),
          arg("memory_type").none() = "episodic", arg("lossless_restatement").none() = none,
          arg("keywords").none() = none, arg("persons").none() = none, arg("entities").none() = none,
          arg("topic").none() = none, arg("importance").none() = 0.5, arg("metadata").none() = none,
          nb::sig("def add_memory(self, agent_id: str, content: str, memory_type: str = 'episodic', "
                  "lossless_restatement: str | None = None, keywords: list[str] | None = None, persons: "
                  "list[str] | None = None, entities: list[str] | None = None, topic: str | None = None, "
                  "importance: float = 0.5, metadata: dict | None = None) -> str"),
          "Adds a memory for the agent and returns its new id. The memory is appended to the agent's "
          "memories.json, mirrored into the versioned object store (not committed: see commit_state), "
          "embedded when vectors are on, and logged as an activity record of the log type \"mutation\".");
  // A class attribute set once at import; keyword_search reads self.STOPWORDS on every call, so
  // replacing the set changes later searches.
  cls.attr("STOPWORDS") = py::as_result(stopwords_set());
  // top_k defaults to 5; a memory_type of None filters nothing.
  cls.def(
      "search_memory", &search_memory, arg("agent_id").none(), arg("query").none(), arg("top_k").none() = 5,
      arg("memory_type").none() = none,
      nb::sig("def search_memory(self, agent_id: str, query: str, top_k: int = 5, memory_type: str | "
              "None = None) -> list[dict]"),
      "Keyword search: returns up to top_k copies of the agent's memories, best first, each with "
      "\"score\", \"matched_words\" and \"total_query_words\" added. A memory whose file holds a value "
      "of the wrong kind (\"importance\": \"very\") is scored without that key, with one \"[Recallbook] \" "
      "line naming the memory and the key.");
  // Read-only property; the object comes from embedvault_prop on each access.
  cls.def_prop_ro(
      "embedvault", [](nb::handle self) { return py::as_result(embedvault_prop(self.ptr())); },
      "The process-wide memory vector index (LocalEmbedvault), loaded on first use while vectors are on; "
      "None when vectors are off.");
  // Read-only like embedvault, and also None while vectors are off.
  cls.def_prop_ro(
      "blendseek", [](nb::handle self) { return py::as_result(blendseek_prop(self.ptr())); },
      "The process-wide retriever (Blendseek), loaded on first use while vectors are on; None when vectors "
      "are off.");
  // The two weights keep their 0.6 and 0.4 defaults in the signature even though the doc says the
  // retriever's own configuration decides.
  cls.def(
      "hybrid_search_memory", &hybrid_search_memory, arg("agent_id").none(), arg("query").none(),
      arg("top_k").none() = 5, arg("memory_type").none() = none, arg("semantic_weight").none() = 0.6,
      arg("keyword_weight").none() = 0.4,
      nb::sig("def hybrid_search_memory(self, agent_id: str, query: str, top_k: int = 5, memory_type: str | "
              "None = None, semantic_weight: float = 0.6, keyword_weight: float = 0.4) -> list[dict]"),
      "Hybrid search (vectors and keywords through the retriever): returns up to top_k memory copies with "
      "\"hybrid_score\", \"semantic_score\" and \"keyword_score\". Without vectors, or when the retrieval "
      "fails, it answers with search_memory (results with \"score\" instead). semantic_weight and "
      "keyword_weight must be numbers but change nothing: the retriever's configuration decides the weights "
      "(0.6 and 0.4 for the retriever a store makes).");
  // Takes the same parameters as search_memory, so the keyword fallback it names can reuse them.
  cls.def("semantic_search_memory", &semantic_search_memory, arg("agent_id").none(), arg("query").none(),
          arg("top_k").none() = 5, arg("memory_type").none() = none,
          nb::sig("def semantic_search_memory(self, agent_id: str, query: str, top_k: int = 5, memory_type: "
                  "str | None = None) -> list[dict]"),
          "Vector search: returns up to top_k memory copies with \"semantic_score\" (cosine similarity), "
          "best first. Without vectors, or when the search fails, it answers with search_memory.");
  // Returns 0 while vectors are off.
  cls.def("ensure_memory_vectors", &ensure_memory_vectors, arg("agent_id").none(),
          nb::sig("def ensure_memory_vectors(self, agent_id: str) -> int"),
          "Embeds the agent's memories that have no vector yet; returns how many were embedded (0 without "
          "vectors).");
  // Without vectors the answer is an error dict rather than an exception.
  cls.def("get_vector_stats", &get_vector_stats, arg("agent_id").none(),
          nb::sig("def get_vector_stats(self, agent_id: str) -> dict"),
          "Returns the vector index's statistics of the agent (\"vector_count\", \"dimension\", ...), or "
          "{\"error\": \"Vectors not enabled\"}.");
  // All three arguments are required; updates has no default.
  cls.def(
      "update_memory", &update_memory_op, arg("agent_id").none(), arg("memory_id").none(),
      arg("updates").none(),
      nb::sig("def update_memory(self, agent_id: str, memory_id: str, updates: dict) -> bool"),
      "In the memory whose id is exactly memory_id, sets each key of updates (except \"id\") and "
      "stamps \"updated_at\"; returns whether it was found. Only the keys given change: a new "
      "\"content\" leaves \"lossless_restatement\", which the keyword search reads, as it was. Values "
      "that add_memory refuses are refused with its TypeError, naming the key as updates[\"key\"]. Adds an "
      "update to the activity list; the memory's vector is not refreshed, and the object store's history "
      "does not see the change.");
  // Bound by hand because the generic list_op has no offset; the limit default of 50 matches
  // kMemories.list_limit.
  cls.def("list_memories", &list_memories_op, arg("agent_id").none(), arg("memory_type").none() = none,
          arg("limit").none() = 50, arg("offset").none() = 0,
          nb::sig("def list_memories(self, agent_id: str, memory_type: str | None = None, limit: int = 50, "
                  "offset: int = 0) -> list[dict]"),
          "Returns the agent's memories, newest first, of one memory type when given, from offset, at most "
          "limit. An agent without a folder gets one, with empty lists.");
  // Adds get_memory_by_id, delete_memory and count_memories; no list method, since
  // kMemories.list_name is null.
  bind_family<kMemories>(cls);

  // Documents, checkpoints, activity records.
  cls.def("add_document", &add_document, arg("agent_id").none(), arg("filename").none(),
          arg("content").none(), arg("folder").none() = "knowledge", arg("content_type").none() = "markdown",
          arg("description").none() = "", arg("tags").none() = none, arg("metadata").none() = none,
          nb::sig("def add_document(self, agent_id: str, filename: str, content: str, folder: str = "
                  "'knowledge', content_type: str = 'markdown', description: str = '', tags: list[str] | "
                  "None = None, metadata: dict | None = None) -> str"),
          "Adds a document record for the agent and returns its new id.");
  // Documents get all four generic methods, with folder as the filter.
  bind_family<kDocuments>(cls);
  // checkpoint_type defaults to "snapshot" and description to the empty string.
  cls.def("create_checkpoint", &create_checkpoint, arg("agent_id").none(), arg("name").none(),
          arg("checkpoint_type").none() = "snapshot", arg("description").none() = "",
          arg("metadata").none() = none,
          nb::sig("def create_checkpoint(self, agent_id: str, name: str, checkpoint_type: str = 'snapshot', "
                  "description: str = '', metadata: dict | None = None) -> str"),
          "Records a checkpoint (with the agent's memory counts) and commits the object store as "
          "\"Checkpoint: <name>\"; returns the checkpoint's id. The folder view lists the default type "
          "\"snapshot\" only under checkpoints/snapshot.");
  // Checkpoints get all four generic methods, with checkpoint_type as the filter.
  bind_family<kCheckpoints>(cls);
  // Only details is optional here; every other activity field must be passed.
  cls.def("_log_activity", &log_activity_op, arg("agent_id").none(), arg("log_type").none(),
          arg("action").none(), arg("resource_type").none(), arg("resource_id").none(),
          arg("actor_type").none(), arg("actor_id").none(), arg("details").none() = none);
  // Logs get all four generic methods, with log_type as the filter.
  bind_family<kLogs>(cls);

  // Agents, export and import.
  cls.def(
      "list_agents", [](nb::handle s) { return py::as_result(list_agents(s.ptr())); },
      nb::sig("def list_agents(self) -> list[str]"),
      "Returns the agent folder names (sanitised ids: \"team.a\" and \"team a\" are both \"team_a\").");
  // Memories are counted per type; the other lists are counted whole.
  cls.def("get_agent_stats", &get_agent_stats, arg("agent_id").none(),
          nb::sig("def get_agent_stats(self, agent_id: str) -> dict"),
          "Returns the agent's record counts: memories per type, documents, checkpoints, logs and the object "
          "store's history length.");
  // Returns False when the agent had no folder.
  cls.def("delete_agent", &delete_agent_op, arg("agent_id").none(),
          nb::sig("def delete_agent(self, agent_id: str) -> bool"),
          "Removes the agent's folder with everything in it; returns whether it existed. The object store "
          "keeps the agent's history.");
  // Takes only the agent id; documents and checkpoints go into the export too.
  cls.def("export_memories", &export_memories, arg("agent_id").none(),
          nb::sig("def export_memories(self, agent_id: str) -> dict"),
          "Returns the agent's export: \"version\", \"agent_id\", \"exported_at\", \"memories\", "
          "\"documents\" and \"checkpoints\".");
  // merge_mode defaults to "append"; only the exact string "replace" changes behaviour.
  cls.def(
      "import_memories", &import_memories_op, arg("agent_id").none(), arg("export_data").none(),
      arg("merge_mode").none() = "append",
      nb::sig(
          "def import_memories(self, agent_id: str, export_data: dict, merge_mode: str = 'append') -> dict"),
      "Appends the export's \"memories\" to the agent under new ids and returns {\"status\": \"success\", "
      "\"imported\": n}. Only merge_mode \"replace\" (exactly) first empties the agent's memories and "
      "documents; any other mode appends. The given dicts are changed in place; documents and checkpoints "
      "are not imported; imported memories are neither embedded nor committed. The next semantic or hybrid "
      "search embeds every memory that has no vector (seconds for a thousand): call ensure_memory_vectors "
      "after an import to pay for that up front.");

  // Versions.
  cls.def("commit_state", &commit_state, arg("agent_id").none(), arg("message").none(),
          nb::sig("def commit_state(self, agent_id: str, message: str) -> str | None"),
          "Commits the memories staged in the object store for the agent; returns the commit id, or None "
          "when nothing was staged. Only add_memory stages: after update_memory, delete_memory or "
          "import_memories alone there is nothing to commit, and the answer is None.");
  // limit defaults to 10 commits.
  cls.def("get_history", &get_history, arg("agent_id").none(), arg("limit").none() = 10,
          nb::sig("def get_history(self, agent_id: str, limit: int = 10) -> list[dict]"),
          "Returns the agent's commits in the object store, newest first (\"sha\", \"message\", \"author\", "
          "\"timestamp\", \"parent\").");
  // Both arguments are required; commit_sha may be a unique prefix.
  cls.def(
      "rollback", &rollback, arg("agent_id").none(), arg("commit_sha").none(),
      nb::sig("def rollback(self, agent_id: str, commit_sha: str) -> dict | None"),
      "Moves the agent's history head to that commit (full id or unique prefix), as the object store's "
      "checkout does, and returns the checkout (its entries). Later commits leave get_history, and the "
      "next commit_state takes this commit as its parent; rolling back to a later commit's id (note it "
      "from get_history first) moves the head back. It changes no memory, document or checkpoint of the "
      "store: restoring them is the caller's choice. Raises ValueError for an empty, malformed or unknown "
      "commit id.");
}

}  // namespace

}  // namespace orlith::recallbook

// share_nanobind_state runs before any class is made, so the library and this module work on the
// same bound types.
NB_MODULE(recallbook, m) {
  // Its bodies live in the library, which makes and finds bound objects.
  orlith::py::share_nanobind_state();
  using namespace orlith::recallbook;
  namespace py = orlith::py;
  // The sibling modules the store needs; a missing one stops the load.
  static const std::pair<const char*, const char*> kImports[] = {
      {"norvane_mcp.orlith.object_store", "MemoryDAG"}, {"norvane_mcp.orlith.object_store", "MemoryBlob"},
      {"norvane_mcp.orlith.models", "MemoryEntry"},     {"norvane_mcp.orlith.models", "Checkpoint"},
      {"norvane_mcp.orlith.models", "ActivityLog"},
  };
  // Each imported object is stored on the module under its own name, e.g. m.MemoryDAG.
  for (const auto& [mod, name] : kImports) {
    m.attr(name) = py::as_result(py::import_attr(mod, name));
  }
  // Runs after the imports, so the module handed to the library already holds MemoryDAG,
  // MemoryBlob and the three model classes.
  set_module(m.ptr());

  m.doc() =
      "Agent memory store: per-agent memories, documents, checkpoints and activity records in JSON files, "
      "their searches, and versions in the object store.";
  // dynamic_attr gives instances a __dict__, so attributes beyond the bound ones can be set on a
  // LocalRecallbook.
  nb::class_<Recallbook> cls(
      m, "LocalRecallbook", nb::dynamic_attr(),
      "Per-agent memories, documents, checkpoints and activity records in JSON files under "
      "one root folder, with keyword, semantic and hybrid memory search, export and import, "
      "and commits, history and rollback in the versioned object store.");
  // Every method, property and STOPWORDS attribute is bound here, before enable_signatures runs.
  bind_store(m, cls);
  // Called last, after every def has been added to the module.
  orlith::py::enable_signatures(m.ptr());
}
