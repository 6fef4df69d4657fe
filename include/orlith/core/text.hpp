// Text rules shared by every module, over WTF-8 strings: UTF-8 that may also
// carry lone surrogates (U+D800..U+DFFF) in their 3-byte form, which is what a
// Python str encoded with "surrogatepass" gives. Every operation counts and
// cuts in code points and behaves like the matching str method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace text {

// Decodes the code point at `pos` and advances `pos` past it. A byte that does
// not start a well-formed sequence is returned as U+FFFD and skipped alone
// (input from the interpreter is always well formed).
char32_t decode(std::string_view s, std::size_t& pos) noexcept;

// Appends `cp` (surrogates included) in its UTF-8 / WTF-8 form.
void append_utf8(std::string& out, char32_t cp);

// True when every byte is below 0x80.
bool is_ascii(std::string_view s) noexcept;

// Per code point, as str.isspace(), str.isalnum(), str.isupper() of a one-
// character string. isspace is the fixed 29-point set; isalnum is a letter
// (Lu Ll Lt Lm Lo) or a character with a numeric type; isupper is the Unicode
// Uppercase property (Other_Uppercase included, titlecase excluded). ASCII is
// answered from tables; the rest from ICU's Unicode data.
bool is_space(char32_t c) noexcept;
bool is_alnum(char32_t c) noexcept;
bool is_alpha(char32_t c) noexcept;
bool is_upper(char32_t c) noexcept;
// Regex "\w": alphanumeric or "_".
bool is_word(char32_t c) noexcept;
// The 32 printable ASCII characters that are neither letters, digits nor space.
bool is_ascii_punct(char32_t c) noexcept;
// Decimal digit value (general category Nd) of `c`, or -1.
int digit_value(char32_t c) noexcept;

// Number of code points.
std::size_t length(std::string_view s) noexcept;

// s[start:stop] in code points, with Python's slice rule (negative bounds
// count from the end, both ends clamped).
std::string_view slice(std::string_view s, std::int64_t start, std::int64_t stop) noexcept;
// s[:n]
std::string_view head(std::string_view s, std::int64_t n) noexcept;

// str.lower(): full Unicode lower-casing (root locale, final sigma), ASCII
// fast path; lone surrogates are kept as they are.
std::string lower(std::string_view s);
void lower_into(std::string_view s, std::string& out);

// str.split() with no separator: runs of whitespace separate, no empty parts.
// The parts are views into `s`.
std::vector<std::string_view> split(std::string_view s);
// str.strip() / lstrip() / rstrip() with no argument (views into `s`).
std::string_view strip(std::string_view s) noexcept;
std::string_view lstrip(std::string_view s) noexcept;
std::string_view rstrip(std::string_view s) noexcept;

// `needle in hay` (code-point substring test; an empty needle is always in).
bool contains(std::string_view hay, std::string_view needle) noexcept;
bool starts_with(std::string_view s, std::string_view prefix) noexcept;

// The agent folder name: every code point that is not alphanumeric, "-" or "_"
// becomes "_" (one "_" per code point).
std::string sanitize_id(std::string_view id);

// Simple case folding onto the lower-case ASCII letters, as a case-ignoring
// regex matches them: "A".."Z" give "a".."z", "İ" and "ı" give "i", "ſ" gives
// "s", the Kelvin sign gives "k"; every other code point is returned as is.
char32_t fold_ascii(char32_t c) noexcept;

}  // namespace text
}  // namespace orlith
