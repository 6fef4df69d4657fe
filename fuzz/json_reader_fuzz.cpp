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
#include <vector>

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
    if (err.type == json::ParseError::Type::Json && err.pos > size)
      fail("error position past the end", err.message);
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
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
      fail("non-ASCII output", quoted);

  // The same code points given as UCS-4, UCS-2 (when they fit) or Latin-1
  // (when they fit) escape exactly as their WTF-8 form does.
  std::vector<uint32_t> ucs4;
  for (size_t i = 0; i + 2 < size; i += 3)
    ucs4.push_back((data[i] | (uint32_t{data[i + 1]} << 8) | (uint32_t{data[i + 2]} << 16)) % 0x110000);
  for (int width : {4, 2, 1}) {
    std::string wtf8, expect, got;
    std::vector<uint16_t> u16;
    std::vector<uint8_t> u8;
    for (uint32_t cp : ucs4) {
      uint32_t c = width == 4 ? cp : width == 2 ? (cp & 0xFFFF) : (cp & 0xFF);
      json::detail::append_wtf8(wtf8, c);
      u16.push_back(static_cast<uint16_t>(c));
      u8.push_back(static_cast<uint8_t>(c));
    }
    json::write_string(wtf8, expect);
    {
      json::StringOut o(got);
      if (width == 4)
        json::write_units(ucs4.data(), ucs4.size(), o);
      else if (width == 2)
        json::write_units(u16.data(), u16.size(), o);
      else
        json::write_units(u8.data(), u8.size(), o);
    }
    if (got != expect) fail("code-unit writer differs from the UTF-8 writer", got);
  }
  return 0;
}
