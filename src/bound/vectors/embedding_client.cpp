#include <string>
#include <vector>

#include "orlith/bound/vectors/embedding.hpp"
#include "orlith/bound/vectors/embedding_model.hpp"
#include "orlith/bound/vectors/embedding_road.hpp"
#include "orlith/engine/vectors/local_embedder.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/ref.hpp"

namespace nb = nanobind;

namespace orlith::embedding {

namespace {

constexpr py::Diag kDiag{"Embedding", "norvane_mcp.orlith.embedding"};

// Set once by the embedding module when it loads.
struct Attached {
  PyObject* module = nullptr;
  PyTypeObject* vector_type = nullptr;
  std::string vocab_path;  // the word pieces beside the module, once known
};
Attached& attached() {
  static Attached a;
  return a;
}

// Texts longer than this are embedded with the interpreter lock released.
constexpr size_t kReleaseGilBytes = 4096;

// The process's sentence model (loaded on first use), or null when it cannot
// be used: `why` then says why, and the one call that found out writes the
// diagnostic line.
// `threads`: the asking client's count (the session a load makes).
SentenceModel* sentence_model(unsigned threads, std::string& why) {
  std::string& vocab = attached().vocab_path;
  if (vocab.empty()) {
    // The word pieces travel beside the embedding module (its __file__ is
    // set once it has loaded).
    nb::object file = py::own(PyObject_GetAttrString(attached().module, "__file__"));
    std::string path = py::text(file.ptr());
    path.erase(path.find_last_of('/') + 1);
    vocab = path + "minilm_vocab/vocab.txt.gz";
  }
  bool first = false;
  SentenceModel* model = SentenceModel::shared(vocab, threads, why, first);
  if (!model && first)
    kDiag.err(std::string(kModelName) + " unavailable: " + why + "; using the hashing embedder");
  return model;
}

// The vectors of `n` texts (str objects), by the client's embedder.
void embed_texts(EmbeddingClient& self, PyObject* const* texts, size_t n,
                 std::vector<std::vector<double>>& out) {
  if (self.use_model) {
    // The process's model (a forked child loads its own here).
    if (auto* model = sentence_model(self.threads, self.fallback)) {
      model->embed(texts, n, out, self.threads);
      return;
    }
    self.use_model = false;
  }
  std::vector<std::string> wtf8(n);
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    wtf8[i] = py::text(texts[i]);
    bytes += wtf8[i].size();
  }
  out.assign(n, {});
  auto run = [&] {
    for (size_t i = 0; i < n; ++i) vectors::embed_text(wtf8[i], out[i]);
  };
  if (bytes > kReleaseGilBytes) {
    py::GilRelease nogil;
    run();
  } else {
    run();
  }
}

// A text the cache may hold: one whose characters take at most
// kCacheTextBytes (as the str stores them, one to four bytes each).
bool cacheable(PyObject* text) {
  py::check_int(PyUnicode_READY(text));
  return PyUnicode_GET_LENGTH(text) <= kCacheTextBytes / PyUnicode_KIND(text);
}

// A cached vector, made the newest entry (borrowed from the cache; null when
// absent; a failed look-up throws).
PyObject* cache_hit(PyObject* cache, PyObject* key) {
  PyObject* hit = py::found(PyDict_GetItemWithError(cache, key));
  if (hit == nullptr) return nullptr;
  nb::object keep = nb::borrow(hit);
  nb::object k = nb::borrow(key);
  py::check_int(PyDict_DelItem(cache, key));
  py::check_int(PyDict_SetItem(cache, key, hit));
  return py::found(PyDict_GetItemWithError(cache, key));
}

// Caches a vector as the newest entry and drops the oldest beyond the bound.
void cache_put(PyObject* cache, PyObject* key, PyObject* value) {
  py::check_int(PyDict_SetItem(cache, key, value));
  while (PyDict_GET_SIZE(cache) > kCacheEntries) {
    Py_ssize_t pos = 0;
    PyObject *oldest, *v;
    if (!PyDict_Next(cache, &pos, &oldest, &v)) break;
    nb::object k = nb::borrow(oldest);
    py::check_int(PyDict_DelItem(cache, k.ptr()));
  }
}

std::vector<double> values_of(PyObject* v) {
  const Vector* vec = as_vector(v);
  if (!vec) py::raise_type("embed() gave no Vector");  // our own objects only: never seen
  return vec->values;
}

}  // namespace

void attach_module(PyObject* module, PyTypeObject* vector_type) noexcept {
  attached().module = module;
  attached().vector_type = vector_type;
}

PyTypeObject* vector_type() noexcept { return attached().vector_type; }

const Vector* as_vector(PyObject* o) noexcept {
  PyTypeObject* t = attached().vector_type;
  if (t == nullptr || !PyObject_TypeCheck(o, t) || !nb::inst_ready(nb::handle(o))) return nullptr;
  return nb::inst_ptr<Vector>(nb::handle(o));
}

nb::object make_vector(std::vector<double> values) {
  return nb::cast(Vector(std::move(values)), nb::rv_policy::move);
}

EmbeddingClient::EmbeddingClient(nb::object path, bool hashing, unsigned threads_wanted)
    : cache_path(std::move(path)), threads(threads_wanted ? threads_wanted : default_threads()) {
  if (hashing) return;
  SentenceModel* model = sentence_model(threads, fallback);
  if (!model) return;
  // The session for this thread count is made now, so that a client whose
  // model cannot run falls back from the start.
  if (model->prepare(threads, fallback)) {
    use_model = true;
    return;
  }
  kDiag.err(std::string(kModelName) + " unavailable: " + fallback + "; using the hashing embedder");
}

const char* EmbeddingClient::model_name() const noexcept { return use_model ? kModelName : "hashing"; }

nb::object ClientRoad::embed(PyObject* text) const {
  if (native_ != nullptr) return native_->embed(text);
  return py::own(PyObject_CallMethod(client_, "embed", "O", text));
}

nb::object ClientRoad::embed_batch(PyObject* texts) const {
  if (native_ != nullptr) return native_->embed_batch(texts);
  return py::own(PyObject_CallMethod(client_, "embed_batch", "O", texts));
}

nb::object ClientRoad::dimension() const {
  if (native_ != nullptr) return py::own(PyLong_FromSize_t(vectors::kDimension));
  return py::getattr(client_, "dimension");
}

nb::object ClientRoad::cache() const {
  if (native_ != nullptr) return nb::borrow(native_->cache.ptr());
  return py::getattr(client_, "_cache");
}

std::string embedder_of(PyObject* client) {
  if (auto* c = ClientRoad(client, {"embed", "embed_batch", "model"}).native()) return c->model_name();
  nb::handle ours = nb::type<EmbeddingClient>();
  if (ours.is_valid() && PyObject_TypeCheck(client, reinterpret_cast<PyTypeObject*>(ours.ptr()))) return {};
  // A host's client: its own word for its model, read without letting an
  // error of its attribute escape.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  std::string name;
  nb::object model = nb::steal(PyObject_GetAttrString(client, "model"));
  if (model && PyUnicode_Check(model.ptr()) && PyUnicode_GET_LENGTH(model.ptr()) > 0) {
    try {
      name = py::text(model.ptr());
    } catch (nanobind::python_error&) {
      name.clear();
    }
  }
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  // What the record cannot hold as one short line names nothing.
  if (name.size() > 256 || name.find('\n') != std::string::npos) name.clear();
  return name;
}

nb::object EmbeddingClient::embed(PyObject* text) {
  if (!PyUnicode_Check(text)) py::str_arg(text, "embed", "text");
  const bool keep = cacheable(text);
  if (keep)
    if (PyObject* hit = cache_hit(cache.ptr(), text)) return nb::borrow(hit);
  std::vector<std::vector<double>> out;
  embed_texts(*this, &text, 1, out);
  nb::object v = make_vector(std::move(out[0]));
  if (keep) cache_put(cache.ptr(), text, v.ptr());
  return v;
}

nb::list EmbeddingClient::embed_batch(PyObject* texts) {
  if (PyUnicode_Check(texts) || PyBytes_Check(texts) || texts == Py_None)
    py::raise_type("embed_batch() argument 'texts' must be a list of str, not " + py::type_name(texts));
  // A snapshot of the texts: the caller's list may change while the
  // embedding runs without the interpreter lock.
  nb::object seq = nb::steal(PySequence_Tuple(texts));
  if (!seq) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      py::raise_type("embed_batch() argument 'texts' must be a list of str, not " + py::type_name(texts));
    }
    py::raise_pending();
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
  PyObject** items = &PyTuple_GET_ITEM(seq.ptr(), 0);

  // Every argument is checked before anything is embedded or cached.
  std::vector<nb::object> got(static_cast<size_t>(n));  // the cached vectors found
  std::vector<PyObject*> pending_text;
  std::vector<Py_ssize_t> pending_pos;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyUnicode_Check(items[i]))
      py::raise_type("embed_batch() texts must be str, not " + py::type_name(items[i]));
    if (cacheable(items[i]))
      if (PyObject* hit = cache_hit(cache.ptr(), items[i])) {
        got[static_cast<size_t>(i)] = nb::borrow(hit);
        continue;
      }
    pending_text.push_back(items[i]);
    pending_pos.push_back(i);
  }

  // The snapshot `seq` keeps the pending texts alive.
  std::vector<std::vector<double>> computed;
  embed_texts(*this, pending_text.data(), pending_text.size(), computed);
  // A text that appears twice in one batch gets the vector of its first
  // place (and is cached there).
  nb::dict made;
  for (size_t k = 0; k < computed.size(); ++k) {
    PyObject* key = items[pending_pos[k]];
    if (PyObject* first = py::found(PyDict_GetItemWithError(made.ptr(), key))) {
      got[static_cast<size_t>(pending_pos[k])] = nb::borrow(first);
      continue;
    }
    nb::object v = make_vector(std::move(computed[k]));
    py::check_int(PyDict_SetItem(made.ptr(), key, v.ptr()));
    if (cacheable(key)) cache_put(cache.ptr(), key, v.ptr());
    got[static_cast<size_t>(pending_pos[k])] = std::move(v);
  }

  nb::list result;
  for (nb::object& v : got) result.append(v);
  return result;
}

std::vector<double> EmbeddingClient::embed_values(std::string_view utf8) {
  nb::object text = py::str(utf8);
  return values_of(embed(text.ptr()).ptr());
}

std::vector<std::vector<double>> EmbeddingClient::embed_values(const std::vector<std::string>& utf8) {
  nb::object list = py::own(PyList_New(static_cast<Py_ssize_t>(utf8.size())));
  for (size_t i = 0; i < utf8.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), py::str(utf8[i]).release().ptr());
  nb::list vectors = embed_batch(list.ptr());
  std::vector<std::vector<double>> out;
  out.reserve(utf8.size());
  for (nb::handle v : vectors) out.push_back(values_of(v.ptr()));
  return out;
}

}  // namespace orlith::embedding
