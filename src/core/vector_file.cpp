// Whole vector maps as one vectors file (see vector_file.hpp).
#include "orlith/core/vector_file.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>

#include "orlith/core/json.hpp"
#include "orlith/core/vector_store.hpp"

namespace orlith::vstore {
namespace {

// Below this many floats one thread does it all.
constexpr std::size_t kFloatsPerThread = 250000;

// Runs job(k) for k in [0, parts) on up to `parts` threads (this one
// included); the first exception is rethrown after all have finished.
template <class Job>
void run_parts(std::size_t parts, Job&& job) {
  std::vector<std::exception_ptr> failed(parts);
  auto work = [&](std::size_t k) {
    try {
      job(k);
    } catch (...) {
      failed[k] = std::current_exception();
    }
  };
  {
    std::vector<std::thread> workers;
    struct Joiner {
      std::vector<std::thread>& w;
      ~Joiner() {
        for (auto& t : w)
          if (t.joinable()) t.join();
      }
    } joiner{workers};
    std::size_t started = 1;  // parts [1, started) run on their own thread
    try {
      for (; started < parts; ++started) workers.emplace_back(work, started);
    } catch (...) {
      // No more threads to be had: this one does the rest.
    }
    for (std::size_t k = started; k < parts; ++k) work(k);
    work(0);
  }
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
}

// How many parts a job of `floats` floats over `items` items is cut into.
std::size_t parts_for(std::size_t floats, std::size_t items, unsigned max_threads) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min<std::size_t>({static_cast<std::size_t>(std::max(1u, max_threads)),
                                                         static_cast<std::size_t>(hw),
                                                         floats / kFloatsPerThread + 1, items}));
}

// Cuts `weights` (in order) into `parts` runs of about equal weight; the
// bounds of run k are cut[k], cut[k + 1].
std::vector<std::size_t> cut_by_weight(const std::vector<std::size_t>& weights, std::size_t total, std::size_t parts) {
  std::vector<std::size_t> cut{0};
  std::size_t acc = 0;
  for (std::size_t i = 0; i < weights.size() && cut.size() < parts; ++i) {
    acc += weights[i];
    if (acc * parts >= total * cut.size() && i + 1 < weights.size()) cut.push_back(i + 1);
  }
  cut.push_back(weights.size());
  return cut;
}

std::string array_text(const double* p, std::size_t n) {
  std::string t;
  append_array(t, p, n);
  return t;
}

// Every entry formatted afresh, remembering nothing.
std::string write_plain(const FlatMap& m, unsigned max_threads) {
  const std::size_t n = m.size();
  std::vector<std::size_t> weight(m.length.begin(), m.length.end());
  const std::size_t parts = parts_for(m.block.size(), n, max_threads);
  const std::vector<std::size_t> cut = cut_by_weight(weight, m.block.size(), parts);
  auto format = [&](std::size_t k, std::string& out) {
    for (std::size_t i = cut[k]; i < cut[k + 1]; ++i) {
      if (i) out.append(", ");
      json::write_string(m.keys[i], out);
      out.append(": ");
      append_array(out, m.block.data() + m.offset[i], m.length[i]);
    }
  };
  if (cut.size() == 2) {  // one part: formatted in place, never copied
    std::string out = "{";
    format(0, out);
    out.push_back('}');
    return out;
  }
  std::vector<std::string> pieces(cut.size() - 1);
  run_parts(pieces.size(), [&](std::size_t k) { format(k, pieces[k]); });
  std::size_t size = 2;
  for (const auto& p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (const auto& p : pieces) out.append(p);
  out.push_back('}');
  return out;
}

}  // namespace

std::string write_map(const FlatMap& m, unsigned max_threads) { return write_plain(m, max_threads); }

bool read_plain_parts(std::string_view bytes, std::vector<PlainFile>& parts, unsigned max_threads) {
  parts.clear();
  if (max_threads <= 1) {  // one part: the text is read where it lies
    parts.resize(1);
    return read_plain(bytes, parts[0]);
  }
  const std::size_t want = std::max<std::size_t>(1, std::min<std::size_t>(
                                                        {static_cast<std::size_t>(std::max(1u, max_threads)),
                                                         std::max(1u, std::thread::hardware_concurrency()),
                                                         bytes.size() / (kFloatsPerThread * 8) + 1}));
  // Cut after "]" of an entry, before the ", " and the next key's quote. A
  // cut that falls inside a key leaves that part with an open string, which
  // its reading refuses, so a successful reading never rests on a bad cut.
  std::size_t open = bytes.find('{');
  std::size_t close = bytes.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return false;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // inner text of each part
  std::size_t from = open + 1;
  for (std::size_t k = 1; k < want; ++k) {
    std::size_t at = open + (close - open) * k / want;
    if (at < from) continue;
    std::size_t hit = bytes.find("], \"", at);
    if (hit == std::string_view::npos || hit >= close) break;
    spans.emplace_back(from, hit + 1);
    from = hit + 3;
  }
  spans.emplace_back(from, close);
  const std::string_view head = bytes.substr(0, open);
  const std::string_view tail = bytes.substr(close + 1);
  parts.resize(spans.size());
  std::vector<std::uint8_t> ok(spans.size(), 0);
  run_parts(spans.size(), [&](std::size_t k) {
    std::string text;
    text.reserve(spans[k].second - spans[k].first + head.size() + tail.size() + 2);
    if (k == 0) text.append(head);
    text.push_back('{');
    text.append(bytes.substr(spans[k].first, spans[k].second - spans[k].first));
    text.push_back('}');
    if (k + 1 == spans.size()) text.append(tail);
    ok[k] = read_plain(text, parts[k]) ? 1 : 0;
  });
  for (auto o : ok)
    if (!o) return false;
  if (parts.size() > 1) {
    std::unordered_map<std::string_view, std::size_t> seen;
    for (std::size_t k = 0; k < parts.size(); ++k)
      for (const auto& key : parts[k].keys)
        if (!seen.emplace(key, k).second) return false;
  }
  return true;
}

std::string MapWriter::write(const FlatMap& m, unsigned max_threads) {
  const std::size_t n = m.size();
  std::unordered_map<std::string, Known> next;
  next.reserve(n);
  // Entries to format, by position; the others are taken from what is known.
  std::vector<std::size_t> todo;
  std::vector<std::size_t> weight;
  std::size_t todo_floats = 0;
  std::vector<Known*> slot(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = next.try_emplace(m.keys[i]);
    Known& k = it->second;
    slot[i] = &k;
    if (!fresh) return write_plain(m, max_threads);  // a key listed twice: nothing to remember
    const double* p = m.block.data() + m.offset[i];
    auto old = known_.find(m.keys[i]);
    if (old != known_.end() && old->second.values.size() == m.length[i] &&
        std::memcmp(old->second.values.data(), p, m.length[i] * sizeof(double)) == 0) {
      k = std::move(old->second);
      continue;
    }
    k.values.assign(p, p + m.length[i]);
    k.key_json.clear();
    json::write_string(m.keys[i], k.key_json);
    todo.push_back(i);
    weight.push_back(m.length[i]);
    todo_floats += m.length[i];
  }

  const std::size_t parts = parts_for(todo_floats, todo.size(), max_threads);
  const std::vector<std::size_t> cut = cut_by_weight(weight, todo_floats, parts);
  run_parts(cut.size() - 1, [&](std::size_t k) {
    for (std::size_t t = cut[k]; t < cut[k + 1]; ++t) {
      const std::size_t i = todo[t];
      slot[i]->text = array_text(m.block.data() + m.offset[i], m.length[i]);
    }
  });

  std::size_t size = 2;
  for (std::size_t i = 0; i < n; ++i) size += 4 + slot[i]->key_json.size() + slot[i]->text.size();
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.append(", ");
    out.append(slot[i]->key_json);
    out.append(": ");
    out.append(slot[i]->text);
  }
  out.push_back('}');
  known_ = std::move(next);
  return out;
}

}  // namespace orlith::vstore
