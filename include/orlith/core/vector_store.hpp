// Vector files: one JSON object from a record key to an array of numbers,
// written on one line as json.dumps writes it (", " and ": " separators,
// ensure_ascii, floats in repr form, NaN/Infinity literals).
//
// Reading keeps every vector of a file in one contiguous float64 block; the
// keys keep the file's order (a key that occurs twice keeps its first place
// and takes its last value, as json.loads does). Only the plain form (an
// object whose values are arrays of floats) is read here: anything else (ints,
// nested values, a top-level value that is not an object, a syntax or UTF-8
// error) is left to the general JSON reader, which also gives the exact error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace vstore {

struct PlainFile {
  std::vector<std::string> keys;        // WTF-8, file order, unique
  std::vector<std::size_t> offset;      // start of each vector in `block`
  std::vector<std::uint32_t> length;    // number of floats of each vector
  std::vector<double> block;            // every vector, one after another
  std::vector<std::uint8_t> key_ascii;  // 1 when the key is plain ASCII
  // The text is laid out as json.dumps lays it out: ", " and ": " as the
  // only whitespace, keys escaped as it escapes them, no key twice. (The
  // numbers' texts are taken as written.) Only such a file can be appended
  // to: its bytes then stay those a whole rewrite would give.
  bool canonical = false;
};

// Parses `bytes` when it holds the plain form; false otherwise (nothing is
// promised about `out` then).
bool read_plain(std::string_view bytes, PlainFile& out);

// Parses the entries an append put after a file's old entries: `tail` is the
// file's text from where its closing "}" stood (", " and the entries, or the
// entries alone when `after_entries` is false, then "}"). False when it is
// not of that form.
bool read_tail(std::string_view tail, bool after_entries, PlainFile& out);

// Appends "[x, y, ...]" with each float as json.dumps writes it.
void append_array(std::string& out, const double* v, std::size_t n);

// Appends the quoted key with ensure_ascii escaping.
void append_key(std::string& out, std::string_view wtf8_key);

// Cosine similarity of `query` against many rows, each computed exactly as
// orlith::vec::cosine_with_norms(query, row, n, query_norm, row_norm) (the
// same operations in the same order, so bit for bit equal); rows are handled
// sixteen at a time, in place, so the independent sums overlap and a scan of
// every vector needs no second copy of them.
void cosine_many(const double* query, std::size_t n, double query_norm, const double* const* rows,
                 const double* row_norms, std::size_t count, double* out) noexcept;

}  // namespace vstore
}  // namespace orlith
