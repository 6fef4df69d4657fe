// JSON values, reading and writing, byte-compatible with the host
// interpreter's json module:
//   parse(bytes)            == json.loads(bytes.decode("utf-8"))
//   write(v, Style::Indent2) == json.dumps(v, indent=2, ensure_ascii=True)
//   write(v, Style::Compact) == json.dumps(v)
// Strings are WTF-8: UTF-8 that may also carry lone surrogates (U+D800..DFFF)
// in their 3-byte forms, so every Python str round-trips.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace json {

enum class Kind : uint8_t { Null, Bool, Int, BigInt, Float, String, Array, Object };

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value() noexcept : kind_(Kind::Null) { u_.i = 0; }
  ~Value() { destroy(); }
  Value(const Value& o) : kind_(Kind::Null) {
    u_.i = 0;
    copy_from(o);
  }
  Value(Value&& o) noexcept : kind_(Kind::Null) {
    u_.i = 0;
    move_from(std::move(o));
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value tmp(o);
      destroy();
      move_from(std::move(tmp));
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    // Through a temporary: `o` may live inside this value.
    if (this != &o) {
      Value tmp(std::move(o));
      destroy();
      move_from(std::move(tmp));
    }
    return *this;
  }

  static Value null() { return Value(); }
  static Value boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.u_.b = b;
    return v;
  }
  static Value integer(int64_t i) {
    Value v;
    v.kind_ = Kind::Int;
    v.u_.i = i;
    return v;
  }
  // `digits`: an optional '-' then decimal digits, no leading zeros (as Python's str(int)).
  static Value big_integer(std::string digits);
  static Value floating(double d) {
    Value v;
    v.kind_ = Kind::Float;
    v.u_.d = d;
    return v;
  }
  static Value string(std::string s);
  // (array()/object() are the accessors, so these two factories are named
  // make_array/make_object.)
  static Value make_array();
  static Value make_array(Array items);
  static Value make_object();
  static Value make_object(Object members);

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_int() const noexcept { return kind_ == Kind::Int; }
  bool is_big_int() const noexcept { return kind_ == Kind::BigInt; }
  // Int or BigInt.
  bool is_integer() const noexcept { return kind_ == Kind::Int || kind_ == Kind::BigInt; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  // Int, BigInt or Float (bool excluded).
  bool is_number() const noexcept { return is_integer() || kind_ == Kind::Float; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // Accessors; calling one on the wrong kind is a programming error
  // (checked with assert in debug builds).
  bool as_bool() const noexcept { return u_.b; }
  int64_t as_int() const noexcept { return u_.i; }
  // Float as is; Int converted; BigInt converted as float(int) would
  // (correctly rounded, +-inf when out of range); Bool as 0/1.
  double as_double() const noexcept;
  // String text (WTF-8), or BigInt digits.
  const std::string& as_string() const noexcept { return u_.s; }
  std::string& as_string() noexcept { return u_.s; }
  const Array& array_items() const noexcept { return u_.a; }
  Array& array_items() noexcept { return u_.a; }
  const Object& object_items() const noexcept { return u_.o; }
  Object& object_items() noexcept { return u_.o; }
  // Same as array_items()/object_items() (the agreed short names).
  const Array& array() const& noexcept { return u_.a; }
  Array& array() & noexcept { return u_.a; }
  const Object& object() const& noexcept { return u_.o; }
  Object& object() & noexcept { return u_.o; }

  // Object member lookup (linear; the last member with that key, which is
  // the only one in any parsed or set()-built object). nullptr if absent or
  // if this is not an object.
  Value* find(std::string_view key) noexcept;
  const Value* find(std::string_view key) const noexcept;
  // Object: replace the value of an existing key in place, else append.
  void set(std::string key, Value v);
  // Object: remove a key; returns whether it was there.
  bool erase(std::string_view key);
  // Array: append.
  void push_back(Value v);
  // Array items / object members; 0 for scalars.
  size_t size() const noexcept;

  // Structural equality as Python's == on the loaded values, except that
  // NaN equals NaN here and Int 1 == Float 1.0 == Bool true as in Python.
  bool operator==(const Value& o) const noexcept;
  bool operator!=(const Value& o) const noexcept { return !(*this == o); }

 private:
  void destroy() noexcept;
  void copy_from(const Value& o);
  void move_from(Value&& o) noexcept;

  Kind kind_;
  union U {
    U() noexcept : i(0) {}
    ~U() {}
    bool b;
    int64_t i;
    double d;
    std::string s;  // String, BigInt
    Array a;
    Object o;
  } u_;
};

struct ParseError : std::exception {
  // Json: a json.JSONDecodeError; Utf8: a UnicodeDecodeError; Depth: nesting
  // too deep (RecursionError); Aborted: a handler of parse_sax stopped it.
  enum class Type : uint8_t { None, Json, Utf8, Depth, Aborted };
  Type type = Type::None;
  // Json: the full Python message, e.g. "Expecting value: line 1 column 1 (char 0)".
  // Utf8: "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte".
  // Depth: "maximum recursion depth exceeded while decoding a JSON array from a unicode string"
  //        (or "... JSON object ...").
  std::string message;
  // Json: the bare message ("Expecting value"), position in code points of the
  // decoded text, 1-based line and column (as json.JSONDecodeError).
  std::string msg;
  size_t pos = 0;
  size_t lineno = 0;
  size_t colno = 0;
  // Utf8: byte range of the bad sequence and the reason ("invalid start byte",
  // "invalid continuation byte", "unexpected end of data").
  size_t start = 0;
  size_t end = 0;
  std::string reason;

  bool is_utf8_error() const noexcept { return type == Type::Utf8; }
  bool is_depth_error() const noexcept { return type == Type::Depth; }
  const char* what() const noexcept override { return message.c_str(); }
};

// Nesting limit of the parser (arrays plus objects). json.loads recurses on the
// C stack and raises RecursionError near the interpreter's recursion limit
// (1000 by default); this parser uses no recursion but keeps the same kind of
// limit, so that the values it builds stay safe to copy, write and destroy
// (which recurse) on small thread stacks.
inline constexpr size_t kMaxDepth = 2000;

// json.loads(bytes.decode("utf-8")) into a DOM.
bool parse(std::string_view bytes, Value& out, ParseError& err);

enum class Style : uint8_t {
  Indent2,  // json.dumps(v, indent=2, ensure_ascii=True)
  Compact,  // json.dumps(v)
};

// Fast appending through a raw pointer; the storage grows in large steps.
// The text gets its final length in finish() (StringOut also does it when
// destroyed). Do not touch the storage meanwhile.
class Out {
 public:
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Room for n more bytes at the returned pointer; then advance(used).
  char* reserve(size_t n) {
    if (n > static_cast<size_t>(end_ - cur_)) grow(n);
    return cur_;
  }
  void advance(size_t n) noexcept { cur_ += n; }
  void put(char c) {
    reserve(1);
    *cur_++ = c;
  }
  void append(const char* p, size_t n) {
    std::memcpy(reserve(n), p, n);
    cur_ += n;
  }
  void append(std::string_view v) { append(v.data(), v.size()); }
  // Bytes written so far (for StringOut: the whole string).
  size_t size() const noexcept { return static_cast<size_t>(cur_ - begin_); }

 protected:
  Out() = default;
  ~Out() = default;
  // Must make room for n more bytes after size() and reset the pointers.
  virtual void grow(size_t n) = 0;
  char* begin_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

// Out appending to a std::string.
class StringOut final : public Out {
 public:
  // `slack`: extra room taken on each growth (large for bulk writers).
  explicit StringOut(std::string& s, size_t slack = 1 << 16) : s_(s), slack_(slack) {
    begin_ = s_.data();
    cur_ = end_ = begin_ + s_.size();
  }
  ~StringOut() { finish(); }
  void finish() {
    size_t used = size();
    s_.resize(used);
    begin_ = s_.data();
    cur_ = end_ = begin_ + used;
  }

 private:
  void grow(size_t n) override;
  std::string& s_;
  size_t slack_;
};

// Appends the JSON text of `v` to `out`. Never fails (DOM values are always
// serialisable; NaN and infinities are written as NaN/Infinity/-Infinity).
void write(const Value& v, Style style, std::string& out);
void write(const Value& v, Style style, Out& out);
std::string write(const Value& v, Style style);

// Appends float.__repr__(d) ("1e-05", "1e+16", "1000000000000000.0", "-0.0",
// "nan", "inf", "-inf").
void write_float_repr(double d, std::string& out);
void write_float_repr(double d, Out& out);
// Appends the JSON form of a float: repr, except NaN/Infinity/-Infinity.
void write_float_json(double d, std::string& out);
void write_float_json(double d, Out& out);
// Appends the quoted JSON string of WTF-8 text with ensure_ascii escaping
// (a byte that is not part of a WTF-8 sequence is written as \ufffd).
void write_string(std::string_view wtf8, std::string& out);
void write_string(std::string_view wtf8, Out& out);
namespace detail {
// "00".."ff": the two hex digits of each byte value.
struct HexPairs {
  char p[256][2];
  constexpr HexPairs() : p() {
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
      p[i][0] = hex[i >> 4];
      p[i][1] = hex[i & 15];
    }
  }
};
inline constexpr HexPairs kHexPairs{};

inline char* put_u_escape(uint32_t v, char* o) {
  o[0] = '\\';
  o[1] = 'u';
  std::memcpy(o + 2, kHexPairs.p[(v >> 8) & 0xFF], 2);
  std::memcpy(o + 4, kHexPairs.p[v & 0xFF], 2);
  return o + 6;
}
}  // namespace detail

// Whether code point `c` is written as itself (printable ASCII but '"', '\\').
inline bool is_plain(uint32_t c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Writes at `o` the ensure_ascii escape of code point `c` (a short escape, or
// \uXXXX, or a surrogate pair: at most 12 bytes); returns the end.
inline char* write_escape(uint32_t c, char* o) {
  if (c >= 0x80) {
    if (c < 0x10000) return detail::put_u_escape(c, o);
    uint32_t v = c - 0x10000;
    o = detail::put_u_escape(0xD800 | (v >> 10), o);
    return detail::put_u_escape(0xDC00 | (v & 0x3FF), o);
  }
  char short_form = 0;
  switch (c) {
    case '"':
      short_form = '"';
      break;
    case '\\':
      short_form = '\\';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\r':
      short_form = 'r';
      break;
    case '\t':
      short_form = 't';
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\f':
      short_form = 'f';
      break;
    default:
      return detail::put_u_escape(c, o);
  }
  o[0] = '\\';
  o[1] = short_form;
  return o + 2;
}
// Appends the quoted JSON string (ensure_ascii) of text given as code units:
// Latin-1 bytes, UCS-2 or UCS-4 (lone surrogates are written as escapes).
void write_units(const uint8_t* latin1, size_t n, Out& out);
void write_units(const uint16_t* ucs2, size_t n, Out& out);
void write_units(const uint32_t* ucs4, size_t n, Out& out);
// Appends a line break and 2 * level spaces (the indented layout).
inline void write_newline(Out& out, int level) {
  static constexpr char kLine[65] = "\n                                                               ";
  size_t n = 1 + 2 * static_cast<size_t>(level);
  char* o = out.reserve(n + 64);
  if (n <= 16) {
    std::memcpy(o, kLine, 16);
  } else if (n <= 64) {
    std::memcpy(o, kLine, 64);
  } else {
    o[0] = '\n';
    std::memset(o + 1, ' ', n - 1);
  }
  out.advance(n);
}
// Appends the decimal text of an int64.
void write_int(int64_t i, std::string& out);
void write_int(int64_t i, Out& out);

}  // namespace json
}  // namespace orlith
