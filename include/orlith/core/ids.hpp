// Random ids and content hashes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace ids {

// str(uuid.uuid4()): 36 lower-case characters, version 4, RFC 4122 variant,
// 122 random bits from the operating system's CSPRNG.
std::string uuid4();

// str(uuid.uuid4())[:8] for `count` new UUID4s, concatenated (8 lower-case
// hexadecimal characters each), from one read of the CSPRNG.
std::string short_ids(std::size_t count);

// hashlib.sha256(data).hexdigest(): 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

// The splitmix64 finaliser: every input bit moves about half the output's
// bits (for hashes whose low bits pick a slot).
inline std::uint64_t mix64(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

}  // namespace ids
}  // namespace orlith
