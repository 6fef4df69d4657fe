/*
 * Turns text into a vector of kDimension values by feature hashing. Each lowercased word, each
 * three-code-point piece of the word wrapped in "<" and ">", and each pair of adjacent words is
 * hashed to one slot and a sign. Its weight is then added in that slot: 1.0 for a word, 0.5 for a
 * trigram and 0.7 for a pair. The sum is normalized at the end, and the result depends only on the
 * text.
 */
#include "orlith/engine/vectors/local_embedder.hpp"

#include <string>

#include "orlith/core/ids.hpp"
#include "orlith/core/text.hpp"
#include "orlith/core/vectors.hpp"

namespace orlith::vectors {

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h) noexcept {
  for (unsigned char c : bytes) {
    // This is FNV-1a: each byte is xored in, then the hash is multiplied by the 64-bit FNV prime.
    // Passing h in lets calls chain over several pieces.
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

namespace {

// Final avalanche: FNV-1a alone leaves the low bits, which pick the slot,
// poorly mixed for short inputs.
std::uint64_t mix(std::uint64_t z) noexcept { return ids::mix64(z); }

void add_feature(char tag, std::string_view a, std::string_view b, double weight, double* acc) noexcept {
  // The tag and a colon start the hash, so a word, a trigram and a pair with the same text hash
  // differently.
  const char t[2] = {tag, ':'};
  std::uint64_t h = fnv1a(std::string_view(t, 2));
  h = fnv1a(a, h);
  if (!b.empty()) {
    // A space separates the two words, so ("ab","c") and ("a","bc") hash different inputs.
    h = fnv1a(std::string_view(" ", 1), h);
    h = fnv1a(b, h);
  }
  h = mix(h);
  // The slot comes from h modulo kDimension and the sign from the top bit, so features that share
  // a slot may cancel instead of only adding up.
  const std::size_t slot = static_cast<std::size_t>(h % kDimension);
  const double sign = (h >> 63) ? -1.0 : 1.0;
  acc[slot] = acc[slot] + sign * weight;
}

// Code-point trigrams of "<" + word + ">".
void add_trigrams(std::string_view word, double* acc) {
  std::string padded;
  padded.reserve(word.size() + 2);
  padded.push_back('<');
  padded.append(word);
  padded.push_back('>');
  // Offsets of every code point, plus the end.
  std::vector<std::size_t> starts;
  starts.reserve(padded.size() + 1);
  // decode moves pos past one code point, so starts records each code point's byte offset and
  // multibyte characters stay whole in trigrams.
  for (std::size_t pos = 0; pos < padded.size();) {
    starts.push_back(pos);
    text::decode(padded, pos);
  }
  starts.push_back(padded.size());
  const std::size_t n = starts.size() - 1;  // code points
  if (n < 3) return;
  // "cat" pads to "<cat>", which is 5 code points and gives "<ca", "cat" and "at>".
  for (std::size_t i = 0; i + 3 <= n; ++i) {
    std::string_view tri(padded.data() + starts[i], starts[i + 3] - starts[i]);
    add_feature('c', tri, {}, 0.5, acc);
  }
}

}  // namespace

void embed_text(std::string_view wtf8, std::vector<double>& out) {
  out.assign(kDimension, 0.0);
  double* acc = out.data();
  // Lowercasing first makes every feature case-insensitive. The word views below point into low,
  // which lives until the function returns.
  const std::string low = text::lower(wtf8);
  const std::string_view s(low);

  std::string_view prev;
  bool have_prev = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Skip to the start of the next word.
    std::size_t start = pos;
    char32_t c = text::decode(s, pos);
    // Characters that are not alphanumeric are skipped one at a time; pos has already moved past
    // this one.
    if (!text::is_alnum(c)) continue;
    std::size_t end = pos;
    while (end < s.size()) {
      std::size_t next = end;
      char32_t d = text::decode(s, next);
      if (!text::is_alnum(d)) break;
      end = next;
    }
    std::string_view word = s.substr(start, end - start);
    pos = end;

    add_feature('w', word, {}, 1.0, acc);
    add_trigrams(word, acc);
    // "red apple pie" adds the pairs "red apple" and "apple pie".
    if (have_prev) add_feature('b', prev, word, 0.7, acc);
    prev = word;
    have_prev = true;
  }
  vec::normalize(acc, kDimension);
}

}  // namespace orlith::vectors
