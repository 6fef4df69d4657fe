// norvane_mcp.orlith.models: record classes of the memory family (memory
// entry, checkpoint, activity record). Plain dataclasses whose fields follow
// the keys of the records that the memory store writes, in the same order.
#include <nanobind/nanobind.h>

#include "orlith/glue/kit.hpp"
#include <nanobind/stl/string.h>

#include "orlith/core/clock.hpp"
#include "orlith/core/ids.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orlith::models {
namespace {

enum class Def { Str, Float, None, List, Dict, NewId, Now, Lit };

struct FieldSpec {
  const char* name;
  const char* type;  // "str", "float", "int", "list", "dict", "object"
  Def def;
  const char* text = "";
  double number = 0.0;
};

nb::object make_record(nb::module_& m, const char* cls_name, const FieldSpec* specs, size_t n,
                       const char* doc) {
  nb::module_ dc = nb::module_::import_("dataclasses");
  nb::object builtins = nb::module_::import_("builtins");
  nb::object field = dc.attr("field");
  nb::object new_id = m.attr("_new_id");
  nb::object now = m.attr("_now");
  nb::list fields;
  for (size_t i = 0; i < n; ++i) {
    const FieldSpec& f = specs[i];
    nb::object type = builtins.attr(f.type);
    nb::object dflt;
    switch (f.def) {
      case Def::Str:
        dflt = field("default"_a = nb::str(f.text));
        break;
      case Def::Float:
        dflt = field("default"_a = nb::float_(f.number));
        break;
      case Def::Lit:
        dflt = field("default"_a = nb::int_(static_cast<long>(f.number)));
        break;
      case Def::None:
        dflt = field("default"_a = nb::none());
        break;
      case Def::List:
        dflt = field("default_factory"_a = builtins.attr("list"));
        break;
      case Def::Dict:
        dflt = field("default_factory"_a = builtins.attr("dict"));
        break;
      case Def::NewId:
        dflt = field("default_factory"_a = new_id);
        break;
      case Def::Now:
        dflt = field("default_factory"_a = now);
        break;
    }
    fields.append(nb::make_tuple(nb::str(f.name), type, dflt));
  }
  nb::object cls = dc.attr("make_dataclass")(cls_name, fields);
  cls.attr("__module__") = m.attr("__name__");
  cls.attr("__doc__") = nb::str(doc);
  m.attr(cls_name) = cls;
  return cls;
}

}  // namespace
}  // namespace orlith::models

using namespace orlith::models;

NB_MODULE(models, m) {
  m.doc() = "Record classes of the agent memory family.";
  m.def(
      "_new_id", [] { return orlith::ids::uuid4(); }, "A new random UUID4 text.");
  m.def(
      "_now", [] { return orlith::clock::now_iso(); }, "The local time as ISO 8601 text.");

  static const FieldSpec memory_entry[] = {
      {"id", "str", Def::NewId},
      {"content", "str", Def::Str, ""},
      {"lossless_restatement", "str", Def::Str, ""},
      {"memory_type", "str", Def::Str, "episodic"},
      {"keywords", "list", Def::List},
      {"persons", "list", Def::List},
      {"entities", "list", Def::List},
      {"topic", "str", Def::Str, ""},
      {"importance", "float", Def::Float, "", 0.5},
      {"metadata", "dict", Def::Dict},
      {"agent_id", "str", Def::Str, ""},
      {"created_at", "str", Def::Now},
      {"updated_at", "str", Def::Now},
  };
  static const FieldSpec checkpoint[] = {
      {"id", "str", Def::NewId},
      {"agent_id", "str", Def::Str, ""},
      {"checkpoint_type", "str", Def::Str, "snapshot"},
      {"name", "str", Def::Str, ""},
      {"description", "str", Def::Str, ""},
      {"commit_hash", "object", Def::None},
      {"memory_counts", "dict", Def::Dict},
      {"metadata", "dict", Def::Dict},
      {"created_at", "str", Def::Now},
  };
  static const FieldSpec activity_log[] = {
      {"id", "str", Def::NewId},
      {"agent_id", "str", Def::Str, ""},
      {"log_type", "str", Def::Str, "mutation"},
      {"action", "str", Def::Str, ""},
      {"resource_type", "str", Def::Str, ""},
      {"resource_id", "object", Def::None},
      {"actor_type", "str", Def::Str, "agent"},
      {"actor_id", "object", Def::None},
      {"details", "dict", Def::Dict},
      {"created_at", "str", Def::Now},
  };
  make_record(m, "MemoryEntry", memory_entry, std::size(memory_entry),
              "One memory of an agent (the keys of a memory entry, in order).");
  make_record(m, "Checkpoint", checkpoint, std::size(checkpoint),
              "A named mark of an agent's state (the keys of a checkpoint record).");
  make_record(m, "ActivityLog", activity_log, std::size(activity_log),
              "One activity record of an agent (the keys of an activity record).");
  orlith::py::check(orlith::py::enable_signatures(m.ptr()));
}
