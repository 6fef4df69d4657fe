// The vectors the index makes: add_vector, add_vectors_batch and the
// vectors a search makes for memories without one (one embed_batch call
// when the client offers one). Each is put into the map and saved once
// (put_and_save takes the locks). An embedding that fails is reported as
// the Python surface reports it, and its memory gets no vector.
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "orlith/bound/vectors/embedding_road.hpp"
#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/bound/vectors/embedvault_store.hpp"
#include "orlith/kit/args.hpp"

namespace nb = nanobind;

namespace orlith::embedvault {

// --------------------------------------------------------------- embedding

// An embedded vector turned into the stored list; with our vector type the
// floats are read straight from the vector object.
static void vector_to_item(PyObject* self, PyObject* vec, Item& item) {
  if (Py_TYPE(vec) == state().vector_type && native_method(self, "_to_list")) {
    if (const orlith::embedding::Vector* ours = orlith::embedding::as_vector(vec)) {
      item.slot = Slot{vectors::make_chunk(ours->data(), ours->values.size()), 0};
      return;
    }
    std::vector<double> tmp;
    if (float_buffer(vec, tmp)) {
      item.slot = Slot{vectors::make_chunk(tmp.data(), tmp.size()), 0};
      return;
    }
  }
  item.pyval = to_list_any(self, vec);
}

// embed(text) turned into the stored list.
static void embed_to_item(PyObject* self, PyObject* client, PyObject* text, Item& item) {
  nb::object vec = embed_with(client, text);
  vector_to_item(self, vec.ptr(), item);
}

// Runs add_vector's step for one memory; a failure (an Exception) is
// reported as add_vector reports it and the memory's result becomes None.
template <class Step>
static bool add_step(NewVector& nv, Step&& step) {
  return reported("Failed to add vector", step, [&] { nv.list = nb::borrow(Py_None); });
}

// add_vector: returns the stored list, or None after a reported failure.
static nb::object add_vector_impl(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id,
                                  PyObject* text) {
  nb::object result;
  if (!reported("Failed to add vector", [&] {
        nb::object client = py::getattr(self, "embedding_client");
        Item item;
        item.key = nb::borrow(entry_id);
        embed_to_item(self, client.ptr(), text, item);
        result = item_value(item);
        py::check(result);
        std::vector<Item> one;
        one.push_back(std::move(item));
        put_and_save(self, v, agent_id, one);
      }))
    return nb::borrow(Py_None);
  return result;
}

// Whether the client embeds a list of texts in one call: any client with an
// embed_batch, except ours when a host replaced embed alone (our embed_batch
// would go around the host's embed). False also when the lookup fails with
// an Exception.
static bool offers_batch(PyObject* client) {
  PyObject* type = state().client_type;
  PyTypeObject* ours = type && PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type) : nullptr;
  if (ours && PyObject_TypeCheck(client, ours))
    return orlith::py::native(client, ours, {"embed"}) || !orlith::py::native(client, ours, {"embed_batch"});
  return !py::caught([&] { py::getattr(client, "embed_batch"); });
}

// The client's embed_batch(texts), one vector per text, each turned into the
// stored list in `made` (`ok` says which). False when the batch call itself
// failed with an Exception (the caller embeds one by one).
static bool embed_batch_items(PyObject* self, PyObject* client, std::vector<NewVector>& items,
                              std::vector<Item>& made, std::vector<char>& ok) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(items.size());
  nb::object texts = py::own(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    PyList_SET_ITEM(texts.ptr(), i, items[static_cast<std::size_t>(i)].text.inc_ref().ptr());
  nb::object seq;
  if (py::caught([&] {
        nb::object vecs = py::guard([&] {
          return orlith::embedding::ClientRoad(client, {"embed", "embed_batch"}).embed_batch(texts.ptr());
        });
        seq = py::own(PySequence_Fast(vecs.ptr(), "embed_batch() must return a sequence"));
        if (PySequence_Fast_GET_SIZE(seq.ptr()) != n) {
          PyErr_Format(PyExc_ValueError, "embed_batch() gave %zd vectors for %zd texts",
                       PySequence_Fast_GET_SIZE(seq.ptr()), n);
          py::raise_pending();
        }
      }))
    return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    made[k].key = items[k].entry_id;
    if (add_step(items[k], [&] { vector_to_item(self, PySequence_Fast_GET_ITEM(seq.ptr(), i), made[k]); }))
      ok[k] = 1;
  }
  return true;
}

void add_vectors_for_search(PyObject* self, Vault* v, PyObject* agent_id, std::vector<NewVector>& items) {
  if (items.empty()) return;
  if (!orlith::py::native(self, state().vault_type, {"add_vector"})) {
    // The host's own add decides how each vector is made and stored.
    for (NewVector& nv : items)
      nv.list =
          py::own(PyObject_CallMethod(self, "add_vector", "OOO", agent_id, nv.entry_id.ptr(), nv.text.ptr()));
    return;
  }
  nb::object client;
  std::string failure;
  try {
    client = py::getattr(self, "embedding_client");
  } catch (nb::python_error& e) {
    failure = py::caught_exception_text(e);
  }
  if (!client) {
    for (NewVector& nv : items) {
      nv.list = nb::borrow(Py_None);
      kDiag.err("Failed to add vector: " + failure);
    }
    return;
  }
  std::vector<Item> made(items.size());
  std::vector<char> ok(items.size(), 0);
  if (!offers_batch(client.ptr()) || !embed_batch_items(self, client.ptr(), items, made, ok)) {
    for (std::size_t k = 0; k < items.size(); ++k) {
      made[k].key = items[k].entry_id;
      if (add_step(items[k], [&] { embed_to_item(self, client.ptr(), items[k].text.ptr(), made[k]); }))
        ok[k] = 1;
    }
  }
  // The results as add_vector gives them; then every new vector in one save.
  std::vector<Item> stored;
  std::vector<std::size_t> where;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (!ok[k]) continue;
    items[k].slot = made[k].slot;
    items[k].list = made[k].slot.has_data() ? nb::object() : made[k].pyval;
    stored.push_back(std::move(made[k]));
    where.push_back(k);
  }
  if (stored.empty()) return;
  try {
    put_and_save(self, v, agent_id, stored);
  } catch (nb::python_error& e) {
    failure = py::caught_exception_text(e);
    for (std::size_t k : where) {
      items[k] = NewVector{items[k].entry_id, items[k].text, nb::borrow(Py_None), Slot{}};
      kDiag.err("Failed to add vector: " + failure);
    }
  }
}

namespace ops {

using orlith::py::Kind;

nb::object add_vector(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entry_id, PyObject* text) {
  py::kind_arg(agent_id, Kind::Str, "add_vector", "agent_id");
  py::kind_arg(entry_id, Kind::Str, "add_vector", "entry_id");
  py::kind_arg(text, Kind::Str, "add_vector", "text");
  return add_vector_impl(self, v, agent_id, entry_id, text);
}

// The text of an entry as add_vectors_batch embeds it: its
// "lossless_restatement", else its "content"; null when it has none.
static nb::object batch_text(PyObject* entry, PyObject* empty) {
  bool has = false;
  nb::object text = py::item(entry, "lossless_restatement", Py_None);
  has = py::truth(text.ptr());
  if (!has) {
    text = py::item(entry, "content", empty);
    has = py::truth(text.ptr());
  }
  return has ? text : nb::object();
}

nb::object add_vectors_batch(PyObject* self, Vault* v, PyObject* agent_id, PyObject* entries) {
  py::kind_arg(agent_id, Kind::Str, "add_vectors_batch", "agent_id");
  py::kind_arg(entries, Kind::List, "add_vectors_batch", "entries");
  if (PyList_GET_SIZE(entries) == 0) return py::own(PyLong_FromLong(0));
  WorkMap wm;
  load_any(self, v, agent_id, wm);
  nb::object client = py::getattr(self, "embedding_client");

  nb::object added_keys = py::own(PyDict_New());
  std::vector<Item> added;
  nb::object empty = nb::steal(PyUnicode_FromString(""));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); ++i) {
    nb::object entry = nb::borrow(PyList_GET_ITEM(entries, i));
    nb::object id = py::item(entry.ptr(), "id", Py_None);
    bool has;
    has = py::truth(id.ptr());
    if (!has || work_find(wm, id.ptr()) >= 0 || py::check_int(PyDict_Contains(added_keys.ptr(), id.ptr())))
      continue;
    nb::object text = batch_text(entry.ptr(), empty.ptr());
    if (!text) continue;
    Item item;
    item.key = id;
    std::string failure;
    bool embedded = false;
    try {
      embed_to_item(self, client.ptr(), text.ptr(), item);
      embedded = true;
    } catch (nb::python_error& e) {
      failure = py::caught_exception_text(e);
    }
    if (embedded) {
      py::check_int(PyDict_SetItem(added_keys.ptr(), id.ptr(), Py_None));
      added.push_back(std::move(item));
      continue;
    }
    std::string shown;
    nb::object s = py::own(PyObject_Str(id.ptr()));
    shown = py::text(s.ptr());
    kDiag.out("Failed to embed " + shown + ": " + failure);
  }
  const std::size_t count = added.size();
  if (count != 0) {
    put_and_save(self, v, agent_id, added);
    std::string shown;
    shown = py::text(agent_id);
    kDiag.err("Added " + std::to_string(count) + " vectors for " + shown);
  }
  return py::own(PyLong_FromSize_t(count));
}

}  // namespace ops

}  // namespace orlith::embedvault
