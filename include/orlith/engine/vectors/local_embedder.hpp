// The default embedder: a deterministic local feature hasher, so that the
// memory and code families work with no network service and no model.
//
// A text is lower-cased (full Unicode rules), cut into words (maximal runs of
// alphanumeric code points), and every word contributes
//   - the word itself                          weight 1.0
//   - each code-point trigram of "<word>"      weight 0.5
//   - the pair it forms with the next word     weight 0.7
// A feature's bytes are its tag ("w", "c" or "b"), ":", the UTF-8 of the
// word or trigram, and for a pair " " and the second word. They are hashed
// with 64-bit FNV-1a followed by the splitmix64 finaliser; the hash modulo
// kDimension picks the slot, its top bit the sign (set: subtract). The sums,
// accumulated in text order, are divided by their Euclidean norm (plain
// left-to-right sum of squares, see orlith/core/vectors.hpp). Nothing depends
// on the process, the interpreter's hash seed or the machine, so a text always
// gives the same vector bit for bit. A text without any word gives the zero
// vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace vectors {

inline constexpr std::size_t kDimension = 384;

// 64-bit FNV-1a over `bytes`, continuing from `h`.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 0xcbf29ce484222325ULL) noexcept;

// Embeds WTF-8 text into `out` (resized to kDimension).
void embed_text(std::string_view wtf8, std::vector<double>& out);

}  // namespace vectors
}  // namespace orlith
