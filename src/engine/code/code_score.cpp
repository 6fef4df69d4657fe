// Chunk scoring of the code question search.
#include "orlith/engine/code/code_score.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "orlith/core/numeric.hpp"
#include "orlith/core/text.hpp"

namespace orlith::code {

namespace {

// A run character is a lowercase ASCII letter, a digit or an underscore. Uppercase letters end a
// run, so callers pass text that is already lowered; otherwise "Foo" would give only "oo".
bool is_run_char(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Calls f once for each maximal run of run characters, in order, as a view into s. Empty runs are
// never passed. For example, "get_user(id)" gives "get_user" and then "id".
template <class F>
void each_run(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_run_char(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && is_run_char(static_cast<unsigned char>(s[j]))) ++j;
    f(s.substr(i, j - i));
    i = j;
  }
}

// Builds the message in Python's AttributeError wording. For example, attr_error("int", "lower")
// gives "'int' object has no attribute 'lower'".
Error attr_error(const char* type, const char* attr) {
  Error e;
  e.type = Error::Type::Attribute;
  e.message = std::string("'") + type + "' object has no attribute '" + attr + "'";
  return e;
}
Error type_error(std::string msg) {
  Error e;
  e.type = Error::Type::Type;
  e.message = std::move(msg);
  return e;
}

// Throws a copy of e as an exception of type Error, so any check in this file can abort the whole
// call that reached it.
[[noreturn]] void raise(const Error& e) { throw e; }

// A function-local static empty list, so postings() can return a reference even for a term it
// doesn't know.
const std::vector<Corpus::Posting>& no_postings() {
  static const std::vector<Corpus::Posting> none;
  return none;
}

}  // namespace

// Hashes each adjacent byte pair to one of 256 bits: h >> 6 picks word 0 to 3 and h & 63 picks the
// bit. For "ab": 97*31+98 = 3105, and 3105 & 255 = 33, which sets bit 33 of word 0. A string
// shorter than two bytes gives an empty mask.
PairMask PairMask::of(std::string_view s) noexcept {
  PairMask m;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const unsigned h = (static_cast<unsigned char>(s[i - 1]) * 31u + static_cast<unsigned char>(s[i])) & 255u;
    m.bits[h >> 6] |= std::uint64_t{1} << (h & 63u);
  }
  return m;
}

// Adds every run of the already lowered text to out.
void word_runs(std::string_view lowered, TermSet& out) {
  each_run(lowered, [&](std::string_view r) { out.add(r); });
}

// ---- corpus -----------------------------------------------------------------

std::uint32_t Vocabulary::intern(std::string_view t) {
  // The only thread that changes the map may read it unlocked.
  auto it = ids_.find(t);
  // A known term keeps its id, so each id stands for the same text for the life of the vocabulary.
  if (it != ids_.end()) return it->second;
  // New ids are the current map size, so ids are dense from 0 in the order terms first appear.
  const auto id = static_cast<std::uint32_t>(ids_.size());
  // The key string is built before the lock is taken, so its allocation happens outside the
  // exclusive section.
  std::string key(t);
  // The exclusive lock covers only the insert, so readers in find() never see the map mid-change.
  const std::unique_lock<std::shared_mutex> adding(adding_);
  ids_.emplace(std::move(key), id);
  return id;
}

// Takes a shared lock and returns -1 for an absent term. Otherwise it returns the id widened to
// int64, so every uint32 id and the -1 marker fit in one type.
std::int64_t Vocabulary::find(std::string_view t) const {
  const std::shared_lock<std::shared_mutex> reading(adding_);
  auto it = ids_.find(t);
  return it == ids_.end() ? -1 : static_cast<std::int64_t>(it->second);
}

// A null vocabulary is replaced by a fresh private one. Passing one in lets several corpora share
// term ids, which build_from_json needs before it can reuse old segments.
Corpus::Corpus(std::shared_ptr<Vocabulary> vocab)
    : vocab_(vocab ? std::move(vocab) : std::make_shared<Vocabulary>()) {}

// Moves the open segment, if any, to the end of segments_. Afterwards open_ is null, so the next
// add_chunk must start a new context.
void Corpus::seal() {
  if (open_) segments_.push_back(std::move(open_));
  open_.reset();
}

// The leading 0 in term_start makes term_start[k] to term_start[k+1] the term range of chunk k.
// add_chunk pushes each chunk's end.
void Corpus::add_context(ContextView ctx) {
  seal();
  open_ = std::make_shared<Segment>();
  open_->ctx = std::move(ctx);
  open_->term_start.push_back(0);
}

// The prebuilt segment is shared through its pointer, not rebuilt. Sealing first keeps segments in
// the order they were added.
void Corpus::add_segment(std::shared_ptr<const Segment> seg) {
  seal();
  segments_.push_back(std::move(seg));
}

// seen_[id] holds the number of the last chunk that added the term. The first occurrence in a
// chunk appends (id, flags). Later ones OR their flags into that entry, found by scanning only the
// current chunk's terms, so each chunk lists each id once. seen_ grows with 1024 spare slots so
// that not every new id forces a resize.
void Corpus::add_term(std::string_view t, std::uint8_t flags) {
  const std::uint32_t id = vocab_->intern(t);
  if (id >= seen_.size()) seen_.resize(static_cast<std::size_t>(id) + 1024, 0);
  auto& terms = open_->terms;
  if (seen_[id] != chunk_no_) {
    seen_[id] = chunk_no_;
    terms.emplace_back(id, flags);
    return;
  }
  for (std::size_t k = open_->term_start.back(); k < terms.size(); ++k)
    if (terms[k].first == id) {
      terms[k].second |= flags;
      return;
    }
}

// Opens an empty context if none is open. chunk_no_ is advanced before any term is added, so seen_
// entries left by the previous chunk no longer match.
void Corpus::add_chunk(const ChunkFields& f) {
  if (!open_) add_context(ContextView());
  ++chunk_no_;
  ChunkView v;
  v.text_error = f.text_error;
  v.type_error = f.type_error;
  v.start = f.start;
  v.end = f.end;
  // When a text error is set, no texts are lowered and no terms are added, so the chunk can never
  // be found through postings.
  if (f.text_error.type == Error::Type::None) {
    text::lower_into(f.name, v.name);
    text::lower_into(f.summary, v.summary);
    text::lower_into(f.content, v.content);
    TermSet parts;
    std::string low;
    for (const std::string& k : f.keywords) {
      low.clear();
      text::lower_into(k, low);
      // Whole keywords count toward document frequency. Their decomposed parts below only join the
      // bag.
      add_term(low, kInBag | kInStats);
      parts = TermSet();
      decompose_into(k, parts);
      for (const std::string& p : parts.items()) add_term(p, kInBag);
    }
    each_run(v.summary, [&](std::string_view r) { add_term(r, kInBag | kInStats | kInSummary); });
    each_run(v.content, [&](std::string_view r) { add_term(r, kInBag | kInStats | kInContent); });
    // An empty name still adds the empty term with kIsName, but without kInStats, so it never
    // counts toward document frequency.
    const std::uint8_t name_stats = v.name.empty() ? 0 : kInStats;
    parts = TermSet();
    decompose_into(v.name, parts);
    for (const std::string& p : parts.items()) add_term(p, kInBag | kIsNamePart | name_stats);
    add_term(v.name, kInBag | kIsName | name_stats);
  }
  // The type is lowered only when it was read without error; otherwise it stays empty.
  if (f.type_error.type == Error::Type::None) v.type = text::lower(f.type);
  // The masks are built even for chunks with errors, from whatever name and summary they hold,
  // possibly empty.
  v.name_pairs = PairMask::of(v.name);
  v.summary_pairs = PairMask::of(v.summary);
  // The parent is the name before the first dot. For example, "user.save" gives a parent_len of 4.
  const std::size_t dot = v.name.find('.');
  if (dot != std::string::npos) {
    v.has_dot = true;
    v.parent_len = dot;
  }
  open_->chunks.push_back(std::move(v));
  // Pushed after the chunk, so term_start always has one more entry than chunks.
  open_->term_start.push_back(static_cast<std::uint32_t>(open_->terms.size()));
}

// Lays out only the segments past contexts_.size(), that is, those not laid out by an earlier
// finish. postings_ is sized to the whole vocabulary, which can include ids added by other corpora
// sharing it.
void Corpus::finish() {
  seal();
  // Contexts laid out by an earlier finish keep their places and postings:
  // chunks only come after them, so each posting list stays in chunk order.
  postings_.resize(vocab_->size());
  for (std::size_t si = contexts_.size(); si < segments_.size(); ++si) {
    const Segment& seg = *segments_[si];
    ContextView ctx = seg.ctx;
    // first and count give the context's range of positions in flat_.
    ctx.first = flat_.size();
    ctx.count = seg.chunks.size();
    for (std::size_t k = 0; k < seg.chunks.size(); ++k) {
      // The chunk's place in flat_ is the chunk number stored in every posting and used by
      // Selection.
      const auto idx = static_cast<std::uint32_t>(flat_.size());
      flat_.push_back(&seg.chunks[k]);
      for (std::uint32_t t = seg.term_start[k]; t < seg.term_start[k + 1]; ++t) {
        std::vector<Posting>& p = postings_[seg.terms[t].first];
        // terms_ counts the distinct terms that have at least one posting.
        if (p.empty()) ++terms_;
        p.push_back({idx, seg.terms[t].second});
      }
    }
    contexts_.push_back(std::move(ctx));
  }
}

// An unknown id, or one interned after the last finish so that it lies past postings_, gets the
// shared empty list.
const std::vector<Corpus::Posting>& Corpus::postings(std::string_view term) const {
  const std::int64_t id = vocab_->find(term);
  return id < 0 || static_cast<std::size_t>(id) >= postings_.size() ? no_postings()
                                                                    : postings_[static_cast<std::size_t>(id)];
}

// ---- reading JSON records ------------------------------------------------------

namespace {

// "x".lower() of a text value that may be absent; false with `err` set.
bool json_text(const json::Value& obj, std::string_view key, std::string& out, Error& err) {
  // An absent key leaves out unchanged and counts as success.
  const json::Value* v = obj.find(key);
  if (v == nullptr) return true;
  // A non-text value sets the error the lower call would give, naming the value's type.
  if (!v->is_string()) {
    err = attr_error(kw::type_name(*v), "lower");
    return false;
  }
  // The value is stored as given; Corpus::add_chunk lowers it.
  out.assign(v->as_string());
  return true;
}

// An absent key returns a default LineValue. Numbers and booleans are kept as doubles. Anything
// else has ok cleared and its type name kept for the error line_signal raises.
LineValue json_line(const json::Value& obj, std::string_view key) {
  LineValue lv;
  const json::Value* v = obj.find(key);
  if (v == nullptr) return lv;
  if (v->is_number() || v->is_bool()) {
    lv.value = v->as_double();
    lv.type = kw::type_name(*v);
    return lv;
  }
  lv.ok = false;
  lv.type = kw::type_name(*v);
  return lv;
}

}  // namespace

// Resets out first, so one ChunkFields reused across chunks carries nothing over. A non-object
// chunk gets the same error for its texts and its type, and both line values are marked not ok.
void fields_from_json(const json::Value& chunk, ChunkFields& out) {
  out = ChunkFields();
  if (!chunk.is_object()) {
    out.text_error = attr_error(kw::type_name(chunk), "get");
    out.type_error = out.text_error;
    out.start.ok = out.end.ok = false;
    return;
  }
  if (const json::Value* kws = chunk.find("keywords")) {
    if (kws->is_array()) {
      // Stops at the first non-text keyword, keeping the ones before it and setting the text
      // error.
      for (const json::Value& k : kws->array()) {
        if (!k.is_string()) {
          out.text_error = attr_error(kw::type_name(k), "lower");
          break;
        }
        out.keywords.emplace_back(k.as_string());
      }
    } else if (kws->is_string()) {
      // A text is walked character by character.
      std::string_view s = kws->as_string();
      for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t at = pos;
        // text::decode moves pos past one character, so each character of the text becomes its own
        // keyword.
        text::decode(s, pos);
        out.keywords.emplace_back(s.substr(at, pos - at));
      }
    } else if (kws->is_object()) {
      // An object yields its member names as keywords.
      for (const json::Member& m : kws->object()) out.keywords.push_back(m.first);
    } else {
      out.text_error = type_error(std::string("'") + kw::type_name(*kws) + "' object is not iterable");
    }
  }
  // Text fields are read only when the keywords were read without error. The && chain stops at the
  // first bad field and leaves the later ones empty.
  if (out.text_error.type == Error::Type::None) {
    json_text(chunk, "summary", out.summary, out.text_error) &&
        json_text(chunk, "content", out.content, out.text_error) &&
        json_text(chunk, "name", out.name, out.text_error);
  }
  // The type is read on its own, into type_error, so a chunk can have good texts and a bad type,
  // or the reverse.
  json_text(chunk, "type", out.type, out.type_error);
  out.start = json_line(chunk, "start_line");
  out.end = json_line(chunk, "end_line");
}

namespace {

// Arrays, texts and objects can be walked. An absent key, a null pointer here, cannot.
bool walkable(const json::Value* chunks) {
  return chunks != nullptr && (chunks->is_array() || chunks->is_string() || chunks->is_object());
}

}  // namespace

// Errors are recorded, not raised. select raises them only for contexts it actually gathers.
ContextView context_from_json(const json::Value& context) {
  ContextView ctx;
  if (!context.is_object()) {
    ctx.chunks_error = attr_error(kw::type_name(context), "get");
    return ctx;
  }
  if (const json::Value* p = context.find("file_path")) {
    if (p->is_string()) {
      ctx.path.assign(p->as_string());
    } else {
      // A non-text path is marked Other with its type name kept for the messages in select.
      ctx.path_kind = ContextView::Path::Other;
      ctx.path_type = kw::type_name(*p);
    }
  }
  const json::Value* chunks = context.find("chunks");
  // An absent "chunks" key is no error and gives a context with no chunks.
  if (chunks != nullptr && !walkable(chunks))
    ctx.chunks_error = type_error(std::string("'") + kw::type_name(*chunks) + "' object is not iterable");
  return ctx;
}

void add_context_from_json(Corpus& corpus, const json::Value& context) {
  // A context is added for every record, even a broken one, so context positions match record
  // positions; build_from_json's reuse check depends on that.
  corpus.add_context(context_from_json(context));
  const json::Value* chunks = context.is_object() ? context.find("chunks") : nullptr;
  if (!walkable(chunks)) return;
  ChunkFields f;
  // Adds a chunk carrying the get error for a non-object element, so bad elements still take up
  // chunk places.
  auto add_bad = [&](const char* type) {
    f = ChunkFields();
    f.text_error = attr_error(type, "get");
    f.type_error = f.text_error;
    f.start.ok = f.end.ok = false;
    corpus.add_chunk(f);
  };
  if (chunks->is_array()) {
    for (const json::Value& c : chunks->array()) {
      fields_from_json(c, f);
      corpus.add_chunk(f);
    }
  } else if (chunks->is_string()) {
    // Walked character by character: every element is a text, not a map.
    std::string_view s = chunks->as_string();
    for (std::size_t pos = 0; pos < s.size();) {
      text::decode(s, pos);
      add_bad("str");
    }
  } else {
    // Walking an object yields its keys, which are texts, so each member becomes one bad chunk.
    for (std::size_t i = 0; i < chunks->object().size(); ++i) add_bad("str");
  }
}

void build_from_json(Corpus& corpus, const json::Value& records, const Corpus* old,
                     const json::Value* old_records) {
  // A non-array list gives an empty corpus with a fresh vocabulary, dropping the one the caller
  // had.
  if (!records.is_array()) {
    corpus = Corpus();  // nothing held: no vocabulary kept either
    corpus.finish();
    return;
  }
  // Unchanged records (equal to one of the old list, found by position or
  // by file path) keep their segments.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_path;
  // Old segments keep term ids from the old vocabulary, so reuse needs the same vocabulary and one
  // context per old record.
  const bool reuse = old != nullptr && old_records != nullptr && old_records->is_array() &&
                     old->vocabulary() == corpus.vocabulary() &&
                     old->contexts().size() == old_records->array().size();
  if (reuse)
    for (std::size_t i = 0; i < old_records->array().size(); ++i) {
      const json::Value& r = old_records->array()[i];
      const json::Value* p = r.is_object() ? r.find("file_path") : nullptr;
      // Maps each text file path to the positions of the old records with that path. The views
      // point into old_records, which stays alive for this call.
      if (p != nullptr && p->is_string()) by_path[p->as_string()].push_back(i);
    }
  const auto& recs = records.array();
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const json::Value& r = recs[i];
    if (reuse) {
      const auto& olds = old_records->array();
      std::int64_t hit = -1;
      // The same position with an equal record is tried first. Otherwise the first equal old
      // record with the same path is used.
      if (i < olds.size() && olds[i] == r) {
        hit = static_cast<std::int64_t>(i);
      } else if (const json::Value* p = r.is_object() ? r.find("file_path") : nullptr; p && p->is_string()) {
        auto it = by_path.find(p->as_string());
        if (it != by_path.end())
          for (std::size_t j : it->second)
            if (olds[j] == r) {
              hit = static_cast<std::int64_t>(j);
              break;
            }
      }
      if (hit >= 0) {
        // The old segment is shared, not rebuilt; finish() gives it new flat positions.
        corpus.add_segment(old->segment(static_cast<std::size_t>(hit)));
        continue;
      }
    }
    add_context_from_json(corpus, r);
  }
  corpus.finish();
  // A fresh vocabulary holds exactly the corpus's terms; a shared one grown
  // past twice that (plus the allowance) is dropped. Its size stays bounded
  // by what the list holds, at the cost of one full build each time the
  // terms of dropped records come to outnumber the held ones.
  constexpr std::size_t kStaleTerms = 4096;
  // For example, a corpus holding 10,000 terms is rebuilt once the vocabulary passes 24,096 ids.
  // The rebuild parses every record again into a fresh vocabulary and drops all reused segments.
  if (corpus.vocabulary()->size() > 2 * corpus.terms() + kStaleTerms) {
    corpus = Corpus();
    for (const json::Value& r : recs) add_context_from_json(corpus, r);
    corpus.finish();
  }
}

// ---- the question ----------------------------------------------------------------

TermSet question_keywords(std::string_view query) {
  TermSet out;
  // Each word is lowered and stripped of punctuation. Empty words and stop words are dropped. The
  // rest are added both whole and split into parts.
  for (std::string_view w : text::split(query)) {
    const std::string low = text::lower(w);
    const std::string_view cleaned = strip_punct(low);
    if (cleaned.empty() || stop_words().contains(cleaned)) continue;
    out.add(cleaned);
    decompose_into(cleaned, out);
  }
  // Removes any empty term that decomposition may have added.
  out.remove("");
  return out;
}

void finish_prepare(PreparedQuery& q, std::string_view query, const std::vector<std::string>& route_tokens) {
  for (const std::string& tok : route_tokens) {
    const std::string_view pat = strip_punct(tok);
    // The whole pattern is kept as written, for the route match in compute.
    q.routes.emplace_back(pat);
    std::size_t start = 0;
    for (;;) {
      // Splits the pattern at slashes and adds each non-empty, non-stop piece, lowered, to q.all.
      // For example, "/api/users" adds "api" and "users".
      const std::size_t cut = pat.find('/', start);
      const std::string_view piece = pat.substr(start, cut == std::string_view::npos ? cut : cut - start);
      if (!piece.empty() && !stop_words().contains(piece)) q.all.add(text::lower(piece));
      if (cut == std::string_view::npos) break;
      start = cut + 1;
    }
  }
  std::vector<std::string> words;
  const std::string lowered = text::lower(query);
  for (std::string_view w : text::split(lowered))
    if (!stop_words().contains(w)) words.emplace_back(w);
  // Pairs of consecutive non-stop words. For example, "open user file" gives "open user" and "user
  // file".
  for (std::size_t i = 0; i + 1 < words.size(); ++i) q.pairs.push_back(words[i] + " " + words[i + 1]);
  static const kw::StopWords type_words{"class",     "function", "module", "block",  "import", "classes",
                                        "functions", "modules",  "blocks", "method", "methods"};
  // Each type word found among the keywords adds itself and its form with every trailing s
  // removed. For example, "functions" adds "function" and "functions".
  for (const std::string& k : q.all.items()) {
    if (!type_words.contains(k)) continue;
    std::string_view trimmed = k;
    while (!trimmed.empty() && trimmed.back() == 's') trimmed.remove_suffix(1);
    q.type_targets.emplace_back(trimmed);
    q.type_targets.push_back(k);
  }
}

// Route pieces are added by finish_prepare after expand_concepts, so they are never expanded.
// compute treats only the first own.size() items of all as the question's own words.
PreparedQuery prepare(std::string_view query, const std::vector<std::string>& route_tokens) {
  PreparedQuery q;
  q.intent = detect_intent(query);
  q.own = question_keywords(query);
  q.all = expand_concepts(q.own);
  q.lines = extract_line_numbers(query);
  finish_prepare(q, query, route_tokens);
  return q;
}

// ---- gathering -----------------------------------------------------------------------

Selection select(const Corpus& corpus, const std::vector<std::string>* paths, const FileFilter* filter) {
  // Contexts are visited in corpus order, so selection positions follow flat chunk order.
  Selection sel;
  const auto& ctxs = corpus.contexts();
  for (std::size_t ci = 0; ci < ctxs.size(); ++ci) {
    const ContextView& c = ctxs[ci];
    if (paths != nullptr) {
      // A non-text path raises only when a path list is given. Otherwise such a context passes
      // unchecked.
      if (c.path_kind != ContextView::Path::Text)
        raise(type_error(std::string("expected str, bytes or os.PathLike object, not ") + c.path_type));
      const std::string norm = normpath(c.path);
      // The normalized path must equal an entry of the list exactly.
      if (std::find(paths->begin(), paths->end(), norm) == paths->end()) continue;
    }
    if (filter != nullptr) {
      if (c.path_kind != ContextView::Path::Text) raise(attr_error(c.path_type, "lower"));
      if (!filter->passes(c.path)) continue;
    }
    // The file is counted before its chunks error is raised. Any raise aborts the whole selection.
    ++sel.files;
    if (c.chunks_error.type != Error::Type::None) raise(c.chunks_error);
    for (std::size_t k = 0; k < c.count; ++k) {
      // chunks and context_of grow together, so position i in each describes the same selected
      // chunk.
      sel.chunks.push_back(static_cast<std::uint32_t>(c.first + k));
      sel.context_of.push_back(static_cast<std::uint32_t>(ci));
    }
  }
  return sel;
}

// ---- signals ---------------------------------------------------------------------------

namespace {
// Declared ahead so vector_signal can use it before its definition.
double finish_signal(double dot, double norm_q, double norm_c) noexcept;
}  // namespace

// Euclidean length of v. An empty vector gives 0.
double plain_norm(const double* v, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s = s + v[i] * v[i];
  return std::sqrt(s);
}

// The dot product covers only the shorter of the two lengths.
double vector_signal(const double* q, std::size_t nq, double norm_q, const double* c, std::size_t nc,
                     double norm_c) noexcept {
  const std::size_t n = nq < nc ? nq : nc;
  double dot = 0.0;
  for (std::size_t i = 0; i < n; ++i) dot = dot + q[i] * c[i];
  return finish_signal(dot, norm_q, norm_c);
}

namespace {

// A zero norm is replaced by 1, so a zero vector gives dot itself rather than a division by zero.
// Negative and NaN results become 0. For example, a dot of 3 with norms 2 and 3 gives 0.5.
double finish_signal(double dot, double norm_q, double norm_c) noexcept {
  const double mq = norm_q == 0.0 ? 1.0 : norm_q;
  const double mc = norm_c == 0.0 ? 1.0 : norm_c;
  const double p = mq * mc;
  if (p == 0.0) return 0.0;
  const double s = dot / p;
  return s > 0.0 ? s : 0.0;
}

}  // namespace

// Each sum is still accumulated in index order, so every output equals what vector_signal gives
// for that item. Groups whose common lengths differ fall back to one item at a time.
void vector_signals(const double* q, std::size_t nq, double norm_q, const VecRef* items, std::size_t count,
                    double* out) noexcept {
  std::size_t k = 0;
  // Four items of one common length at a time: four independent sums.
  for (; k + 4 <= count; k += 4) {
    const std::size_t n = std::min(nq, items[k].n);
    if (std::min(nq, items[k + 1].n) != n || std::min(nq, items[k + 2].n) != n ||
        std::min(nq, items[k + 3].n) != n) {
      for (std::size_t j = k; j < k + 4; ++j)
        out[j] = vector_signal(q, nq, norm_q, items[j].data, items[j].n, items[j].norm);
      continue;
    }
    const double *a = items[k].data, *b = items[k + 1].data, *c = items[k + 2].data, *d = items[k + 3].data;
    // The next four vectors are asked for while these are summed (each lies
    // in a block of its own, where the hardware would start late).
    const bool ahead = k + 8 <= count;
    // Without a full next group, the pointers fall back to the current vectors with length 0, so
    // no prefetch is issued.
    const double* const na = ahead ? items[k + 4].data : a;
    const double* const nb = ahead ? items[k + 5].data : b;
    const double* const nc = ahead ? items[k + 6].data : c;
    const double* const nd = ahead ? items[k + 7].data : d;
    const std::size_t na_n = ahead ? std::min(n, items[k + 4].n) : 0,
                      nb_n = ahead ? std::min(n, items[k + 5].n) : 0,
                      nc_n = ahead ? std::min(n, items[k + 6].n) : 0,
                      nd_n = ahead ? std::min(n, items[k + 7].n) : 0;
    double sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
    std::size_t i = 0;
    // Steps in blocks of eight doubles, one prefetch per vector per block. The loop below sums the
    // leftover tail.
    for (; i + 8 <= n; i += 8) {
      if (i < na_n) __builtin_prefetch(na + i);
      if (i < nb_n) __builtin_prefetch(nb + i);
      if (i < nc_n) __builtin_prefetch(nc + i);
      if (i < nd_n) __builtin_prefetch(nd + i);
      for (std::size_t j = i; j < i + 8; ++j) {
        const double x = q[j];
        sa = sa + x * a[j];
        sb = sb + x * b[j];
        sc = sc + x * c[j];
        sd = sd + x * d[j];
      }
    }
    for (; i < n; ++i) {
      const double x = q[i];
      sa = sa + x * a[i];
      sb = sb + x * b[i];
      sc = sc + x * c[i];
      sd = sd + x * d[i];
    }
    out[k] = finish_signal(sa, norm_q, items[k].norm);
    out[k + 1] = finish_signal(sb, norm_q, items[k + 1].norm);
    out[k + 2] = finish_signal(sc, norm_q, items[k + 2].norm);
    out[k + 3] = finish_signal(sd, norm_q, items[k + 3].norm);
  }
  // The last items that don't fill a group of four are scored one at a time.
  for (; k < count; ++k) out[k] = vector_signal(q, nq, norm_q, items[k].data, items[k].n, items[k].norm);
}

// Fixed weights for the vector score replace the caller's alpha for every intent except Concept.
double effective_alpha(Intent intent, double alpha) noexcept {
  switch (intent) {
    case Intent::Symbol:
      return 0.35;
    case Intent::Usage:
      return 0.4;
    case Intent::Broad:
      return 0.45;
    case Intent::Line:
      return 0.3;
    case Intent::Concept:
      break;
  }
  return alpha;
}

namespace {

// Per-chunk totals: idf of the question's own terms in the bag, counts of expansion-only hits and
// of own terms in the summary and content, and name match flags.
struct Acc {
  double idf_sum = 0.0;
  std::uint32_t expanded = 0, summary = 0, content = 0;
  bool hit = false, name_eq = false, name_part = false;
};

double line_signal(const ChunkView& v, const std::vector<LineNumber>& lines) {
  if (lines.empty()) return 0.0;
  // Start and end both exactly 0 count as unknown and score 0. Otherwise a non-numeric end raises
  // a Python-style TypeError.
  const bool start_zero = v.start.ok && v.start.value == 0.0;
  const bool end_zero = v.end.ok && v.end.value == 0.0;
  if (start_zero && end_zero) return 0.0;
  if (!v.start.ok || !v.end.ok)
    raise(type_error(std::string("unsupported operand type(s) for -: '") + v.end.type + "' and '" +
                     v.start.type + "'"));
  const double start = v.start.value, end = v.end.value;
  const double diff = end - start;
  const double span = diff > 1.0 ? diff : 1.0;
  double best = 0.0;
  for (const LineNumber& n : lines) {
    const double ln = static_cast<double>(n.value);
    if (start <= ln && ln <= end) {
      const double t = 20.0 / span;
      const double tight = t < 1.0 ? t : 1.0;
      const double s = 0.5 + 0.4 * tight;
      if (s > best) best = s;
    } else if (std::fabs(ln - start) <= 10.0 || std::fabs(ln - end) <= 10.0) {
      if (0.3 > best) best = 0.3;
    }
  }
  return best;
}

// The keyword and line signals of every selected chunk.
std::vector<Signals> compute(const Corpus& corpus, const Selection& sel, const PreparedQuery& q) {
  const std::size_t n = sel.chunks.size();
  std::vector<Signals> out(n);

  // Position of each corpus chunk in the selection (only selected ones).
  std::vector<std::uint32_t> pos_of;
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // Maps flat chunk numbers to selection positions. kNone marks chunks outside the selection,
  // whose postings are skipped.
  pos_of.assign(corpus.size(), kNone);
  for (std::size_t i = 0; i < n; ++i) pos_of[sel.chunks[i]] = static_cast<std::uint32_t>(i);

  // The statistics meet every gathered chunk's texts first.
  for (std::size_t i = 0; i < n; ++i) {
    const ChunkView& v = corpus.chunk(sel.chunks[i]);
    if (v.text_error.type != Error::Type::None) raise(v.text_error);
  }

  // An empty selection uses 1 document, so the logarithm stays defined.
  const double total_docs = static_cast<double>(n == 0 ? 1 : n);
  std::vector<double> idf(q.all.size(), 0.0);
  const std::size_t n_own = q.own.size();
  double idf_total = 0.0;
  // Only the own terms, the first n_own of q.all, get an idf. For example, 9 documents with df 4
  // give ln(10/5)+1, about 1.693. Expansions keep 0.
  for (std::size_t j = 0; j < n_own; ++j) {
    std::size_t df = 0;
    for (const auto& p : corpus.postings(q.all.items()[j]))
      if ((p.flags & kInStats) && pos_of[p.chunk] != kNone) ++df;
    idf[j] = std::log((total_docs + 1.0) / (static_cast<double>(df) + 1.0)) + 1.0;
    idf_total = idf_total + idf[j];
  }
  // With no own terms the total stays 0 and is set to 1 to avoid dividing by zero.
  if (idf_total == 0.0) idf_total = 1.0;

  const bool has_kw = !q.all.empty();
  std::vector<Acc> acc(has_kw ? n : 0);
  if (has_kw) {
    for (std::size_t j = 0; j < q.all.size(); ++j) {
      const bool own = j < n_own;
      for (const auto& p : corpus.postings(q.all.items()[j])) {
        const std::uint32_t at = pos_of[p.chunk];
        if (at == kNone) continue;
        Acc& a = acc[at];
        // Only bag hits set hit: own terms add their idf and expansions add to the count. Summary
        // and content counts take own terms only, while name flags take any term.
        if (p.flags & kInBag) {
          a.hit = true;
          if (own)
            a.idf_sum = a.idf_sum + idf[j];
          else
            ++a.expanded;
        }
        if (own && (p.flags & kInSummary)) ++a.summary;
        if (own && (p.flags & kInContent)) ++a.content;
        if (p.flags & kIsName) a.name_eq = true;
        if (p.flags & kIsNamePart) a.name_part = true;
      }
    }
  }
  std::vector<std::size_t> long_kw;  // query keywords of 4 or more code points
  std::vector<PairMask> kw_pairs, pair_pairs;
  // all_set lets a chunk's parent be looked up against every query term at once.
  std::unordered_map<std::string_view, bool> all_set;
  for (std::size_t j = 0; j < q.all.size(); ++j) {
    if (text::length(q.all.items()[j]) >= 4) long_kw.push_back(j);
    kw_pairs.push_back(PairMask::of(q.all.items()[j]));
    all_set.emplace(q.all.items()[j], true);
  }
  for (const std::string& pr : q.pairs) pair_pairs.push_back(PairMask::of(pr));

  for (std::size_t i = 0; i < n; ++i) {
    const ChunkView& v = corpus.chunk(sel.chunks[i]);
    if (has_kw) {
      const Acc& a = acc[i];
      double base = 0.0;
      if (a.hit) {
        // Each expansion-only hit adds 0.03. For example, an idf sum of 1.5 out of 3 with 2
        // expansions gives 0.35 + 0.06 = 0.41, capped at 1.
        const double credit = static_cast<double>(a.expanded) * 0.3 * 0.1;
        const double b = a.idf_sum / idf_total * 0.7 + credit;
        base = b < 1.0 ? b : 1.0;
      }
      double name_boost = 0.0;
      // Boosts in tiers: whole name equal to a term gives 0.8, a name part 0.5, otherwise a term
      // inside the name 0.4. The pair mask is checked before the substring search.
      if (a.name_eq) {
        name_boost = 0.8;
      } else if (a.name_part) {
        name_boost = 0.5;
      } else {
        for (std::size_t j = 0; j < q.all.size(); ++j)
          if (v.name_pairs.may_hold(kw_pairs[j]) && v.name.find(q.all.items()[j]) != std::string::npos) {
            name_boost = 0.4;
            break;
          }
      }
      // a.summary is nonzero only if own terms exist, so n_own is never 0 here. For example, 2 of
      // 4 own terms give 0.2.
      const double summary_boost =
          a.summary ? static_cast<double>(a.summary) / static_cast<double>(n_own) * 0.4 : 0.0;
      double content_boost = 0.0;
      if (!v.content.empty() && a.content) {
        const double c = static_cast<double>(a.content) / static_cast<double>(n_own) * 0.35;
        content_boost = c < 0.35 ? c : 0.35;
      }
      double route_boost = 0.0;
      // The route pattern is searched as written in the lowered content and summary.
      for (const std::string& r : q.routes)
        if (v.content.find(r) != std::string::npos || v.summary.find(r) != std::string::npos) {
          route_boost = 0.6;
          break;
        }
      // The type error is raised only here, so it matters only when the question has keywords.
      if (v.type_error.type != Error::Type::None) raise(v.type_error);
      double type_boost = 0.0;
      if (!v.type.empty())
        for (const std::string& t : q.type_targets)
          if (t == v.type) {
            type_boost = 0.2;
            break;
          }
      double rel_boost = 0.0;
      // The parent earns 0.3 if it equals a query term, or if it contains a keyword of at least
      // four code points. The name mask serves for the parent because the parent is a prefix of
      // the name.
      if (v.has_dot) {
        if (all_set.count(v.parent()) != 0) {
          rel_boost = 0.3;
        } else {
          for (std::size_t j : long_kw)
            if (v.name_pairs.may_hold(kw_pairs[j]) &&
                v.parent().find(q.all.items()[j]) != std::string_view::npos) {
              rel_boost = 0.3;
              break;
            }
        }
      }
      double bigram = 0.0;
      for (std::size_t j = 0; j < q.pairs.size(); ++j)
        if (v.summary_pairs.may_hold(pair_pairs[j]) && v.summary.find(q.pairs[j]) != std::string::npos) {
          bigram = 0.25;
          break;
        }
      // For example, base 0.41 with a name boost of 0.5 and a summary boost of 0.2 sums to 1.11,
      // which is capped to 1.
      const double total =
          base + name_boost + summary_boost + content_boost + route_boost + type_boost + rel_boost + bigram;
      out[i].kw = total < 1.0 ? total : 1.0;
    }
    // The line signal is computed even when the question has no keywords.
    out[i].line = line_signal(v, q.lines);
  }
  return out;
}

}  // namespace

std::vector<Signals> signals(const Corpus& corpus, const Selection& sel, const PreparedQuery& q) {
  return compute(corpus, sel, q);
}

std::vector<Scored> rank(const Corpus& corpus, const Selection& sel, const PreparedQuery& q,
                         const std::vector<double>& vec, double alpha, std::int64_t top_k) {
  const std::vector<Signals> sig = compute(corpus, sel, q);
  const double ea = effective_alpha(q.intent, alpha);
  std::vector<Scored> kept;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const double final_score = vec[i] * ea + sig[i].kw * (1.0 - ea) + sig[i].line;
    // Scores of 0.01 or less are dropped. The rest are rounded to three places and indexed by
    // selection position.
    if (final_score > 0.01) kept.push_back({static_cast<std::uint32_t>(i), num::round3(final_score)});
  }
  // The sort is stable, so tied chunks keep their selection order before the cut to top_k.
  num::stable_sort_descending(kept, [](const Scored& s) { return s.score; });
  kept.resize(num::first_n(kept.size(), top_k));
  return kept;
}

// Gathers the same terms add_chunk flags with kInStats for a chunk without a text error: whole
// lowered keywords, summary and content runs, and the name with its parts only when the name is
// non-empty.
TermSet stats_bag(const ChunkFields& f) {
  TermSet out;
  for (const std::string& k : f.keywords) out.add(text::lower(k));
  word_runs(text::lower(f.summary), out);
  word_runs(text::lower(f.content), out);
  const std::string name = text::lower(f.name);
  if (!name.empty()) {
    out.add(name);
    decompose_into(name, out);
  }
  return out;
}

}  // namespace orlith::code
