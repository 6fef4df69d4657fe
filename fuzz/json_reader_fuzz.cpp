// libFuzzer target for the JSON reader and writer (C++ core only).
//
// For any input: reading never crashes and either succeeds or gives an error
// with a message; a value that was read writes in both layouts, and its text
// reads back to a value that writes the very same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orlith/core/json.hpp"
#include "orlith/core/json_sax.hpp"

namespace json = orlith::json;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "json_reader_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Counts events only: the reader must give a handler a well-nested stream.
struct CountingHandler {
  long depth = 0;
  bool null_value() { return true; }
  bool bool_value(bool) { return true; }
  bool int_value(int64_t) { return true; }
  bool big_int_value(std::string_view d) { return !d.empty(); }
  bool float_value(double) { return true; }
  bool string_value(std::string_view, json::StrKind) { return true; }
  bool key(std::string_view, json::StrKind) { return depth > 0; }
  bool start_array() { return ++depth > 0; }
  bool end_array() { return --depth >= 0; }
  bool start_object() { return ++depth > 0; }
  bool end_object() { return --depth >= 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  json::Value v;
  json::ParseError err;
  bool ok = json::parse(in, v, err);

  CountingHandler h;
  json::ParseError err2;
  bool ok2 = json::parse_sax(in, h, err2);
  if (ok != ok2) fail("DOM and event readers disagree", in);
  if (ok2 && h.depth != 0) fail("unbalanced events", in);

  if (!ok) {
    if (err.message.empty()) fail("error without a message", in);
    if (err.type == json::ParseError::Type::Json && err.pos > size) fail("error position past the end", err.message);
    if (err.message != err2.message) fail("readers word the error differently", err.message);
  } else {
    std::string compact = json::write(v, json::Style::Compact);
    std::string indented = json::write(v, json::Style::Indent2);
    for (const std::string* text : {&compact, &indented}) {
      json::Value back;
      json::ParseError e;
      if (!json::parse(*text, back, e)) fail("written text does not read back", e.message);
      if (json::write(back, json::Style::Compact) != compact) fail("round trip changed the text", compact);
    }
  }

  // Any bytes as a string: escaping never reads out of bounds, always ASCII.
  std::string quoted;
  json::write_string(in, quoted);
  for (char c : quoted)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) fail("non-ASCII output", quoted);
  return 0;
}
