// norvane_mcp.orlith_coding.outlinetree: the flow tree and symbol index of a
// file's chunks, path retrieval and language detection. Loads nothing else
// of the package. The bodies are in the library
// (src/bound/code/outlinetree_*.cpp, orlith/bound/code/outlinetree.hpp);
// this file registers the classes and functions.
#include <cstdint>
#include <string>
#include <utility>

#include "orlith/bound/code/outlinetree.hpp"
#include "orlith/engine/code/outline.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/nanobind_state.hpp"

namespace orlith::outlinetree {
namespace {

using namespace nb::literals;

void bind_flow(nb::module_& m) {
  // gc_slots<FlowNode> is added as extra type slots on the class. The same pattern is used for
  // Builder, BSTNode and BSTIndex.
  nb::class_<FlowNode> cls(m, "FlowNode", nb::dynamic_attr(), nb::type_slots(gc_slots<FlowNode>),
                           "A node of the flow tree: the file, a chunk, or the closing node.");
  // The type is recorded in types() right after the class is created, so library code that makes
  // FlowNode objects has the bound type to use.
  types().flow = reinterpret_cast<PyTypeObject*>(cls.ptr());
  cls.def(
      "__init__",
      [](nb::pointer_and_handle<FlowNode> self, nb::handle node_type, nb::handle content,
         nb::handle line_number, nb::handle scope_variables) {
        py::kind_arg(node_type.ptr(), py::Kind::Str, "FlowNode", "node_type");
        py::kind_arg(content.ptr(), py::Kind::Str, "FlowNode", "content");
        // line_arg handles the line number separately from the string checks above; its result is
        // moved into init_flow.
        nb::object line = line_arg(line_number.ptr());
        py::kind_arg(scope_variables.ptr(), py::Kind::List, "FlowNode", "scope_variables", true);
        // The C++ node is placement-constructed into nanobind's storage before init_flow fills it.
        FlowNode* n = new (self.p) FlowNode();
        // A batch sized for one id is opened and exactly one id is taken from it, for this node.
        code::IdBatch one_id(1);
        init_flow(*n, next_id(one_id), node_type.ptr(), content.ptr(), std::move(line),
                  scope_variables.ptr());
      },
      "node_type"_a.none(), "content"_a.none(), "line_number"_a.none(),
      "scope_variables"_a.none() = nb::none(),
      nb::sig("def __init__(self, node_type: str, content: str, line_number: int, scope_variables: list[str] "
              "| None = None) -> None"),
      "A flow-tree node of the given type, text and line, without children.");
  // Properties are exposed through ref_property for each field, including the children list and
  // the parent id.
  ref_property(cls, "id", &FlowNode::id);
  ref_property(cls, "type", &FlowNode::type);
  ref_property(cls, "content", &FlowNode::content);
  ref_property(cls, "line_number", &FlowNode::line_number);
  ref_property(cls, "children", &FlowNode::children);
  ref_property(cls, "parent_id", &FlowNode::parent_id);
  ref_property(cls, "scope_variables", &FlowNode::scope_variables);
  cls.def(
      "add_child",
      [](nb::handle self, nb::handle child) { add_child(inst<FlowNode>(self.ptr()), child.ptr()); },
      "child"_a.none(), "Makes `child` the last child of this node.",
      nb::sig("def add_child(self, child: FlowNode) -> None"));
  cls.def(
      "to_dict", [](nb::handle self) { return flow_to_dict(self.ptr()); },
      "The serialised node: id, type, content, line, scope and children.",
      nb::sig("def to_dict(self) -> dict"));
}

void bind_builder(nb::module_& m) {
  nb::class_<Builder> cls(m, "ContextTreeBuilder", nb::dynamic_attr(), nb::type_slots(gc_slots<Builder>),
                          "Builds the flow tree and symbol index of a file's chunks; the index "
                          "and node map grow with every build.");
  types().builder = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Each builder starts with its own index from new_bst_index() and an empty dict node map. Per
  // the class docstring, neither is reset between builds.
  cls.def(
      "__init__", [](Builder* self) { new (self) Builder{new_bst_index(), py::own(PyDict_New())}; },
      nb::sig("def __init__(self) -> None"), "A builder with an empty symbol index and node map.");
  ref_property(cls, "bst", &Builder::bst);
  ref_property(cls, "node_map", &Builder::node_map);
  cls.def(
      "build",
      [](nb::handle self, nb::handle chunks, nb::handle file_path) {
        return build(self.ptr(), chunks.ptr(), file_path.ptr());
      },
      "chunks"_a.none(), "file_path"_a.none() = "",
      "{\"tree\": serialised root, \"index\": flat index}, or {\"error\", \"tree\": None, "
      "\"index\": None} when the chunks cannot be read.",
      nb::sig("def build(self, chunks: list[dict], file_path: str = '') -> dict"));
  cls.def(
      "_truncate_content",
      [](nb::handle, nb::handle content, nb::handle max_length) {
        py::kind_arg(content.ptr(), py::Kind::Str, "_truncate_content", "content");
        // max_length is read as a 64-bit int and defaults to code::kShownLength.
        std::int64_t limit = py::int_arg(max_length, "_truncate_content", "max_length");
        return truncate(content.ptr(), limit);
      },
      "content"_a.none(), "max_length"_a.none() = code::kShownLength);
}

void bind_index(nb::module_& m) {
  nb::class_<BSTNode> node(m, "BSTNode", nb::dynamic_attr(), nb::type_slots(gc_slots<BSTNode>),
                           "A node of the symbol index: a symbol and the ids of its flow nodes.");
  node.def(
      "__init__",
      [](nb::pointer_and_handle<BSTNode> self, nb::handle key, nb::handle value) {
        // Only the key is type-checked; the value can be any object and is stored by reference.
        py::kind_arg(key, py::Kind::Str, "BSTNode", "key");
        BSTNode* n = new (self.p) BSTNode();
        n->set_key(key.ptr());
        n->value = nb::borrow(value);
        // New nodes start with both links set to None; set_link takes true for left and false for
        // right.
        n->set_link(true, Py_None);
        n->set_link(false, Py_None);
      },
      "key"_a.none(), "value"_a.none(), nb::sig("def __init__(self, key: str, value: object) -> None"),
      "A symbol index node holding key and its value.");
  node.def_prop_rw(
      "key", [](nb::handle self) { return nb::borrow(inst<BSTNode>(self.ptr()).key.ptr()); },
      [](nb::handle self, nb::handle v) { inst<BSTNode>(self.ptr()).set_key(v.ptr()); },
      nb::arg("value").none());
  ref_property(node, "value", &BSTNode::value);
  // One loop defines both link properties. The captured left_side picks the child that the getter
  // reads and the setter writes through set_link.
  for (const bool left_side : {true, false})
    node.def_prop_rw(
        left_side ? "left" : "right",
        [left_side](nb::handle self) {
          BSTNode& n = inst<BSTNode>(self.ptr());
          return nb::borrow((left_side ? n.left : n.right).ptr());
        },
        [left_side](nb::handle self, nb::handle v) {
          inst<BSTNode>(self.ptr()).set_link(left_side, v.ptr());
        },
        nb::arg("value").none());
  // The node type is recorded only after all of its properties are defined.
  types().bst_node = reinterpret_cast<PyTypeObject*>(node.ptr());

  nb::class_<BSTIndex> index(m, "BSTIndex", nb::dynamic_attr(), nb::type_slots(gc_slots<BSTIndex>),
                             "Unbalanced binary search tree from symbol text to flow-node ids.");
  types().bst_index = reinterpret_cast<PyTypeObject*>(index.ptr());
  index.def(
      "__init__", [](BSTIndex* self) { new (self) BSTIndex{nb::borrow(Py_None)}; },
      nb::sig("def __init__(self) -> None"), "An empty symbol index.");
  ref_property(index, "root", &BSTIndex::root);
  index.def(
      "insert",
      [](nb::handle self, nb::handle key, nb::handle node_id) {
        py::kind_arg(key, py::Kind::Str, "insert", "key");
        py::kind_arg(node_id, py::Kind::Str, "insert", "node_id");
        BSTIndex& ix = index_of(self.ptr());
        // An empty tree, or an instance where native_index holds for _insert_recursive, is filled
        // in C++ directly. Otherwise the instance's own _insert_recursive is called with the root.
        // So that method never receives a None root from insert.
        if (ix.root.ptr() == Py_None || native_index(self.ptr(), "_insert_recursive")) {
          index_insert(ix, key.ptr(), node_id.ptr());
          return;
        }
        // The root is copied into an owning reference first, so it stays alive even if the called
        // method replaces ix.root.
        nb::object root = ix.root;
        py::call_method(self.ptr(), "_insert_recursive", root.ptr(), key.ptr(), node_id.ptr());
      },
      "key"_a.none(), "node_id"_a.none(), "Stores `node_id` under `key`.",
      nb::sig("def insert(self, key: str, node_id: str) -> None"));
  index.def(
      "_insert_recursive",
      [](nb::handle self, nb::handle node, nb::handle key, nb::handle node_id) {
        py::kind_arg(key, py::Kind::Str, "_insert_recursive", "key");
        py::kind_arg(node_id, py::Kind::Str, "_insert_recursive", "node_id");
        const bool here = native_index(self.ptr(), "_insert_recursive");
        // self is passed to insert_from only when native_index is false for this instance;
        // otherwise nullptr is passed.
        insert_from(here ? nullptr : self.ptr(), node.ptr(), key.ptr(), node_id.ptr());
      },
      "node"_a.none(), "key"_a.none(), "node_id"_a.none());
  index.def(
      "search",
      [](nb::handle self, nb::handle key) {
        py::kind_arg(key, py::Kind::Str, "search", "key");
        nb::object root = index_of(self.ptr()).root;
        nb::object r;
        // The same dispatch as insert: C++ search_from when native_index holds, else the
        // instance's _search_recursive method from the root.
        if (native_index(self.ptr(), "_search_recursive"))
          r = search_from(nullptr, root.ptr(), key.ptr());
        else
          r = py::call_method(self.ptr(), "_search_recursive", root.ptr(), key.ptr());
        // Whichever path produced it, the result must be a list.
        py::result_of_kind(r.ptr(), py::Kind::List, "search");
        return r;
      },
      "key"_a.none(), "The ids stored under `key` (a new empty list when it is absent).",
      nb::sig("def search(self, key: str) -> list[str]"));
  index.def(
      "_search_recursive",
      [](nb::handle self, nb::handle node, nb::handle key) {
        py::kind_arg(key, py::Kind::Str, "_search_recursive", "key");
        const bool here = native_index(self.ptr(), "_search_recursive");
        return search_from(here ? nullptr : self.ptr(), node.ptr(), key.ptr());
      },
      "node"_a.none(), "key"_a.none());
  index.def(
      "to_dict",
      [](nb::handle self) {
        nb::object root = index_of(self.ptr()).root;
        // When native_index holds, index_flatten builds the flat dict. Otherwise a new dict is
        // made here and filled in place by the instance's _flatten method.
        if (native_index(self.ptr(), "_flatten")) return index_flatten(root.ptr());
        nb::object flat = py::own(PyDict_New());
        py::call_method(self.ptr(), "_flatten", root.ptr(), flat.ptr());
        return flat;
      },
      "The flat index: symbol -> ids, in pre-order of the tree.",
      nb::sig("def to_dict(self) -> dict[str, list[str]]"));
  index.def(
      "_flatten",
      [](nb::handle self, nb::handle node, nb::handle flat_index) {
        // flat_index must be a dict, because it is filled in place.
        py::kind_arg(flat_index.ptr(), py::Kind::Dict, "_flatten", "flat_index");
        if (native_index(self.ptr(), "_flatten"))
          flatten_into(node.ptr(), flat_index.ptr());
        else
          flatten_step(self.ptr(), node.ptr(), flat_index.ptr());
      },
      "node"_a.none(), "flat_index"_a.none());
}

void bind_paths(nb::module_& m) {
  m.def(
      "retrieve_path",
      [](nb::handle tree_data, nb::handle index_data, nb::handle query) {
        return retrieve_path(tree_data.ptr(), index_data.ptr(), query.ptr());
      },
      "tree_data"_a.none(), "index_data"_a.none(), "query"_a.none(),
      "The chains of node summaries from the tree's root to each node that the\n"
      "nested symbol index lists for `query`.",
      nb::sig("def retrieve_path(tree_data: dict, index_data: dict, query: str) -> list[list[dict]]"));
  m.def(
      "_search_bst_dict",
      [](nb::handle node, nb::handle key) {
        py::kind_arg(key.ptr(), py::Kind::Str, "_search_bst_dict", "key");
        return search_bst_dict(node.ptr(), key.ptr());
      },
      "node"_a.none(), "key"_a.none());
  m.def(
      "_find_path_to_node",
      [](nb::handle current_node, nb::handle target_id, nb::handle current_path) {
        // current_path defaults to None; find_path_to_node receives it unchanged.
        return find_path_to_node(current_node.ptr(), target_id.ptr(), current_path.ptr());
      },
      "current_node"_a.none(), "target_id"_a.none(), "current_path"_a.none() = nb::none());
  m.def(
      "detect_language",
      [](nb::handle file_path) {
        // Only the file path string is passed to detect_language; the result is returned as a
        // Python str.
        std::string path = py::str_arg(file_path, "detect_language", "file_path");
        return py::str(orlith::code::detect_language(path));
      },
      "file_path"_a.none(), "The language of a source file, told from its extension.",
      nb::sig("def detect_language(file_path: str) -> str"));
}

}  // namespace
}  // namespace orlith::outlinetree

NB_MODULE(outlinetree, m) {
  // Its bodies live in the library, which makes bound objects.
  orlith::py::share_nanobind_state();
  m.doc() = "Flow tree and symbol index of a source file's chunks; path retrieval; language detection.";
  // init_names runs before any class is bound.
  orlith::outlinetree::init_names();
  // bind_flow and bind_index record their types in types() before bind_builder registers the
  // builder.
  orlith::outlinetree::bind_flow(m);
  orlith::outlinetree::bind_index(m);
  orlith::outlinetree::bind_builder(m);
  orlith::outlinetree::bind_paths(m);
  orlith::py::enable_signatures(m.ptr());
}
