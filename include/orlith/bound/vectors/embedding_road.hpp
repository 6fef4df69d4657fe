// The road to an embedding client: the package's own RemoteEmbeddingClient,
// or a host's object in its place. The road is made with the methods its
// caller will call and decides once: when the object is the package's own
// client and none of them is replaced on it (py::engine), the client's C++
// runs directly; otherwise each is called through Python with the same
// arguments, so both roads give the same vectors. Results are new
// references; a Python error is thrown as nb::python_error.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "orlith/api.hpp"
#include "orlith/bound/vectors/embedding.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/ref.hpp"

namespace ORLITH_API orlith {
namespace embedding {

class ClientRoad {
 public:
  ClientRoad(PyObject* client, std::initializer_list<const char*> methods)
      : client_(client), native_(py::engine<EmbeddingClient>(client, methods)) {}
  PyObject* object() const { return client_; }
  // The client's C++ object when the named methods run directly, else null.
  EmbeddingClient* native() const { return native_; }

  // client.embed(text); a tuple `text` is spread as the call's arguments, as
  // the vector index always called it.
  nb::object embed(PyObject* text) const;
  // client.embed_batch(texts)
  nb::object embed_batch(PyObject* texts) const;
  // client.dimension
  nb::object dimension() const;
  // client._cache
  nb::object cache() const;

 private:
  PyObject* client_;  // borrowed: the caller holds it
  EmbeddingClient* native_;
};

}  // namespace embedding
}  // namespace orlith
