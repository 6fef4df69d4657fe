// The memory store's keyword search over a memory list file, in C++: one
// reading pass over the file's text keeps, per memory, only what the score
// reads (its lower-cased texts, importance factor and type, and the keys of
// the wrong kind it passed over); the store keeps that scan per file and
// uses it again while the file's version is unchanged, so a question over an
// unchanged file parses nothing. Whole records are read back from the text
// for the results alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/json.hpp"
#include "orlith/core/keyword_score.hpp"

namespace ORLITH_API orlith {
namespace memory {

// One memory as the keyword search reads it.
struct PreparedMemory {
  enum State : std::uint8_t { Scored, NotMap };
  State state = Scored;
  bool has_type = false;    // "memory_type" is present and a text
  bool id_is_text = false;  // "id" is present and a text
  std::uint32_t error = 0;  // NotMap: its error in MemoryScan::errors
  std::string type;
  std::string id;
  kw::Fields fields;  // Scored: its texts, without the keys passed over
  // Keys of the wrong kind, passed over by the core's rule
  // (kw::gather_lenient); empty for the memories the store writes.
  std::vector<kw::PassedOver> passed;
};

// What the keyword search keeps of one version of a memory file: the bytes
// (the results' records are read from them) and each memory prepared.
struct MemoryScan {
  std::string bytes;
  std::vector<PreparedMemory> memories;
  std::vector<kw::GatherError> errors;
  std::vector<std::size_t> starts;  // where each element's text starts in `bytes`
  // A scan stands for the file only under read limits that let it through.
  std::size_t deepest = 0;
  std::size_t longest_int = 0;
  bool fits(std::size_t max_depth, std::size_t max_int_digits) const {
    return deepest <= max_depth && (max_int_digits == 0 || longest_int <= max_int_digits);
  }
  // The whole element at `index`, read from its own text.
  json::Value element(std::size_t index) const;
};

// Scans the text of a memory list file (parsed no deeper than `max_depth`,
// ints of at most `max_int_digits` digits, 0: any) into `out` (all but its
// bytes). False when the quick reader cannot read it (the full reader then
// answers, with the interpreter's error); `top` is the kind of the text's
// top value (the memories are scanned only when it is a list).
bool scan_memories(std::string_view text, std::size_t max_depth, std::size_t max_int_digits, MemoryScan& out,
                   json::Kind& top);

// The scan of records appended to a list file: `items` is their text as the
// append wrote it between the old records and the closing "\n]". False
// when the quick reader cannot read it.
bool scan_items(std::string_view items, std::size_t max_depth, std::size_t max_int_digits, MemoryScan& out);
// Puts the scan of appended records (`part`, from scan_items) after the
// scan's own: the file's text now holds `items` from offset `at`
// (`was_empty`: the file held "[]" before).
void append_scan(MemoryScan& scan, MemoryScan&& part, std::string_view items, std::size_t at, bool was_empty);

// A memory the search keeps.
struct Hit {
  std::size_t index;
  double score;  // rounded to 3 decimals, as ranked
  std::int64_t matched;
};

// A memory that a search scored without some of its keys.
struct Flagged {
  std::size_t index;
  bool id_is_text;
  std::string id;
  std::vector<kw::PassedOver> passed;
};

// Scores the prepared memories in list order: any element that is not a map
// ends the search with its error; a memory that passes the filter and had
// keys passed over is scored without them and named in `flagged`.
void score_prepared(const MemoryScan& scan, const kw::Query& q, const std::optional<std::string>& memory_type,
                    std::vector<Hit>& hits, std::vector<Flagged>& flagged, const kw::GatherError*& error);

// The same search over records already read whole.
void score_records(const std::vector<json::Value>& items, const kw::Query& q,
                   const std::optional<std::string>& memory_type, std::vector<Hit>& hits,
                   std::vector<Flagged>& flagged, bool& failed, kw::GatherError& gerr);

// Ranks the hits, best first; equal scores keep the list's order.
void rank_hits(std::vector<Hit>& hits);

}  // namespace memory
}  // namespace orlith
