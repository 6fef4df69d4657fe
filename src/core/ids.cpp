// Random ids and content hashes (see ids.hpp).
#include "orlith/core/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace orlith::ids {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Fills all `n` bytes from getrandom, retrying on EINTR; on any other error it stops and fills the
// rest with OpenSSL's RAND_bytes, throwing only if that also fails.
void random_bytes(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  if (got < n && RAND_bytes(buf + got, static_cast<int>(n - got)) != 1)
    throw std::runtime_error("no random bytes available");
}

}  // namespace

std::string uuid4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving hex groups of 8-4-4-4-12: 32 hex digits plus 4
    // dashes fill the 36 reserved chars.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

// Returns `count` ids of 8 hex digits each, joined with no separator. For example, count 2 draws 8
// bytes and gives 16 chars, and count 0 gives an empty string.
std::string short_ids(std::size_t count) {
  // The first group of a UUID4 is its first four bytes, all random.
  std::string raw(4 * count, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  std::string out;
  out.reserve(8 * count);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  // SHA-256 yields 32 bytes, so `len` is 32 and the result is 64 lowercase hex digits.
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0F]);
  }
  return out;
}

}  // namespace orlith::ids
