/*
 * Declares two record schemas as constant field tables, each field with a name, a type and a
 * default rule, plus a default text where the rule is Str. Each schema is a function static over
 * its table, so every caller gets the same reference.
 */
#include "orlith/engine/code/record_schemas.hpp"

namespace orlith::code {

namespace {

using records::Field;
using records::Schema;
using D = records::Default;
using T = records::Type;

constexpr Field kCodeChunk[] = {
    {"name", T::Str, D::Str, ""},    {"type", T::Str, D::Str, ""},    {"content", T::Str, D::Str, ""},
    {"summary", T::Str, D::Str, ""}, {"keywords", T::List, D::List},  {"start_line", T::Int, D::Int},
    {"end_line", T::Int, D::Int},    {"hash_id", T::Str, D::Str, ""}, {"embedding_id", T::Str, D::Str, ""},
    {"vector", T::Object, D::None},
};

// name, path and type are Required; last_modified defaults to Now, content_type to "file", and id
// and language to None.
constexpr Field kCodingFileNode[] = {
    {"name", T::Str, D::Required},     {"path", T::Str, D::Required},
    {"type", T::Str, D::Required},     {"size", T::Int, D::Int},
    {"last_modified", T::Str, D::Now}, {"content_type", T::Str, D::Str, "file"},
    {"id", T::OptionalStr, D::None},   {"language", T::OptionalStr, D::None},
    {"line_count", T::Int, D::Int},    {"token_estimate", T::Int, D::Int},
};

}  // namespace

const Schema& code_chunk() noexcept {
  static constexpr Schema s{"CodeChunk", "One chunk of a source file (class, function or method).",
                            kCodeChunk};
  return s;
}

const Schema& coding_file_node() noexcept {
  static constexpr Schema s{"CodingFileNode", "One file or directory entry of the code folder view.",
                            kCodingFileNode};
  return s;
}

}  // namespace orlith::code
