// The memory store's operations, as its module binds them: each takes the
// instance and its arguments as given (checked here, with the messages the
// methods raise) and gives what the method returns.
#pragma once

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"
#include "orlith/bound/memory/recallbook.hpp"

namespace ORLITH_API orlith {
namespace recallbook {

// The module's load hands it its module: the store's MemoryDAG is the one
// named there when a store is made.
void set_module(PyObject* module);

// Construction and files.
void construct(nb::pointer_and_handle<Recallbook> ph, nb::handle root_path_arg, nb::handle enable_vectors);
void ensure_dirs(PyObject* self);
void save_config(PyObject* self);
void load_config(PyObject* self);
nb::object agent_path_op(nb::handle self, nb::handle agent_id);
void ensure_agent_op(nb::handle self, nb::handle agent_id);
nb::object load_agent_data_op(nb::handle self, nb::handle agent_id, nb::handle data_type);
void save_agent_data_op(nb::handle self, nb::handle agent_id, nb::handle data_type, nb::handle data);

// Memories and their searches.
nb::object add_memory(nb::handle self_h, nb::handle agent_id, nb::handle content, nb::handle memory_type,
                      nb::handle lossless_restatement, nb::handle keywords, nb::handle persons,
                      nb::handle entities, nb::handle topic, nb::handle importance, nb::handle metadata);
// The class attribute STOPWORDS: the keyword search's stop words, a new set.
nb::object stopwords_set();
nb::object search_memory(nb::handle self, nb::handle agent_id, nb::handle query, nb::handle top_k,
                         nb::handle memory_type);
nb::object hybrid_search_memory(nb::handle self_h, nb::handle agent_id, nb::handle query, nb::handle top_k,
                                nb::handle memory_type, nb::handle semantic_weight,
                                nb::handle keyword_weight);
nb::object semantic_search_memory(nb::handle self_h, nb::handle agent_id, nb::handle query, nb::handle top_k,
                                  nb::handle memory_type);
nb::object ensure_memory_vectors(nb::handle self_h, nb::handle agent_id);
nb::object get_vector_stats(nb::handle self_h, nb::handle agent_id);
nb::object update_memory_op(nb::handle self, nb::handle agent_id, nb::handle memory_id, nb::handle updates);
nb::object list_memories_op(nb::handle self, nb::handle agent_id, nb::handle memory_type, nb::handle limit,
                            nb::handle offset);

// Documents, checkpoints, activity records.
nb::object add_document(nb::handle self_h, nb::handle agent_id, nb::handle filename, nb::handle content,
                        nb::handle folder, nb::handle content_type, nb::handle description, nb::handle tags,
                        nb::handle metadata);
nb::object create_checkpoint(nb::handle self_h, nb::handle agent_id, nb::handle name,
                             nb::handle checkpoint_type, nb::handle description, nb::handle metadata);
void log_activity_op(nb::handle self, nb::handle agent_id, nb::handle log_type, nb::handle action,
                     nb::handle resource_type, nb::handle resource_id, nb::handle actor_type,
                     nb::handle actor_id, nb::handle details);

// Agents, export and import.
nb::object get_agent_stats(nb::handle self_h, nb::handle agent_id);
nb::object delete_agent_op(nb::handle self, nb::handle agent_id);
nb::object export_memories(nb::handle self_h, nb::handle agent_id);
nb::object import_memories_op(nb::handle self, nb::handle agent_id, nb::handle export_data,
                              nb::handle merge_mode);

// Versions.
nb::object commit_state(nb::handle self_h, nb::handle agent_id, nb::handle message);
nb::object get_history(nb::handle self_h, nb::handle agent_id, nb::handle limit);
nb::object rollback(nb::handle self_h, nb::handle agent_id, nb::handle commit_sha);

}  // namespace recallbook
}  // namespace orlith
