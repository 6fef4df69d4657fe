// Keyword enrichment, question hints and embedding text of code chunks.
#include "orlith/engine/code/code_enrich.hpp"

#include <string>
#include <unordered_set>

#include "orlith/core/regex.hpp"
#include "orlith/core/text.hpp"

namespace orlith::code {

namespace {

using regex::Pattern;
using regex::Span;

// The three macros splice pattern text into the literals below and are undefined right after
// Patterns, so they reach no other code in this file.
#define W ORLITH_RE_W
#define S ORLITH_RE_S
// "[\.\w]" / "[\w.]"
#define WD "[.\\p{L}\\p{N}_]"

// One ASCII letter as Python's re matches it under IGNORECASE: either case,
// and for "i" also U+0130 and U+0131, for "k" the Kelvin sign, for "s" the
// long s.
std::string caseless_letter(char c) {
  // Upper-case ASCII is folded first, so 'J' and 'j' both yield [jJ]; the extra code points for i,
  // k and s go inside the same class, e.g. 'k' gives [kK\x{212A}].
  char lo = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // Anything that is not an ASCII letter comes back unchanged, which is how the '|' separators and
  // the '_' of words like send_email pass through bounded_words as plain pattern text.
  if (lo < 'a' || lo > 'z') return std::string(1, c);
  std::string out = "[";
  out += lo;
  out += static_cast<char>(lo - 'a' + 'A');
  if (lo == 'i') out += "\\x{130}\\x{131}";
  if (lo == 'k') out += "\\x{212A}";
  if (lo == 's') out += "\\x{17F}";
  out += ']';
  return out;
}

// "\b(?:w1|w2|...)\b" with case ignored, for words made of word characters
// only: the boundaries are then "no word character before" and "none after".
#define NOT_AFTER_W "(?<!" W ")"
// Each character of the bar-separated list goes through caseless_letter, so "jwt|api" becomes the
// lookbehind, then (?:[jJ][wW][tT]|[aA][pP][iI]), then the lookahead; with capture set, the
// alternation is group 1 instead of a non-capturing group.
std::string bounded_words(const char* words, bool capture) {
  std::string out = NOT_AFTER_W;
  out += capture ? "(" : "(?:";
  for (const char* p = words; *p; ++p) out += caseless_letter(*p);
  return out + ")(?!" W ")";
}

// All patterns are compiled together once and shared by enrich_keywords, hints_over and
// embedding_text; the callbacks below take the whole match, group 1 and group 2 as Spans.
struct Patterns {
  // names
  Pattern camel{"[a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$)"};
  // camel_piece keeps only the lower-case-run and capital-plus-lower-case alternatives and is
  // applied to each dot-separated piece of a name.
  Pattern camel_piece{"[a-z]+|[A-Z][a-z]*"};
  // sources
  Pattern decorator_name{"@(" W "+" WD "*)"};
  // Takes the decorator together with one parenthesised argument list containing no ')', verbatim,
  // for the Decorators line of embedding_text.
  Pattern decorator_whole{"@" W "+" WD "*(?:\\([^)]*\\))?"};
  // Captures a quoted name of word characters passed first to a query-builder call, e.g.
  // db.insert( 'users' ) gives "users"; single or double quotes are accepted.
  Pattern table{"\\.(?:query|insert|update|delete|select|from)" S "*\\(" S "*['\"](" W "+)['\"]"};
  Pattern route{"@" W "+\\.route" S "*\\(" S "*['\"]([^'\"]+)['\"]"};
  // Group 1 is the raw text between the brackets, e.g. "'GET', 'POST'"; enrich_keywords pulls
  // single-quoted words out of it, while embedding_text shows it unchanged.
  Pattern methods{"methods" S "*=" S "*\\[([^\\]]+)\\]"};
  Pattern quoted_word{"'(" W "+)'"};
  // Both the module after from and the name after import match, so "from a.b import c" yields
  // "a.b" and "c".
  Pattern import_name{"(?:from|import)" S "+(" WD "+)"};
  // "except (A, B)" yields nothing, since the capture must begin with a word character right after
  // the whitespace.
  Pattern exception{"(?:raise|except)" S "+(" W "+)"};
  // Possessive runs: a word run gives nothing back to "\.", "\s" or "\(".
  Pattern call{"(" W "++)\\.(" W "++)" S "*+\\("};
  // table_call is a quick gate in hints_over; table_hint then captures the names, and unlike table
  // it leaves out select and from.
  Pattern table_call{"\\.(?:query|insert|update|delete)" S "*\\("};
  Pattern table_hint{"\\.(?:query|insert|update|delete)" S "*\\(" S "*['\"](" W "+)['\"]"};
  // summaries
  Pattern capitalised{NOT_AFTER_W "([A-Z][a-z]+(?:[A-Z][a-z]+)*)(?!" W ")"};
  // Matching ignores case, so "redis" or "Jwt" in a summary also match; the whole match is lowered
  // before it is added.
  Pattern acronym{bounded_words("JWT|API|SQL|HTTP|REST|OAuth|TTL|Redis|CORS", false).c_str()};
  // question topics
  Pattern security{bounded_words("bcrypt|jwt|token|hash|encrypt|password", true).c_str()};
  Pattern caching{bounded_words("cache|ttl|memoize|lru", true).c_str()};
  Pattern limits{bounded_words("rate|throttle|limit", true).c_str()};
  Pattern email{bounded_words("email|send_email|smtp", true).c_str()};
};

#undef W
#undef S
#undef WD
#undef NOT_AFTER_W

const Patterns& patterns() {
  // A function-local static is built on the first call, with initialisation that the language
  // makes thread-safe, and reused afterwards.
  static const Patterns p;
  return p;
}

// Insertion-ordered set of texts. A chunk's sets hold a few dozen members:
// a linear scan beats hashing until the set grows large.
class OrderedSet {
 public:
  // Below kScanLimit the vector is searched linearly; when the 48th distinct text arrives, seen_
  // is seeded with every item, and from then on the hash set alone decides duplicates, so at or
  // above the limit seen_ holds exactly the texts in items_.
  void add(std::string s) {
    if (items_.size() < kScanLimit) {
      for (const auto& k : items_)
        if (k == s) return;
      items_.push_back(std::move(s));
      if (items_.size() == kScanLimit) seen_.insert(items_.begin(), items_.end());
      return;
    }
    if (seen_.insert(s).second) items_.push_back(std::move(s));
  }
  // Callers move out of this vector only after their last add, since edits through it would not
  // reach seen_.
  std::vector<std::string>& items() { return items_; }

 private:
  static constexpr std::size_t kScanLimit = 48;
  std::vector<std::string> items_;
  std::unordered_set<std::string> seen_;
};

// str.lower() of a matched span.
std::string lower32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c >= 0x80) return text::lower(regex::to_wtf8(s));
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
  }
  return out;
}

// Python's str.split(sep) for a one-character separator: empty parts kept.
template <class F>
void split_at(std::string_view s, char sep, F&& fn) {
  // An empty input gives one empty call; "/api/login" split at '/' gives "", "api" and "login",
  // and callers skip or filter the empty parts themselves.
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    fn(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
}

// Distinct group-1 texts of every match, in first-seen order.
std::vector<std::string> distinct_group1(const Pattern& p, std::u32string_view subject) {
  // Used for table names and exceptions, so a name raised three times is listed once, at its first
  // position.
  OrderedSet out;
  p.each(subject, [&](const Span&, const Span& g1, const Span&) { out.add(regex::to_wtf8(g1.of(subject))); });
  return std::move(out.items());
}

bool is_stop_keyword(std::string_view k) {
  // Compared exactly, so only lower-case forms are dropped; most generated keywords are lowered,
  // but given keywords and the raw name are not.
  return k == "self" || k == "cls" || k == "none" || k == "true" || k == "false";
}

}  // namespace

// Order matters because OrderedSet keeps first positions: given keywords, name parts, content
// findings, summary terms, then the type. For "UserService.get_by_id" this adds the name, then
// user, service, get, by, id from its camel runs, userservice.get from the underscore split, and
// userservice and get_by_id from the dot split, repeats ignored.
std::vector<std::string> enrich_keywords(const std::vector<std::string_view>& given, const ChunkText& f) {
  const Patterns& P = patterns();
  OrderedSet kw;
  for (std::string_view k : given) kw.add(std::string(k));

  if (!f.name.empty()) {
    kw.add(std::string(f.name));
    std::u32string name = regex::to_u32(f.name);
    P.camel.each(name, [&](const Span& m, const Span&, const Span&) {
      // Span length is in code points, so single letters such as the X of getX are skipped.
      if (m.end - m.begin >= 2) kw.add(lower32(m.of(name)));
    });
    if (f.name.find('_') != std::string_view::npos) {
      split_at(f.name, '_', [&](std::string_view piece) {
        // Underscore pieces shorter than two code points are skipped here; a leading or doubled
        // underscore yields an empty piece that fails this test.
        if (text::length(piece) >= 2) kw.add(text::lower(piece));
      });
    }
    if (f.name.find('.') != std::string_view::npos) {
      split_at(f.name, '.', [&](std::string_view piece) {
        // Dot pieces are added whatever their length; the final filter still removes those shorter
        // than two.
        kw.add(text::lower(piece));
        std::u32string p32 = regex::to_u32(piece);
        P.camel_piece.each(p32, [&](const Span& m, const Span&, const Span&) {
          if (m.end - m.begin >= 2) kw.add(lower32(m.of(p32)));
        });
      });
    }
  }

  if (!f.content.empty()) {
    std::u32string c = regex::to_u32(f.content);
    P.decorator_name.each(c, [&](const Span&, const Span& g, const Span&) { kw.add(lower32(g.of(c))); });
    std::vector<std::string> tables;
    // Table names are gathered first so that every bare name precedes every "_table" form, e.g.
    // users, orders, users_table, orders_table.
    P.table.each(c, [&](const Span&, const Span& g, const Span&) { tables.push_back(lower32(g.of(c))); });
    for (const auto& t : tables) kw.add(t);
    for (const auto& t : tables) kw.add(t + "_table");
    P.route.each(c, [&](const Span&, const Span& g, const Span&) {
      std::string route = lower32(g.of(c));
      kw.add(route);
      // "/api/login" adds the whole lowered route and then api and login; empty pieces from
      // leading or doubled slashes are skipped.
      split_at(route, '/', [&](std::string_view piece) {
        if (!piece.empty()) kw.add(std::string(piece));
      });
    });
    P.methods.each(c, [&](const Span&, const Span& g, const Span&) {
      std::u32string_view inner = g.of(c);
      P.quoted_word.each(inner,
                         [&](const Span&, const Span& q, const Span&) { kw.add(lower32(q.of(inner))); });
    });
    P.import_name.each(c, [&](const Span&, const Span& g, const Span&) {
      std::u32string_view mod = g.of(c);
      std::size_t dot = mod.rfind(U'.');
      // Only the last dotted component is kept, so "os.path" adds "path".
      kw.add(lower32(dot == std::u32string_view::npos ? mod : mod.substr(dot + 1)));
    });
    P.exception.each(c, [&](const Span&, const Span& g, const Span&) { kw.add(lower32(g.of(c))); });
    P.call.each(c, [&](const Span&, const Span& obj, const Span& meth) {
      // Objects of one code point and the receivers self and cls are skipped; methods need two
      // code points too.
      if (obj.end - obj.begin >= 2) {
        std::string o = lower32(obj.of(c));
        if (o != "self" && o != "cls") kw.add(std::move(o));
      }
      if (meth.end - meth.begin >= 2) kw.add(lower32(meth.of(c)));
    });
  }

  if (!f.summary.empty()) {
    std::u32string s = regex::to_u32(f.summary);
    P.capitalised.each(s, [&](const Span&, const Span& g, const Span&) { kw.add(lower32(g.of(s))); });
    P.acronym.each(s, [&](const Span& m, const Span&, const Span&) { kw.add(lower32(m.of(s))); });
  }

  if (!f.type.empty()) kw.add(text::lower(f.type));

  std::vector<std::string> out;
  for (auto& k : kw.items()) {
    // The final pass drops anything shorter than two code points and the stop keywords, keeping
    // first-seen order; items are moved out, so kw is spent afterwards.
    if (text::length(k) >= 2 && !is_stop_keyword(k)) out.push_back(std::move(k));
  }
  return out;
}

namespace {

// c must be the UTF-32 form of f.content, converted once by the caller. Hints are appended in a
// fixed priority, name questions, tables, security, caching, limits, email, then summary phrases,
// and only the first five survive the cut at the end.
std::vector<std::string> hints_over(const ChunkText& f, std::u32string_view c) {
  const Patterns& P = patterns();
  std::vector<std::string> hints;
  const std::string name(f.name);
  if (f.type == "class") {
    hints.push_back("What does the " + name + " class do?");
    hints.push_back("How does " + name + " work?");
  } else if (f.type == "function" || f.type == "method") {
    // For "Auth.login" base is "login"; the third hint takes the text before the first dot, so
    // "a.b.c" asks how a handles c.
    std::size_t last = name.rfind('.');
    std::string base = last == std::string::npos ? name : name.substr(last + 1);
    hints.push_back("What does " + base + " do?");
    hints.push_back("How does " + base + " work?");
    if (last != std::string::npos)
      hints.push_back("How does " + name.substr(0, name.find('.')) + " handle " + base + "?");
  }
  if (!f.content.empty()) {
    // Each distinct table adds two hints, so a dotted method name (three hints) plus one table
    // already reaches five and every topic hint is cut.
    if (P.table_call.search(c)) {
      for (const auto& t : distinct_group1(P.table_hint, c)) {
        hints.push_back("Which functions interact with the " + t + " table?");
        hints.push_back("How is the " + t + " table used?");
      }
    }
    if (P.security.search(c)) {
      hints.push_back("How is security implemented?");
      hints.push_back("What security measures are in place?");
    }
    if (P.caching.search(c)) {
      hints.push_back("How is caching used?");
      hints.push_back("How to improve performance?");
    }
    if (P.limits.search(c)) {
      hints.push_back("How are API endpoints protected?");
      hints.push_back("What prevents too many requests?");
    }
    if (P.email.search(c)) hints.push_back("How are emails sent?");
  }
  if (!f.summary.empty()) {
    // Plain substring tests on the lowered summary, so "passwords" or "preset" also count.
    std::string s = text::lower(f.summary);
    if (text::contains(s, "reset") && text::contains(s, "password"))
      hints.push_back("What happens when a user forgets their password?");
    if (text::contains(s, "migration")) hints.push_back("How are database schema changes managed?");
    if (text::contains(s, "refresh") && text::contains(s, "token"))
      hints.push_back("What happens when a token expires?");
  }
  if (hints.size() > 5) hints.resize(5);
  return hints;
}

}  // namespace

std::vector<std::string> qa_hints(const ChunkText& f) { return hints_over(f, regex::to_u32(f.content)); }

std::string embedding_text(const EmbeddingInput& in) {
  const Patterns& P = patterns();
  const ChunkText& f = in.fields;
  const std::u32string c = regex::to_u32(f.content);
  std::vector<std::string> own_hints;
  // Caller-supplied hints are used as they are; otherwise they are computed here, and with
  // type_text unset the type is cleared so no name questions arise, only content and summary ones.
  const std::vector<std::string>* hints = in.hints;
  if (hints == nullptr) {
    ChunkText hf = f;
    if (!in.type_text) hf.type = {};
    own_hints = hints_over(hf, c);
    hints = &own_hints;
  }
  std::vector<std::string> lines;
  // The head line is "type name" trimmed, so an empty type leaves just the name; type_true lets
  // the line appear even when the name is empty.
  if (!f.name.empty() || in.type_true) {
    std::string head(f.type);
    head += ' ';
    head += f.name;
    lines.emplace_back(text::strip(head));
  }
  std::size_t last_dot = f.name.rfind('.');
  if (last_dot != std::string_view::npos) {
    // Splits at the last dot, so "a.b.c" becomes method c of class a.b, unlike hints_over, which
    // takes the owner from before the first dot.
    lines.push_back("Method " + std::string(f.name.substr(last_dot + 1)) + " of class " +
                    std::string(f.name.substr(0, last_dot)));
  }
  if (!f.summary.empty()) lines.emplace_back(f.summary);
  if (!f.content.empty()) {
    // Content is shortened by text::head with a limit of 600.
    lines.emplace_back(text::head(f.content, 600));
    auto joined = [](const char* label, const std::vector<std::string>& items, const char* sep) {
      std::string l = label;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) l += sep;
        l += items[i];
      }
      return l;
    };
    std::vector<std::string> found;
    // Decorators and HTTP method lists keep every match, repeats included, whereas tables and
    // exceptions below go through distinct_group1.
    P.decorator_whole.each(
        c, [&](const Span& m, const Span&, const Span&) { found.push_back(regex::to_wtf8(m.of(c))); });
    if (!found.empty()) lines.push_back(joined("Decorators: ", found, ", "));
    found.clear();
    P.methods.each(
        c, [&](const Span&, const Span& g, const Span&) { found.push_back(regex::to_wtf8(g.of(c))); });
    if (!found.empty()) lines.push_back(joined("HTTP methods: ", found, ", "));
    found = distinct_group1(P.table, c);
    if (!found.empty()) lines.push_back(joined("Database tables: ", found, ", "));
    found = distinct_group1(P.exception, c);
    if (!found.empty()) lines.push_back(joined("Exceptions: ", found, ", "));
  }
  if (!hints->empty()) {
    std::string l = "Related questions: ";
    for (std::size_t i = 0; i < hints->size(); ++i) {
      if (i) l += " | ";
      l += (*hints)[i];
    }
    lines.push_back(std::move(l));
  }
  if (in.keywords && !in.keywords->empty()) {
    std::string l = "Keywords: ";
    for (std::size_t i = 0; i < in.keywords->size(); ++i) {
      if (i) l += ", ";
      l += (*in.keywords)[i];
    }
    lines.push_back(std::move(l));
  }
  if (!in.lines.empty()) lines.push_back("Lines: " + std::string(in.lines));
  // Lines are joined by single line feeds, with none at the end.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string normalise_whitespace(std::string_view content) {
  // Joins the parts text::split yields with single spaces; if it yields none, the result is empty.
  std::string out;
  out.reserve(content.size());
  for (std::string_view part : text::split(content)) {
    if (!out.empty()) out += ' ';
    out.append(part);
  }
  return out;
}

bool has_surrogate(std::string_view s) noexcept {
  // A surrogate's WTF-8 form is ED A0..BF xx; no well-formed UTF-8 has it.
  for (std::size_t i = s.find('\xED'); i != std::string_view::npos; i = s.find('\xED', i + 1)) {
    // A second byte whose top three bits are 101 lies in A0..BF: "\xED\xA0\x80" returns true,
    // while "\xED\x9F\xBF", a code point just below the surrogates, does not.
    if (i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) return true;
  }
  return false;
}

}  // namespace orlith::code
