/*
 * Helpers for memory records held as JSON values: reading and matching ids, ordering records
 * newest first, picking the text an entry stands for, applying changes, building activity records,
 * and listing or removing agent folders under a base directory.
 */
#include "orlith/engine/memory/records.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "orlith/core/fileio.hpp"
#include "orlith/core/keyword_score.hpp"
#include "orlith/core/text.hpp"

namespace orlith::memory {

using json::Value;

// Renders any id as text: a missing id is empty, null becomes None, booleans True or False,
// numbers go through the JSON writers, and arrays or objects become compact JSON, so an integer id
// 42 reads as 42.
std::string id_text(const Value* id) {
  if (id == nullptr) return std::string();
  switch (id->kind()) {
    case json::Kind::String:
      return id->as_string();
    case json::Kind::Null:
      return "None";
    case json::Kind::Bool:
      return id->as_bool() ? "True" : "False";
    case json::Kind::Int: {
      std::string s;
      json::write_int(id->as_int(), s);
      return s;
    }
    case json::Kind::BigInt:
      return id->as_string();
    case json::Kind::Float: {
      std::string s;
      json::write_float_repr(id->as_double(), s);
      return s;
    }
    default:
      return json::write(*id, json::Style::Compact);
  }
}

bool id_equals(const Value& rec, std::string_view id) {
  const Value* v = rec.find("id");
  return v != nullptr && v->is_string() && v->as_string() == id;
}

// Besides an exact string match, accepts a prefix of the id's text, so a record with id abc123
// matches abc.
bool id_matches(const Value& rec, std::string_view id) {
  return id_equals(rec, id) || text::starts_with(id_text(rec.find("id")), id);
}

// Sorts indexes by created_at text, greatest first; a missing value counts as empty and sorts
// last, and any non-string value gives no order at all. For keys b, missing, c the result is 2, 0,
// 1.
std::optional<std::vector<std::size_t>> newest_first(const std::vector<const Value*>& records) {
  static const std::string kEmpty;
  std::vector<const std::string*> keys(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Value* c = records[i]->find("created_at");
    if (c == nullptr)
      keys[i] = &kEmpty;
    else if (c->is_string())
      keys[i] = &c->as_string();
    else
      return std::nullopt;
  }
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Byte order of UTF-8 equals code-point order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return *keys[a] > *keys[b]; });
  return order;
}

Value embedded_text(const Value& entry) {
  const Value* r = entry.find("lossless_restatement");
  if (r != nullptr && kw::truthy(*r)) return *r;
  const Value* c = entry.find("content");
  return c != nullptr ? *c : Value::string("");
}

// Copies every change but id into the entry and stamps updated_at even when changes is empty or
// not an object; returns the entry's text only when it differs from the text before.
std::optional<Value> apply_update(Value& entry, Value changes, const std::string& now) {
  Value before = embedded_text(entry);
  if (changes.is_object()) {
    for (auto& m : changes.object_items()) {
      if (m.first == "id") continue;
      entry.set(std::move(m.first), std::move(m.second));
    }
  }
  entry.set("updated_at", Value::string(now));
  Value after = embedded_text(entry);
  if (after == before) return std::nullopt;
  return after;
}

Value activity_record(std::string id, std::string_view agent_id, std::string_view log_type,
                      std::string_view action, std::string_view resource_type, std::string_view resource_id,
                      std::string_view actor_type, std::string_view actor_id, Value details,
                      std::string created_at) {
  Value rec = Value::make_object();
  rec.object_items().reserve(10);
  rec.set("id", Value::string(std::move(id)));
  rec.set("agent_id", Value::string(std::string(agent_id)));
  rec.set("log_type", Value::string(std::string(log_type)));
  rec.set("action", Value::string(std::string(action)));
  rec.set("resource_type", Value::string(std::string(resource_type)));
  rec.set("resource_id", Value::string(std::string(resource_id)));
  rec.set("actor_type", Value::string(std::string(actor_type)));
  rec.set("actor_id", Value::string(std::string(actor_id)));
  // Null details become an empty object, so the record always holds a dict there.
  rec.set("details", details.is_null() ? Value::make_object() : std::move(details));
  rec.set("created_at", Value::string(std::move(created_at)));
  return rec;
}

std::optional<std::vector<std::string>> agent_names(const std::string& base) {
  if (!io::exists(base)) return std::nullopt;
  std::vector<std::string> names;
  for (auto& n : io::list_dir(base))
    if (io::is_dir(io::join(base, n), /*follow_symlinks=*/true)) names.push_back(std::move(n));
  return names;
}

// Renames the folder aside before deleting, so it stops being an agent at once; a symlink loses
// only its link, across file systems the tree is deleted in place, and other rename failures
// throw. False when nothing was there.
bool remove_agent(const std::string& dir, const std::string& aside) {
  if (io::is_symlink(dir)) {
    if (!io::exists(dir)) return false;
    io::remove_file(dir);
    return true;
  }
  if (!io::exists(dir)) return false;
  if (::rename(dir.c_str(), aside.c_str()) != 0) {
    if (errno != EXDEV) throw io::Error(errno, dir);
    io::remove_tree(dir);
    return true;
  }
  try {
    io::remove_tree(aside);
  } catch (const io::Error&) {
    // What could not be removed stays aside, no longer an agent.
  }
  return true;
}

}  // namespace orlith::memory
