// The text work of code ingestion, over WTF-8 texts: keyword enrichment of a
// chunk, the anticipated questions about it, the text its embedding is made
// from, and the whitespace-normalised form its content hash is taken of.
// Pure C++: the caller reads the chunk map and hands the fields in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace code {

// The chunk's fields as read (absent fields are empty texts). Not the
// ranking's ChunkFields (code_score.hpp): one name, one definition.
struct ChunkText {
  std::string_view name, type, content, summary;
};

// The chunk's widened keyword list: the given keywords, the pieces of the
// name, what the source shows (decorators, tables, routes, HTTP methods,
// imports, exceptions, called objects and methods), capitalised terms and
// known acronyms of the summary and the type, each once in first-seen order,
// without members shorter than 2 code points or equal to "self", "cls",
// "none", "true" or "false".
std::vector<std::string> enrich_keywords(const std::vector<std::string_view>& given, const ChunkText& f);

// Up to five developer questions the chunk answers. `f.type` is compared
// exactly with "class", "function" and "method".
std::vector<std::string> qa_hints(const ChunkText& f);

// What the embedding text is made of. `type` is the type's text form and
// `type_true` its truth (a non-text type is written in its text form, and
// `type_text` is then false); `hints` are the question hints, or null to
// have qa_hints make them from the fields; `lines` is "{start}-{end}" or
// empty when both are 0.
struct EmbeddingInput {
  ChunkText fields;
  bool type_true = false;
  bool type_text = true;
  const std::vector<std::string>* hints = nullptr;
  const std::vector<std::string_view>* keywords = nullptr;
  std::string_view lines;
};
// One item per line, joined with "\n"; empty when there is no item.
std::string embedding_text(const EmbeddingInput& in);

// " ".join(content.split()): every run of whitespace becomes one space and
// the ends are trimmed. The content hash is the SHA-256 of its UTF-8 bytes.
std::string normalise_whitespace(std::string_view content);
// True when the text holds a lone surrogate (it then has no UTF-8 form).
bool has_surrogate(std::string_view wtf8) noexcept;

}  // namespace code
}  // namespace orlith
