/*
 * Keeps vectors in shared chunks, where a leading run of equal-length vectors may be rearranged
 * into tiles of vec::kTile rows and the rest stay flat at their offsets. finish must run after
 * values, offset and length are filled, because it computes norms from the flat layout before any
 * tiling. at, row and append_row compare the index with tiled to choose tiled or flat access.
 * Other helpers read vector files and grow snapshots by copying them into larger ones when room
 * runs out. They also hash keys into an open-addressed table and rank scores.
 */
#include "orlith/engine/vectors/embedvault_vectors.hpp"

#include <algorithm>
#include <cmath>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "orlith/core/vector_file.hpp"
#include "orlith/core/vectors.hpp"

namespace orlith::vectors {

double Chunk::at(std::uint32_t i, std::size_t j) const noexcept {
  // Rows below tiled were rearranged by finish, so element j is found through the tile layout
  // using width; later rows are read at offset[i] + j.
  if (i < tiled) return vec::tiled_at(values.data(), width, i, j);
  return values[offset[i] + j];
}

const double* Chunk::row(std::uint32_t i, std::vector<double>& buf) const {
  // Flat rows are returned in place. A tiled row must be copied out of tile order into buf, so the
  // pointer stays valid only while buf and the chunk are unchanged.
  if (i >= tiled) return values.data() + offset[i];
  buf.resize(width);
  vec::untile_row(values.data(), width, i, buf.data());
  return buf.data();
}

void Chunk::append_row(std::uint32_t i, std::vector<double>& out) const {
  const std::size_t at = out.size();
  // For a tiled row length[i] equals width, so untile_row writes exactly the length[i] values just
  // added.
  out.resize(at + length[i]);
  if (i < tiled) {
    vec::untile_row(values.data(), width, i, out.data() + at);
  } else {
    std::copy(values.begin() + static_cast<std::ptrdiff_t>(offset[i]),
              values.begin() + static_cast<std::ptrdiff_t>(offset[i] + length[i]), out.begin() + at);
  }
}

void Chunk::finish() {
  const std::size_t n = offset.size();
  norm.resize(n);
  // Norms are taken before tiling, while every vector still lies flat at its offset.
  for (std::size_t i = 0; i < n; ++i) norm[i] = vec::norm(values.data() + offset[i], length[i]);
  // Only vectors of one length that lie one after another from the start
  // are tiled; a vector that does not fill a block stays as it is.
  const std::size_t blocks = n / vec::kTile;
  // Too few vectors to fill one block, or an empty first vector, return before any tiling.
  if (blocks == 0 || length[0] == 0) return;
  const std::uint32_t w = length[0];
  // If kTile is 4 and there are 10 vectors, blocks is 2. The first 8 vectors must each have length
  // w and start at i*w, back to back from 0. Vectors 8 and 9 are not checked and stay flat.
  for (std::size_t i = 0; i < blocks * vec::kTile; ++i)
    if (length[i] != w || offset[i] != i * w) return;
  std::vector<double> scratch(vec::kTile * w);
  // The first blocks*kTile rows are rearranged inside values, with scratch as room for one block
  // of kTile rows of w doubles.
  vec::tile_rows(values.data(), blocks, w, scratch.data());
  // From here on, rows below tiled are read only through the tile layout, and their offsets are no
  // longer used by at or row.
  tiled = blocks * vec::kTile;
  width = w;
}

ChunkRef make_chunk(const double* p, std::size_t n) {
  auto c = std::make_shared<Chunk>();
  // The whole buffer becomes one vector of n values at offset 0.
  c->values.assign(p, p + n);
  c->offset.push_back(0);
  c->length.push_back(static_cast<std::uint32_t>(n));
  c->finish();
  return c;
}

ChunkRef chunk_of(vstore::PlainFile& pf) {
  auto c = std::make_shared<Chunk>();
  // The file's buffers are moved in, so pf's block, offset and length must not be relied on
  // afterwards.
  c->values = std::move(pf.block);
  c->offset = std::move(pf.offset);
  c->length = std::move(pf.length);
  c->finish();
  return c;
}

void append_entries(std::shared_ptr<Snapshot>& snap, std::vector<std::string>& jkeys,
                    const std::vector<Slot>& slots) {
  const std::size_t n0 = snap->size(), k = slots.size();
  std::size_t chars = 0;
  // jkeys must hold at least k strings, and only the first k are used; chars is the key text being
  // added.
  for (std::size_t i = 0; i < k; ++i) chars += jkeys[i].size();
  if (snap->slots.capacity() < n0 + k || !snap->jkeys.has_room(k, chars)) {
    // The old snapshot is left untouched and only snap is repointed, so other holders of the old
    // pointer keep its contents.
    auto bigger = std::make_shared<Snapshot>();
    // Capacity is twice the needed count, with floors of 16 entries and 256 key characters; n0 =
    // 10 and k = 3 give room for 26 entries.
    const std::size_t cap = std::max<std::size_t>(2 * (n0 + k), 16);
    bigger->jkeys.reserve(cap, std::max<std::size_t>(2 * (snap->jkeys.char_count() + chars), 256));
    bigger->slots.reserve(cap);
    for (std::size_t i = 0; i < n0; ++i) bigger->jkeys.push_back(snap->jkeys[i]);
    bigger->slots.insert(bigger->slots.end(), snap->slots.begin(), snap->slots.end());
    snap = std::move(bigger);
  }
  // Keys and slots are pushed together, so entry i has its key and its slot at the same index.
  for (std::size_t i = 0; i < k; ++i) {
    snap->jkeys.push_back(jkeys[i]);
    snap->slots.push_back(slots[i]);
  }
}

void read_vector_file(const std::string& path, FileRead& out) {
  // out is reset first so nothing from an earlier read carries over.
  out = FileRead{};
  out.stamp = io::stamp_of(path);
  // Only a file that is not in the plain form is copied, for the general
  // reader.
  io::MappedFile mapped(path);
  out.plain = vstore::read_plain(mapped.view(), out.pf);
  // A mark is recorded only for a canonical plain file, which is the only case read_appended later
  // accepts.
  if (out.plain && out.pf.canonical)
    out.mark = io::mark_of(path, out.stamp, vstore::kTail.size(), mapped.view());
  if (!out.plain) out.bytes.assign(mapped.view());
}

bool read_appended(const std::string& path, const io::FileStamp& was, const io::AppendMark& mark,
                   const io::FileStamp& now, bool canonical, bool has_entries, vstore::PlainFile& out,
                   io::AppendMark& next) noexcept {
  io::Appendix added;
  // Fails when the earlier read was not canonical or the file did not grow by appending past mark;
  // next is written only on success.
  if (!canonical || !io::grown_by_append(was, mark, now, path, vstore::kTail.size(), added)) return false;
  // Any exception from parsing the tail is reported as false, which keeps the function noexcept.
  try {
    if (!vstore::read_tail(added.bytes, has_entries, out) || !out.canonical) return false;
  } catch (...) {
    return false;
  }
  next = added.next;
  return true;
}

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  // Asks glibc to hand freed heap memory back to the system; on other platforms this does nothing.
  malloc_trim(0);
#endif
}

void KeyTable::size_for(std::size_t n) {
  std::size_t cap = 16;
  while (cap < 2 * n) cap <<= 1;
  buckets.assign(cap, Bucket{});
}

void KeyTable::add_new(std::int64_t h, std::uint32_t slot) noexcept {
  const std::size_t mask = buckets.size() - 1;
  // Uses linear probing from the hash's low bits. A slot_plus1 of zero marks an empty bucket,
  // which is why slot is stored plus one. No duplicate check is done, and the table must still
  // have an empty bucket or the probe never stops.
  std::size_t b = static_cast<std::size_t>(h) & mask;
  while (buckets[b].slot_plus1) b = (b + 1) & mask;
  buckets[b] = Bucket{tag_of(h), slot + 1};
}

std::vector<std::size_t> first_ranked(const std::vector<double>& keys, std::size_t end) {
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Equal keys keep their earlier order: with the position as a second key,
  // any sort gives the stable order.
  auto before = [&](std::size_t a, std::size_t b) {
    // A higher key comes first. A NaN key compares false against everything, so this order is a
    // valid strict ordering only when has_nan reports false.
    return keys[a] > keys[b] || (keys[a] == keys[b] && a < b);
  };
  // A short prefix uses partial_sort and anything longer a full sort: 100 keys with end 10 take
  // the partial path, since 10 < 25.
  if (end < order.size() / 4) {
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(end), order.end(), before);
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  order.resize(end);
  return order;
}

bool has_nan(const std::vector<double>& keys) noexcept {
  for (double k : keys)
    if (std::isnan(k)) return true;
  return false;
}

}  // namespace orlith::vectors
