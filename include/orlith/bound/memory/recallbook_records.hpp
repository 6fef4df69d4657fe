// Record operations of the store (see records.cpp).
#pragma once

#include "orlith/api.hpp"
#include "orlith/bound/memory/recallbook.hpp"

namespace ORLITH_API orlith {
namespace recallbook {

nb::object get_by_id(PyObject* self, std::string_view agent_id, ListKind k, std::string_view id);
// Filtered, newest first, cut to [start, stop) by the slice rule.
nb::object list_records(PyObject* self, std::string_view agent_id, ListKind k, const char* key,
                        const std::optional<std::string>& filter, std::int64_t start, std::int64_t stop);
bool delete_by_id(PyObject* self, std::string_view agent_id, ListKind k, std::string_view id);
// Sets the updates in the memory; when they change the text it is embedded
// from (its restatement, or its content when that is empty), `new_text`
// receives the new one.
bool update_memory(PyObject* self, std::string_view agent_id, std::string_view memory_id, PyObject* updates,
                   std::optional<json::Value>& new_text);
// Appends one record to the list, under the store lock for the whole sequence.
void append_record(PyObject* self, std::string_view agent_id, ListKind k, json::Value rec);
nb::object list_agents(PyObject* self);
bool delete_agent(PyObject* self, PyObject* agent_id_obj, std::string_view agent_id);
std::int64_t import_memories(PyObject* self, std::string_view agent_id, PyObject* export_data, bool replace);

}  // namespace recallbook
}  // namespace orlith
