// libFuzzer target for what reads and rewrites the agents' files:
//
// - the JSON reader: anything it accepts writes back (both file forms) to a
//   text that reads again to a value that writes the same text;
// - the vector-file fast reader: whatever it accepts, the general reader
//   accepts too, with the same keys in the same order and bit-identical
//   floats (a repeated key keeps its first place and its last value);
// - the record-list quick append: a text it takes as the writer's own form is
//   exactly what the writer makes of its value, and appending by splicing
//   gives exactly what appending to the value and writing it gives.
//
// Any disagreement or memory error stops the run. Build and run by hand with
// fuzz/run_agent_files_fuzz.sh (clang with libFuzzer).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/core/canonical.hpp"
#include "orlith/core/json.hpp"
#include "orlith/core/vector_store.hpp"

namespace json = orlith::json;

namespace {

[[noreturn]] void fail(const char* what) {
  __builtin_printf("disagreement: %s\n", what);
  __builtin_trap();
}

bool same_bits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

void check_writer(const json::Value& v) {
  for (json::Style st : {json::Style::Indent2, json::Style::Compact}) {
    std::string a = json::write(v, st);
    json::Value w;
    json::ParseError e;
    if (!json::parse(a, w, e)) fail("written text does not read back");
    if (json::write(w, st) != a) fail("written text reads back to another value");
  }
}

void check_vector_reader(std::string_view in, bool parsed, const json::Value& v) {
  orlith::vstore::PlainFile pf;
  if (!orlith::vstore::read_plain(in, pf)) return;
  if (!parsed || !v.is_object()) fail("fast vector reader accepts what the reader refuses");
  const json::Object& obj = v.object_items();
  if (obj.size() != pf.keys.size()) fail("vector keys differ");
  for (std::size_t i = 0; i < obj.size(); ++i) {
    if (obj[i].first != pf.keys[i]) fail("vector key order differs");
    const json::Value& arr = obj[i].second;
    if (!arr.is_array() || arr.size() != pf.length[i]) fail("vector length differs");
    const double* got = pf.block.data() + pf.offset[i];
    for (std::size_t k = 0; k < pf.length[i]; ++k) {
      const json::Value& x = arr.array_items()[k];
      if (!x.is_float() || !same_bits(x.as_double(), got[k])) fail("vector value differs");
    }
  }
}

void check_quick_append(std::string_view in, bool parsed, const json::Value& v) {
  std::vector<std::size_t> starts;
  if (!orlith::json::canonical_array(in, starts, 4300, 1000)) return;
  if (!parsed || !v.is_array()) fail("quick append takes what the reader refuses");
  if (json::write(v, json::Style::Indent2) != in) fail("not the writer's own form");
  if (starts.size() != v.size()) fail("element starts differ");
  for (std::size_t bound : {std::size_t{0}, std::size_t{1}, std::size_t{2}, v.size() + 1}) {
    json::Array items;
    items.push_back(json::Value::string("caf\xc3\xa9"));
    items.push_back(json::Value::floating(0.1));
    json::Value all = v;
    for (const auto& it : items) all.array_items().push_back(it);
    json::Array& arr = all.array_items();
    if (bound != 0 && arr.size() > bound)
      arr.erase(arr.begin(), arr.end() - static_cast<std::ptrdiff_t>(bound));
    std::string spliced = orlith::json::spliced_append(in, starts, std::move(items), bound);
    if (spliced != json::write(all, json::Style::Indent2)) fail("spliced append differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  json::Value v;
  json::ParseError err;
  const bool parsed = json::parse(in, v, err);
  if (parsed)
    check_writer(v);
  else if (err.type == json::ParseError::Type::None)
    fail("refusal without an error");
  check_vector_reader(in, parsed, v);
  check_quick_append(in, parsed, v);
  return 0;
}
