// JSON of Python objects: the writer walks dicts and lists with the C API,
// the reader builds dicts and lists straight from the event parser.
#include "orlith/kit/pyjson.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "orlith/core/io_read.hpp"
#include "orlith/core/json_sax.hpp"
#include "orlith/kit/internals.hpp"

namespace orlith::py {

namespace {

using json::Style;

// Deepest nesting the converters follow before raising RecursionError,
// whatever the interpreter's recursion limit: each level costs C stack.
constexpr int kMaxDepth = 10000;
// And they stop while this much C stack is still left, whatever the thread's
// stack size.
constexpr size_t kStackReserve = 256 * 1024;

// Bytes of C stack left below this frame on the current thread (very large
// when the bounds are unknown).
size_t stack_left() {
  thread_local const uintptr_t low = [] {
    pthread_attr_t attr;
    uintptr_t bottom = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) bottom = reinterpret_cast<uintptr_t>(addr);
      pthread_attr_destroy(&attr);
    }
    return bottom;
  }();
  char here;
  uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
  return (low != 0 && sp > low) ? sp - low : SIZE_MAX;
}

bool stack_exhausted() { return stack_left() < kStackReserve; }
const char kEncodeWhere[] = " while encoding a JSON object";

// Owning reference, local to this file.
struct Owned {
  PyObject* p;
  explicit Owned(PyObject* o = nullptr) : p(o) {}
  ~Owned() { Py_XDECREF(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  PyObject* release() {
    PyObject* r = p;
    p = nullptr;
    return r;
  }
  explicit operator bool() const { return p != nullptr; }
};

// ---------------------------------------------------------------- text output

// Out writing straight into a new str object (the text is ASCII), grown with
// PyUnicode_Resize: large blocks are remapped, never copied at the end.
class StrOut final : public json::Out {
 public:
  // Starts at the size of the previous text (files are rewritten again and
  // again at about the same size), so the text is rarely moved while it grows.
  StrOut()
      : str_(PyUnicode_New(static_cast<Py_ssize_t>(std::clamp<size_t>(last_size_, kFirst, kMaxHint)), 127)) {
    if (str_) reset(0);
  }
  ~StrOut() { Py_XDECREF(str_); }
  bool ok() const { return str_ != nullptr; }
  // The finished str (new reference), or nullptr with an error set.
  PyObject* finish() {
    if (!str_) return nullptr;
    last_size_ = size() + size() / 8;
    if (PyUnicode_Resize(&str_, static_cast<Py_ssize_t>(size())) < 0) return nullptr;
    PyObject* r = str_;
    str_ = nullptr;
    return r;
  }

 private:
  static constexpr size_t kFirst = 1 << 12;
  static constexpr size_t kMaxHint = size_t{1} << 26;
  static inline size_t last_size_ = 0;  // guarded by the GIL
  void reset(size_t used) {
    begin_ = static_cast<char*>(PyUnicode_DATA(str_));
    cur_ = begin_ + used;
    end_ = begin_ + PyUnicode_GET_LENGTH(str_);
    // Fresh memory for a large text: 2 MiB pages, a handful of faults.
    io::advise_huge_pages(begin_, static_cast<std::size_t>(end_ - begin_));
  }
  void grow(size_t n) override {
    size_t used = size();
    size_t cap = static_cast<size_t>(PyUnicode_GET_LENGTH(str_));
    size_t want = std::max(used + n, cap * 2);
    if (PyUnicode_Resize(&str_, static_cast<Py_ssize_t>(want)) < 0) throw std::bad_alloc();
    reset(used);
  }
  PyObject* str_;
};

// The quoted ensure_ascii form of a str (any kind, lone surrogates included).
bool put_str(json::Out& out, PyObject* s) {
  if (PyUnicode_READY(s) < 0) return false;
  size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
  if (PyUnicode_IS_ASCII(s)) {
    json::write_string(std::string_view(static_cast<const char*>(PyUnicode_DATA(s)), n), out);
    return true;
  }
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      json::write_units(PyUnicode_1BYTE_DATA(s), n, out);
      break;
    case PyUnicode_2BYTE_KIND:
      json::write_units(PyUnicode_2BYTE_DATA(s), n, out);
      break;
    default:
      json::write_units(PyUnicode_4BYTE_DATA(s), n, out);
      break;
  }
  return true;
}

// WTF-8 of a str (lone surrogates as their 3-byte forms).
bool str_to_wtf8(PyObject* s, std::string& out) {
  if (PyUnicode_READY(s) < 0) return false;
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (PyUnicode_IS_ASCII(s)) {
    out.assign(static_cast<const char*>(PyUnicode_DATA(s)), static_cast<size_t>(n));
    return true;
  }
  out.clear();
  out.reserve(static_cast<size_t>(n) * 2);
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0; i < n; ++i) json::detail::append_wtf8(out, PyUnicode_READ(kind, data, i));
  return true;
}

// Decimal text of an int (int.__repr__, also for subclasses).
template <class O>
bool put_int(O& out, PyObject* o) {
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow == 0) {
    if (x == -1 && PyErr_Occurred()) return false;
    json::write_int(x, out);
    return true;
  }
  Owned r(PyLong_Type.tp_repr(o));
  if (!r) return false;
  Py_ssize_t len = 0;
  const char* t = PyUnicode_AsUTF8AndSize(r.p, &len);
  if (!t) return false;
  out.append(t, static_cast<size_t>(len));
  return true;
}

// type(o).__name__ (what the pure-Python encoder names in its messages).
PyObject* class_name(PyObject* o) {
  Owned cls(PyObject_GetAttrString(o, "__class__"));
  if (!cls) return nullptr;
  return PyObject_GetAttrString(cls.p, "__name__");
}

// ---------------------------------------------------------------- the walk

// An object's header and the start of its data (a str's text follows its header).
inline void prefetch(const void* p) {
  __builtin_prefetch(p);
  __builtin_prefetch(static_cast<const char*>(p) + 64);
}
// The rest of a str's text (its header was fetched before).
inline void prefetch_text(PyObject* o) {
  if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_COMPACT(o)) return;
  const char* d = static_cast<const char*>(PyUnicode_DATA(o));
  size_t bytes = static_cast<size_t>(PyUnicode_GET_LENGTH(o)) * PyUnicode_KIND(o);
  for (size_t off = 64; off < std::min<size_t>(bytes, 2048); off += 64) __builtin_prefetch(d + off);
}
constexpr Py_ssize_t kAhead = 8;  // items fetched ahead of the writer

// Walks a Python value as json.dumps does (same order of kind tests, same
// key conversions and errors) and feeds a sink.
template <class Sink>
class Walker {
 public:
  Walker(Sink& sink, Style style, bool default_str) : sink_(sink), style_(style), default_str_(default_str) {}
  // After an exception (no memory) levels may still be open.
  ~Walker() {
    while (!markers_.empty()) leave();
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  bool value(PyObject* o) {
    // The exact built-in kinds first (one comparison each), then the rules
    // in json's own order, which only subclasses reach.
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return sink_.str(o);
    if (t == &PyFloat_Type) {
      sink_.floating(PyFloat_AS_DOUBLE(o));
      return true;
    }
    if (t == &PyDict_Type) return dict(o);
    if (t == &PyList_Type) return seq(o);
    if (t == &PyLong_Type) return sink_.integer(o);
    if (PyUnicode_Check(o)) return sink_.str(o);
    if (o == Py_None) {
      sink_.null();
      return true;
    }
    if (o == Py_True || o == Py_False) {
      sink_.boolean(o == Py_True);
      return true;
    }
    if (PyLong_Check(o)) return sink_.integer(o);
    if (PyFloat_Check(o)) {
      sink_.floating(PyFloat_AS_DOUBLE(o));
      return true;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) return seq(o);
    if (PyDict_Check(o)) return dict(o);
    return other(o);
  }

 private:
  bool other(PyObject* o) {
    if (default_str_) {
      Owned s(PyObject_Str(o));
      if (!s) return false;
      return sink_.str(s.p);
    }
    Owned name(class_name(o));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "Object of type %S is not JSON serializable", name.p);
    return false;
  }

  bool enter(PyObject* container) {
    for (PyObject* m : markers_) {
      if (m == container) {
        PyErr_SetString(PyExc_ValueError, "Circular reference detected");
        return false;
      }
    }
    // (The stack is looked at every 8 levels: 8 levels take far less than the reserve.)
    if (markers_.size() >= static_cast<size_t>(kMaxDepth) ||
        ((markers_.size() & 7) == 0 && stack_exhausted())) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while encoding a JSON object");
      return false;
    }
    if (Py_EnterRecursiveCall(kEncodeWhere)) return false;
    markers_.push_back(container);
    return true;
  }

  void leave() {
    markers_.pop_back();
    Py_LeaveRecursiveCall();
  }

  // Whether a list/tuple/dict is empty, as the encoder in use tests it: the
  // indenting encoder asks the object's truth, the compact one its storage.
  int is_empty(PyObject* o, bool exact) {
    if (exact || style_ == Style::Compact) return (PyDict_Check(o) ? PyDict_GET_SIZE(o) : Py_SIZE(o)) == 0;
    int t = PyObject_IsTrue(o);
    return t < 0 ? -1 : !t;
  }

  bool seq(PyObject* o) {
    bool is_list = PyList_Check(o);
    bool exact = is_list ? PyList_CheckExact(o) : PyTuple_CheckExact(o);
    if (!exact && style_ == Style::Indent2) return seq_iterated(o);
    // The compact encoder reads a subclass through its own iteration, into a list.
    Owned snapshot(exact ? nullptr : PySequence_List(o));
    if (!exact && !snapshot) return false;
    PyObject* src = exact ? o : snapshot.p;
    if (!exact) is_list = true;
    if (Py_SIZE(src) == 0) {
      sink_.empty_array();
      return true;
    }
    if (!enter(o)) return false;
    sink_.begin_array();
    bool ok = true;
    // The size is read again each round: a str() of an item may change the list.
    PyObject** items = PySequence_Fast_ITEMS(src);
    for (Py_ssize_t i = 0; i < std::min<Py_ssize_t>(Py_SIZE(src), kAhead); ++i) prefetch(items[i]);
    for (Py_ssize_t i = 0; ok && i < Py_SIZE(src); ++i) {
      if (is_list) items = PySequence_Fast_ITEMS(src);
      if (i + kAhead < Py_SIZE(src)) prefetch(items[i + kAhead]);
      Owned item(Py_NewRef(items[i]));
      sink_.item(i == 0);
      ok = value(item.p);
    }
    if (ok) sink_.end_array();
    leave();
    return ok;
  }

  // The indenting encoder: `if not lst`, then `for value in lst`.
  bool seq_iterated(PyObject* o) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    if (!t) {
      sink_.empty_array();
      return true;
    }
    if (!enter(o)) return false;
    sink_.begin_array();
    Owned it(PyObject_GetIter(o));
    bool ok = bool(it);
    bool first = true;
    while (ok) {
      Owned item(PyIter_Next(it.p));
      if (!item) {
        ok = !PyErr_Occurred();
        break;
      }
      sink_.item(first);
      first = false;
      ok = value(item.p);
    }
    if (ok) sink_.end_array();
    leave();
    return ok;
  }

  bool member(PyObject* k, PyObject* v, bool first) {
    if (PyUnicode_Check(k)) {
      if (!sink_.key_str(k, first)) return false;
    } else if (PyFloat_Check(k)) {
      key_buf_.clear();
      json::write_float_json(PyFloat_AS_DOUBLE(k), key_buf_);
      sink_.key_text(key_buf_, first);
    } else if (k == Py_True) {
      sink_.key_text("true", first);
    } else if (k == Py_False) {
      sink_.key_text("false", first);
    } else if (k == Py_None) {
      sink_.key_text("null", first);
    } else if (PyLong_Check(k)) {
      key_buf_.clear();
      if (!put_int(key_buf_, k)) return false;
      sink_.key_text(key_buf_, first);
    } else {
      if (style_ == Style::Compact) {
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                     Py_TYPE(k)->tp_name);
      } else {
        Owned name(class_name(k));
        if (name) PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %S", name.p);
      }
      return false;
    }
    return value(v);
  }

  bool dict(PyObject* o) {
    bool exact = PyDict_CheckExact(o);
    int empty = is_empty(o, exact);
    if (empty < 0) return false;
    if (empty) {
      sink_.empty_object();
      return true;
    }
    if (!enter(o)) return false;
    sink_.begin_object();
    bool ok = true;
    if (exact) {
      Py_ssize_t pos = 0;
      Py_ssize_t size = PyDict_GET_SIZE(o);
      PyObject *k, *v;
      // The values are scattered in memory: ask for all of them at once so
      // the cache misses overlap instead of coming one after the other.
      for (int j = 0; j < 32 && PyDict_Next(o, &pos, &k, &v); ++j) prefetch(v);
      pos = 0;
      bool first = true;
      for (;;) {
        if (PyDict_GET_SIZE(o) != size) {
          PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
          ok = false;
          break;
        }
        if (!PyDict_Next(o, &pos, &k, &v)) break;
        Owned key(Py_NewRef(k)), val(Py_NewRef(v));
        ok = member(key.p, val.p, first);
        first = false;
        if (!ok) break;
      }
    } else {
      // A subclass: its items(), as both encoders ask for them.
      Owned items(PyMapping_Items(o));
      ok = bool(items);
      for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(items.p); ++i) {
        PyObject* item = PyList_GET_ITEM(items.p, i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
          PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
          ok = false;
          break;
        }
        Owned hold(Py_NewRef(item));
        ok = member(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), i == 0);
      }
    }
    if (ok) sink_.end_object();
    leave();
    return ok;
  }

  Sink& sink_;
  Style style_;
  bool default_str_;
  std::vector<PyObject*> markers_;
  std::string key_buf_;
};

// JSON text.
class TextSink {
 public:
  TextSink(json::Out& out, Style style) : out_(out), indent_(style == Style::Indent2) {}

  void null() { out_.append("null", 4); }
  void boolean(bool b) {
    if (b)
      out_.append("true", 4);
    else
      out_.append("false", 5);
  }
  bool integer(PyObject* o) { return put_int(out_, o); }
  void floating(double d) { json::write_float_json(d, out_); }
  bool str(PyObject* s) { return put_str(out_, s); }
  void empty_array() { out_.append("[]", 2); }
  void empty_object() { out_.append("{}", 2); }
  void begin_array() {
    out_.put('[');
    ++level_;
  }
  void begin_object() {
    out_.put('{');
    ++level_;
  }
  void item(bool first) {
    if (indent_) {
      if (!first) out_.put(',');
      newline();
    } else if (!first) {
      out_.append(", ", 2);
    }
  }
  bool key_str(PyObject* k, bool first) {
    item(first);
    if (!put_str(out_, k)) return false;
    out_.append(": ", 2);
    return true;
  }
  void key_text(std::string_view t, bool first) {
    item(first);
    out_.put('"');
    out_.append(t);
    out_.append("\": ", 3);
  }
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;
  void end_array() {
    --level_;
    if (indent_) newline();
    out_.put(']');
  }
  void end_object() {
    --level_;
    if (indent_) newline();
    out_.put('}');
  }

 private:
  void newline() { json::write_newline(out_, level_); }
  json::Out& out_;
  bool indent_;
  int level_ = 0;
};

// DOM values.
class DomSink {
 public:
  json::Value root;

  void null() { add(json::Value()); }
  void boolean(bool b) { add(json::Value::boolean(b)); }
  bool integer(PyObject* o) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (x == -1 && PyErr_Occurred()) return false;
      add(json::Value::integer(x));
      return true;
    }
    std::string digits;
    if (!put_int(digits, o)) return false;
    add(json::Value::big_integer(std::move(digits)));
    return true;
  }
  void floating(double d) { add(json::Value::floating(d)); }
  bool str(PyObject* s) {
    std::string t;
    if (!str_to_wtf8(s, t)) return false;
    add(json::Value::string(std::move(t)));
    return true;
  }
  void empty_array() { add(json::Value::make_array()); }
  void empty_object() { add(json::Value::make_object()); }
  void begin_array() {
    open_.push_back(json::Value::make_array());
    keys_.emplace_back();
  }
  void begin_object() {
    open_.push_back(json::Value::make_object());
    keys_.emplace_back();
  }
  void item(bool) {}
  bool key_str(PyObject* k, bool) { return str_to_wtf8(k, keys_.back()); }
  void key_text(std::string_view t, bool) { keys_.back().assign(t); }
  void end_array() { close(); }
  void end_object() { close(); }

 private:
  void close() {
    json::Value v = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    add(std::move(v));
  }
  void add(json::Value v) {
    if (open_.empty()) {
      root = std::move(v);
    } else if (open_.back().is_array()) {
      open_.back().array_items().push_back(std::move(v));
    } else {
      // Keys are kept as written, duplicates included ({1: .., "1": ..}
      // gives two "1" members, as the text does).
      open_.back().object_items().emplace_back(std::move(keys_.back()), std::move(v));
    }
  }
  std::vector<json::Value> open_;
  std::vector<std::string> keys_;
};

// ---------------------------------------------------------------- the reader

PyObject* new_ascii(std::string_view s) {
  PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (o) std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
  return o;
}

template <class T>
void decode_wtf8_into(const unsigned char* p, const unsigned char* end, T* o) {
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      *o++ = c;
      p += 1;
    } else if (c < 0xE0) {
      *o++ = static_cast<T>(((c & 0x1Fu) << 6) | (p[1] & 0x3Fu));
      p += 2;
    } else if (c < 0xF0) {
      *o++ = static_cast<T>(((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
      p += 3;
    } else {
      *o++ = static_cast<T>(((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                            (p[3] & 0x3Fu));
      p += 4;
    }
  }
}

// str from well-formed WTF-8 (what the reader produces): the lead bytes tell
// the length and the widest character, so the str is made at its final
// width and filled in one pass.
PyObject* str_from_wtf8(std::string_view s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  size_t conts = 0;
  unsigned char top = 0;
  for (const unsigned char* q = p; q < end; ++q) {
    unsigned char c = *q;
    conts += (c & 0xC0) == 0x80;
    if (c > top) top = c;
  }
  Py_ssize_t len = static_cast<Py_ssize_t>(s.size() - conts);
  Py_UCS4 maxchar = top < 0x80 ? 0x7F : top < 0xC4 ? 0xFF : top < 0xF0 ? 0xFFFF : 0x10FFFF;
  PyObject* o = PyUnicode_New(len, maxchar);
  if (!o) return nullptr;
  switch (PyUnicode_KIND(o)) {
    case PyUnicode_1BYTE_KIND:
      decode_wtf8_into(p, end, PyUnicode_1BYTE_DATA(o));
      break;
    case PyUnicode_2BYTE_KIND:
      decode_wtf8_into(p, end, PyUnicode_2BYTE_DATA(o));
      break;
    default:
      decode_wtf8_into(p, end, PyUnicode_4BYTE_DATA(o));
      break;
  }
  return o;
}

PyObject* new_str(std::string_view s, json::StrKind kind) {
  if (kind == json::StrKind::Ascii) return new_ascii(s);
  return str_from_wtf8(s);
}

// Shares one str object among equal ASCII keys (record lists repeat the same
// keys in every record); holds a reference to each.
class KeyMemo {
 public:
  KeyMemo() : slots_(256) {}
  ~KeyMemo() {
    for (Slot& s : slots_) Py_XDECREF(s.key);
  }
  KeyMemo(const KeyMemo&) = delete;
  KeyMemo& operator=(const KeyMemo&) = delete;

  // New reference to the str for `s` (ASCII).
  PyObject* get(std::string_view s) {
    if (s.size() > kMaxKeyLen) return new_ascii(s);
    uint64_t h = hash(s);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.key) {
        PyObject* k = new_ascii(s);
        if (!k) return nullptr;
        if (used_ >= kMaxEntries) return k;
        slot.key = k;
        slot.hash = h;
        Py_INCREF(k);
        if (++used_ * 2 > slots_.size()) grow();
        return k;
      }
      if (slot.hash == h && static_cast<size_t>(PyUnicode_GET_LENGTH(slot.key)) == s.size() &&
          std::memcmp(PyUnicode_DATA(slot.key), s.data(), s.size()) == 0) {
        Py_INCREF(slot.key);
        return slot.key;
      }
    }
  }

 private:
  static constexpr size_t kMaxKeyLen = 64;
  static constexpr size_t kMaxEntries = 4096;
  struct Slot {
    uint64_t hash = 0;
    PyObject* key = nullptr;
  };
  static uint64_t hash(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h ^ (h >> 29);
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (Slot& s : old) {
      if (!s.key) continue;
      size_t i = s.hash & mask;
      while (slots_[i].key) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// Builds Python objects; containers are made when they close, at their final size.
class PyBuilder {
 public:
  ~PyBuilder() {
    Py_XDECREF(last_);
    for (PyObject* o : stack_) Py_XDECREF(o);
    for (; entered_ > 0; --entered_) Py_LeaveRecursiveCall();
  }

  bool null_value() { return push_new(Py_NewRef(Py_None)); }
  bool bool_value(bool b) { return push_new(Py_NewRef(b ? Py_True : Py_False)); }
  bool int_value(int64_t i) { return push_new(PyLong_FromLongLong(i)); }
  bool big_int_value(std::string_view d) {
    std::string z(d);
    return push_new(PyLong_FromString(z.c_str(), nullptr, 10));
  }
  bool float_value(double d) { return push_new(PyFloat_FromDouble(d)); }
  bool string_value(std::string_view s, json::StrKind kind) {
    if (kind != json::StrKind::Ascii) return push_new(new_str(s, kind));
    // Records repeat their short values (kinds, names, stamps) and often give
    // one text twice in a row (a content and its restatement): equal strs are
    // shared, as str values are immutable.
    if (last_ && static_cast<size_t>(PyUnicode_GET_LENGTH(last_)) == s.size() &&
        std::memcmp(PyUnicode_DATA(last_), s.data(), s.size()) == 0)
      return push_new(Py_NewRef(last_));
    PyObject* o = s.size() <= kShortValue ? values_.get(s) : new_ascii(s);
    if (!o) return false;
    Py_XSETREF(last_, Py_NewRef(o));
    return push_new(o);
  }
  bool key(std::string_view s, json::StrKind kind) {
    return push_new(kind == json::StrKind::Ascii ? memo_.get(s) : new_str(s, kind));
  }
  bool start_array() { return open(" while decoding a JSON array from a unicode string"); }
  bool start_object() { return open(" while decoding a JSON object from a unicode string"); }
  bool end_array() {
    size_t first = close();
    size_t n = stack_.size() - first;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return false;
    for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), stack_[first + i]);
    stack_.resize(first);
    stack_.push_back(list);
    return true;
  }
  bool end_object() {
    size_t first = close();
    size_t n = (stack_.size() - first) / 2;
    PyObject* d = new_presized_dict(static_cast<Py_ssize_t>(n));
    if (!d) return false;
    // A repeated key keeps its first place and takes the last value.
    for (size_t i = first; i < stack_.size(); i += 2) {
      if (PyDict_SetItem(d, stack_[i], stack_[i + 1]) < 0) {
        Py_DECREF(d);
        return false;
      }
    }
    for (size_t i = first; i < stack_.size(); ++i) Py_DECREF(stack_[i]);
    stack_.resize(first);
    stack_.push_back(d);
    return true;
  }

  PyObject* take() {
    PyObject* r = stack_.back();
    stack_.pop_back();
    return r;
  }

 private:
  bool push_new(PyObject* o) {
    if (!o) return false;
    stack_.push_back(o);
    return true;
  }
  bool open(const char* where) {
    if (Py_EnterRecursiveCall(where)) return false;
    ++entered_;
    firsts_.push_back(stack_.size());
    return true;
  }
  size_t close() {
    Py_LeaveRecursiveCall();
    --entered_;
    size_t first = firsts_.back();
    firsts_.pop_back();
    return first;
  }

  std::vector<PyObject*> stack_;
  std::vector<size_t> firsts_;
  KeyMemo memo_;
  KeyMemo values_;            // short ASCII string values
  PyObject* last_ = nullptr;  // the last ASCII string value (a reference)
  static constexpr size_t kShortValue = 32;
  int entered_ = 0;
};

// Keeps the cyclic collector off for a scope (if it was on).
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

PyObject* value_to_python(const json::Value& v, int depth) {
  switch (v.kind()) {
    case json::Kind::Null:
      return Py_NewRef(Py_None);
    case json::Kind::Bool:
      return Py_NewRef(v.as_bool() ? Py_True : Py_False);
    case json::Kind::Int:
      return PyLong_FromLongLong(v.as_int());
    case json::Kind::BigInt:
      return PyLong_FromString(v.as_string().c_str(), nullptr, 10);
    case json::Kind::Float:
      return PyFloat_FromDouble(v.as_double());
    case json::Kind::String: {
      const std::string& s = v.as_string();
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    }
    default:
      break;
  }
  if (depth >= kMaxDepth || stack_exhausted()) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while converting JSON values");
    return nullptr;
  }
  if (v.is_array()) {
    const json::Array& a = v.array_items();
    Owned list(PyList_New(static_cast<Py_ssize_t>(a.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < a.size(); ++i) {
      PyObject* item = value_to_python(a[i], depth + 1);
      if (!item) return nullptr;
      PyList_SET_ITEM(list.p, static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  }
  const json::Object& o = v.object_items();
  Owned d(new_presized_dict(static_cast<Py_ssize_t>(o.size())));
  if (!d) return nullptr;
  for (const json::Member& m : o) {
    Owned k(PyUnicode_DecodeUTF8(m.first.data(), static_cast<Py_ssize_t>(m.first.size()), "surrogatepass"));
    if (!k) return nullptr;
    Owned val(value_to_python(m.second, depth + 1));
    if (!val || PyDict_SetItem(d.p, k.p, val.p) < 0) return nullptr;
  }
  return d.release();
}

}  // namespace

// ---------------------------------------------------------------- public

size_t int_max_str_digits() {
  PyObject* f = PySys_GetObject("get_int_max_str_digits");  // borrowed
  if (!f) return 0;
  Owned r(PyObject_CallNoArgs(f));
  if (!r) {
    PyErr_Clear();
    return 0;
  }
  long long v = PyLong_AsLongLong(r.p);
  if (v < 0) {
    PyErr_Clear();
    return 0;
  }
  return static_cast<size_t>(v);
}

size_t remaining_recursion() {
  int limit = Py_GetRecursionLimit();
#if PY_VERSION_HEX < 0x030B0000
  int used = PyThreadState_Get()->recursion_depth;
#else
  int used = 0;
#endif
  return limit > used ? static_cast<size_t>(limit - used) : 0;
}

namespace capi {

bool dumps(PyObject* obj, Style style, bool default_str, std::string& out) {
  try {
    json::StringOut o(out);
    TextSink sink(o, style);
    Walker<TextSink> w(sink, style, default_str);
    return w.value(obj);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

PyObject* dumps_str(PyObject* obj, Style style, bool default_str) {
  try {
    StrOut o;
    if (!o.ok()) return nullptr;
    TextSink sink(o, style);
    Walker<TextSink> w(sink, style, default_str);
    if (!w.value(obj)) return nullptr;
    return o.finish();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

bool to_value(PyObject* obj, bool default_str, json::Value& out) {
  try {
    DomSink sink;
    // Record lists (default=str) are written by the indenting encoder, vector
    // files (no default) by the compact one; their rules differ only in corner
    // cases (subclass iteration, the wording of the bad-key message).
    Walker<DomSink> w(sink, default_str ? Style::Indent2 : Style::Compact, default_str);
    if (!w.value(obj)) return false;
    out = std::move(sink.root);
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

PyObject* to_python(const json::Value& v) { return value_to_python(v, 0); }

PyObject* raise_parse_error(const json::ParseError& err, std::string_view bytes) {
  switch (err.type) {
    case json::ParseError::Type::Utf8: {
      // The decoder itself raises the exact UnicodeDecodeError.
      PyObject* r = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
      if (r) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_ValueError, err.message.c_str());
      }
      return nullptr;
    }
    case json::ParseError::Type::Json: {
      Owned mod(PyImport_ImportModule("json"));
      if (!mod) return nullptr;
      Owned cls(PyObject_GetAttrString(mod.p, "JSONDecodeError"));
      if (!cls) return nullptr;
      Owned doc(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
      if (!doc) return nullptr;
      Owned exc(
          PyObject_CallFunction(cls.p, "sOn", err.msg.c_str(), doc.p, static_cast<Py_ssize_t>(err.pos)));
      if (!exc) return nullptr;
      PyErr_SetObject(cls.p, exc.p);
      return nullptr;
    }
    case json::ParseError::Type::Depth:
      PyErr_SetString(PyExc_RecursionError, err.message.c_str());
      return nullptr;
    default:
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "JSON reading stopped");
      return nullptr;
  }
}

PyObject* loads_bytes(std::string_view bytes) {
  json::ParseError err;
  // Every container made here stays reachable until the end: collections
  // while building would only walk them again and again.
  PyObject* result = nullptr;
  try {
    GcPause pause;
    PyBuilder b;
    if (json::parse_sax(bytes, b, err)) result = b.take();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (result) return result;
  // Aborted: the builder raised (recursion limit, integer too long, memory).
  if (err.type == json::ParseError::Type::Aborted) return nullptr;
  return raise_parse_error(err, bytes);
}

static bool parse_bytes_into(std::string_view bytes, json::Value& out);

bool parse_bytes(std::string_view bytes, json::Value& out) {
  try {
    return parse_bytes_into(bytes, out);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

static bool parse_bytes_into(std::string_view bytes, json::Value& out) {
  size_t limit = int_max_str_digits();
  size_t max_depth = remaining_recursion();
  for (;;) {
    json::DomBuilder b;
    b.max_int_digits = limit;
    json::ParseError err;
    bool ok;
    if (bytes.size() >= (1u << 16)) {
      bool oom = false;
      Py_BEGIN_ALLOW_THREADS try {
        ok = json::parse_sax(bytes, b, err, max_depth);
      } catch (const std::bad_alloc&) {
        ok = false;
        oom = true;
      }
      Py_END_ALLOW_THREADS if (oom) throw std::bad_alloc();
    } else {
      ok = json::parse_sax(bytes, b, err, max_depth);
    }
    if (ok) {
      out = b.take();
      return true;
    }
    if (err.type != json::ParseError::Type::Aborted) {
      raise_parse_error(err, bytes);
      return false;
    }
    // An integer longer than the interpreter's limit for int(str): int()
    // raises its own error.
    Owned r(PyLong_FromString(b.long_int_digits.c_str(), nullptr, 10));
    if (!r) return false;
    limit = 0;  // the limit was lifted meanwhile: read again without it
  }
}

}  // namespace capi

}  // namespace orlith::py
