// Question analysis of the code search.
#include "orlith/engine/code/code_query.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "orlith/core/text.hpp"

namespace orlith::code {

namespace {

// text::decode advances pos past each code point it reads; the byte count bounds the number of
// code points, hence the reserve.
std::u32string decode_all(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(text::decode(s, pos));
  return out;
}

bool word_at(const std::u32string& s, std::size_t i) noexcept { return i < s.size() && text::is_word(s[i]); }
// Regex "\b" at position i.
bool boundary(const std::u32string& s, std::size_t i) noexcept {
  const bool before = i > 0 && text::is_word(s[i - 1]);
  return before != word_at(s, i);
}

bool is_lower_ascii(char32_t c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_upper_ascii(char32_t c) noexcept { return c >= 'A' && c <= 'Z'; }

// Appends the lower-cased piece when it is at least `min_len` code points.
void add_lowered(std::string_view piece, std::size_t min_len, TermSet& out) {
  // The piece is lowered before it is trimmed, and the length test counts code points of the
  // trimmed text; add ignores duplicates.
  std::string low = text::lower(piece);
  std::string_view t = text::strip(low);
  if (text::length(t) >= min_len) out.add(t);
}

}  // namespace

// ---- vocabulary -------------------------------------------------------------

const kw::StopWords& stop_words() {
  // Membership is tested on exact text, so callers lower words before looking them up.
  static const kw::StopWords s{
      "is",       "the",  "a",     "an",   "and",  "or",    "in",      "on",    "with",  "how",     "what",
      "where",    "to",   "for",   "of",   "can",  "you",   "explain", "from",  "pull",  "context", "only",
      "which",    "does", "do",    "that", "this", "it",    "but",     "not",   "at",    "by",      "are",
      "be",       "been", "has",   "have", "was",  "were",  "show",    "me",    "all",   "about",   "tell",
      "describe", "give", "find",  "list", "get",  "there", "when",    "if",    "then",  "so",      "also",
      "my",       "i",    "we",    "us",   "our",  "your",  "its",     "any",   "some",  "each",    "every",
      "just",     "need", "want",  "like", "use",  "used",  "using",   "would", "could", "should",  "will",
      "shall",    "may",  "might", "must"};
  return s;
}

// broad_question tests each lowered word for exact membership, so "lists" or "showing" do not
// count.
const kw::StopWords& broad_signals() {
  static const kw::StopWords s{"all",      "every",    "list",       "show",      "related",
                               "overview", "relevant", "associated", "connected", "involved"};
  return s;
}

// Keys carry the leading dot and are lower case; split_question lowers the extension from
// extension_of before testing it.
const kw::StopWords& file_extensions() {
  static const kw::StopWords s{".py",   ".js",    ".ts",   ".jsx",    ".tsx",  ".java", ".go",   ".rs",
                               ".rb",   ".php",   ".c",    ".cpp",    ".h",    ".hpp",  ".cs",   ".swift",
                               ".kt",   ".scala", ".vue",  ".svelte", ".html", ".css",  ".scss", ".json",
                               ".yaml", ".yml",   ".toml", ".xml",    ".md",   ".txt",  ".sh",   ".bash",
                               ".sql",  ".r",     ".m",    ".lua",    ".zig"};
  return s;
}

// Rows are found by exact key through find_row, each key appearing once; expand_concepts uses them
// for one level only, so words pulled in here are not expanded again.
const std::vector<VocabRow>& concept_map() {
  static const std::vector<VocabRow> t{
      {"security",
       {"hash",        "sha256",      "token",       "authentication", "password",     "secret", "login",
        "secure",      "permissions", "credentials", "hashed_key",     "bcrypt",       "jwt",    "rate_limit",
        "throttle",    "validation",  "oauth",       "encrypt",        "decrypt",      "ssl",    "tls",
        "certificate", "verify",      "authorize",   "authorisation",  "authorization"}},
      {"auth",
       {"login", "authentication", "password", "token", "session", "oauth", "credentials",
        "sign_in_with_password", "jwt", "bcrypt", "verify"}},
      {"authentication",
       {"login", "password", "oauth", "token", "session", "credentials", "sign_in_with_password",
        "flask-login", "jwt", "bcrypt"}},
      {"authorization", {"oauth", "permissions", "token", "rls", "role", "login_required"}},
      {"infrastructure",
       {"flask", "gevent", "socketio", "server", "render", "daemon", "blueprint", "initialization",
        "monkey_patch", "keep-alive"}},
      {"devops",
       {"render", "daemon", "ping", "keep-alive", "server", "health", "timer", "background", "thread"}},
      {"deployment", {"render", "server", "keep-alive", "daemon", "health", "ping"}},
      {"database",
       {"supabase", "table", "query", "insert", "upsert", "select", "rls", "profiles", "client", "migration",
        "schema", "sql", "engine", "rollback", "sqlalchemy"}},
      {"persistence", {"supabase", "database", "table", "insert", "store", "save", "json"}},
      {"storage",
       {"supabase", "database", "json", "file", "upload", "save", "memory", "rag", "cache", "redis"}},
      {"schema",
       {"migration", "table", "column", "alter", "create", "drop", "rollback", "version_control", "up_sql",
        "down_sql"}},
      {"cache",
       {"memoize", "memoization", "ttl", "decorator", "redis", "lru", "caching", "in_memory", "performance",
        "cache_result"}},
      {"performance",
       {"cache", "memoize", "ttl", "optimize", "speed", "latency", "profiling", "benchmark", "async",
        "concurrent"}},
      {"memoization",
       {"cache", "memoize", "decorator", "ttl", "lru", "caching", "cache_result", "performance",
        "in_memory"}},
      {"onboarding", {"register", "signup", "login", "profile", "dashboard", "welcome"}},
      {"experience", {"user", "page", "template", "render", "form", "dashboard", "explore"}},
      {"validation",
       {"validate", "regex", "email", "password", "check", "form", "username_unique", "whitelist",
        "extension_validation", "pattern", "format"}},
      {"sanitization", {"strip", "lower", "clean", "validate", "escape", "html_escape", "regex"}},
      {"api",
       {"endpoint", "route", "json", "post", "get", "request", "response", "api_key", "rest", "rate_limit",
        "throttle", "middleware"}},
      {"rest", {"endpoint", "route", "json", "post", "get", "request", "response"}},
      {"json", {"jsonify", "json", "response", "api", "parse", "data"}},
      {"response", {"return", "jsonify", "render_template", "redirect", "flash"}},
      {"redirect", {"redirect", "url_for", "flash", "agent_detail", "login_google"}},
      {"rate_limit",
       {"throttle", "ratelimiter", "redis", "middleware", "sliding_window", "max_requests", "client_ip",
        "api"}},
      {"throttle", {"rate_limit", "ratelimiter", "redis", "middleware", "api"}},
  };
  return t;
}

// Same shape as concept_map; inflected forms such as expire and expires have rows of their own
// because lookup is by exact key.
const std::vector<VocabRow>& synonym_map() {
  static const std::vector<VocabRow> t{
      {"forget", {"reset", "forgot", "recover", "lost"}},
      {"forgot", {"reset", "forget", "recover", "lost"}},
      {"protect", {"security", "rate_limit", "throttle", "guard", "defend"}},
      {"overwhelm", {"rate_limit", "throttle", "ddos", "overload", "flood"}},
      {"expire", {"expiry", "ttl", "refresh", "timeout", "renew"}},
      {"expires", {"expiry", "ttl", "refresh", "timeout", "renew"}},
      {"renew", {"refresh", "expiry", "extend", "token"}},
      {"version", {"migration", "version_control", "rollback", "schema"}},
      {"versioned", {"migration", "version_control", "rollback", "schema"}},
      {"memoize", {"cache", "caching", "memoization", "decorator", "ttl"}},
      {"optimize", {"performance", "cache", "speed", "efficient"}},
      {"manage", {"manager", "handler", "controller", "orchestrator"}},
      {"managed", {"manager", "handler", "controller", "orchestrator"}},
      {"interact", {"query", "insert", "update", "delete", "call", "invoke"}},
      {"change", {"update", "modify", "alter", "migration", "edit"}},
      {"changes", {"update", "modify", "alter", "migration", "edit"}},
      {"expensive", {"performance", "cache", "optimize", "slow", "heavy"}},
  };
  return t;
}

// Linear scan for the first row with the key; nullptr when none matches.
const VocabRow* find_row(const std::vector<VocabRow>& table, std::string_view key) noexcept {
  for (const VocabRow& r : table)
    if (r.key == key) return &r;
  return nullptr;
}

// ---- sets ------------------------------------------------------------------

bool TermSet::add(std::string_view t) {
  // The linear search keeps one copy of each term in insertion order, and the return value tells
  // whether this call added it.
  if (contains(t)) return false;
  items_.emplace_back(t);
  return true;
}

bool TermSet::contains(std::string_view t) const noexcept {
  return std::find(items_.begin(), items_.end(), t) != items_.end();
}

void TermSet::remove(std::string_view t) {
  // Since add never stores duplicates, erasing the first match removes the term entirely; a
  // missing term is ignored.
  auto it = std::find(items_.begin(), items_.end(), t);
  if (it != items_.end()) items_.erase(it);
}

// ---- decomposition -----------------------------------------------------------

std::string_view strip_punct(std::string_view s) noexcept {
  // Only ASCII punctuation at the two ends is removed, so "(foo_bar)," becomes "foo_bar" while
  // inner punctuation stays.
  std::size_t b = 0, e = s.size();
  while (b < e && text::is_ascii_punct(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && text::is_ascii_punct(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Terms land in a fixed order: underscore pieces, camel runs, then the whole lowered token.
// "@getUserById," skips the '@', strips the comma and adds get, user, by, id, getuserbyid;
// "MAX_RETRY" adds max and retry, drops its one-letter capitals, then adds max_retry.
void decompose_into(std::string_view token, TermSet& out) {
  std::size_t at = 0;
  while (at < token.size() && token[at] == '@') ++at;
  const std::string_view clean = strip_punct(token.substr(at));
  if (clean.empty()) return;

  if (clean.find('_') != std::string_view::npos) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t cut = clean.find('_', start);
      // A piece between underscores counts if it keeps two code points after lowering and
      // trimming; empty pieces from doubled underscores fall out here.
      add_lowered(clean.substr(start, cut == std::string_view::npos ? cut : cut - start), 2, out);
      if (cut == std::string_view::npos) break;
      start = cut + 1;
    }
  }

  // [a-z]+|[A-Z][a-z]*|... : a lower-case run, or one capital and the lower-
  // case run after it (the second alternative always matches at a capital,
  // so the third is never reached). Only ASCII bytes can be part of a match.
  for (std::size_t i = 0; i < clean.size();) {
    const unsigned char c = static_cast<unsigned char>(clean[i]);
    std::size_t j = i;
    if (is_lower_ascii(c)) {
      while (j < clean.size() && is_lower_ascii(static_cast<unsigned char>(clean[j]))) ++j;
    } else if (is_upper_ascii(c)) {
      ++j;
      while (j < clean.size() && is_lower_ascii(static_cast<unsigned char>(clean[j]))) ++j;
    } else {
      // Digits, underscores and non-ASCII bytes end a run and are skipped, so "v2Api" gives v, too
      // short to keep, and api.
      ++i;
      continue;
    }
    if (j - i >= 2) out.add(text::lower(clean.substr(i, j - i)));
    i = j;
  }
  // The whole cleaned token is added last, whatever its length.
  out.add(text::lower(clean));
}

TermSet decompose_compound(std::string_view token) {
  TermSet out;
  decompose_into(token, out);
  return out;
}

// ---- line numbers ------------------------------------------------------------

namespace {

// Reads a run of decimal digits starting at i (at least one); returns its end.
std::size_t read_digits(const std::u32string& s, std::size_t i, LineNumber& out) {
  // digits stores each digit as '0' plus its value and keeps every digit even after value
  // saturates at the largest int64; the test before multiplying keeps value * 10 + d from
  // overflowing.
  out.digits.clear();
  out.value = 0;
  bool saturated = false;
  for (; i < s.size(); ++i) {
    const int d = text::digit_value(s[i]);
    if (d < 0) break;
    out.digits.push_back(static_cast<char>('0' + d));
    if (!saturated) {
      if (out.value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        saturated = true;
        out.value = std::numeric_limits<std::int64_t>::max();
      } else {
        out.value = out.value * 10 + d;
      }
    }
  }
  return i;
}

// A letter of "line"/"lines" under the case-ignoring match: simple case
// folding onto the ASCII letter.
bool letter_is(char32_t c, char ascii) noexcept {
  // True when text::fold_ascii maps c onto the given ASCII letter.
  return text::fold_ascii(c) == static_cast<char32_t>(ascii);
}

}  // namespace

std::vector<LineNumber> extract_line_numbers(std::string_view query) {
  const std::u32string s = decode_all(query);
  std::vector<LineNumber> out;
  // \blines?\s*:?\s*(\d+), case ignored.
  for (std::size_t i = 0; i < s.size();) {
    // A start needs a boundary before it and at least five code points from i, four for line and
    // one more; no boundary is needed after line, so "lines" and "line:" both go on.
    if (!boundary(s, i) || s.size() - i < 5 || !letter_is(s[i], 'l') || !letter_is(s[i + 1], 'i') ||
        !letter_is(s[i + 2], 'n') || !letter_is(s[i + 3], 'e')) {
      ++i;
      continue;
    }
    std::size_t p = i + 4;
    if (p < s.size() && letter_is(s[p], 's')) ++p;
    while (p < s.size() && text::is_space(s[p])) ++p;
    if (p < s.size() && s[p] == ':') ++p;
    while (p < s.size() && text::is_space(s[p])) ++p;
    // On a match i jumps past the digits; otherwise the scan moves on by one code point.
    if (p < s.size() && text::digit_value(s[p]) >= 0) {
      LineNumber n;
      i = read_digits(s, p, n);
      out.push_back(std::move(n));
    } else {
      ++i;
    }
  }
  // \b(\d{3,})\b: a whole run of digits with no word character around it.
  for (std::size_t i = 0; i < s.size();) {
    if (text::digit_value(s[i]) < 0) {
      ++i;
      continue;
    }
    // e.g. "x123 42 1234 99999" yields only 1234: x123 has a word character before it, 42 is too
    // short and 99999 is not below 50000.
    const bool free_before = i == 0 || !text::is_word(s[i - 1]);
    LineNumber n;
    const std::size_t end = read_digits(s, i, n);
    if (free_before && !word_at(s, end) && end - i >= 3 && n.value < 50000) out.push_back(std::move(n));
    // A run that is glued to a word character on its right cannot match
    // later either: no boundary inside a run of digits.
    i = end;
  }
  return out;
}

// ---- expansion and intent -----------------------------------------------------

TermSet expand_concepts(const TermSet& keywords) {
  // Output starts with the keywords in their order; each keyword's concept words and then its
  // synonym words follow, duplicates dropped.
  TermSet out = keywords;
  for (const std::string& k : keywords.items()) {
    if (const VocabRow* r = find_row(concept_map(), k))
      for (std::string_view w : r->words) out.add(w);
    if (const VocabRow* r = find_row(synonym_map(), k))
      for (std::string_view w : r->words) out.add(w);
  }
  return out;
}

const char* intent_name(Intent i) noexcept {
  switch (i) {
    case Intent::Line:
      return "line";
    case Intent::Broad:
      return "broad";
    case Intent::Usage:
      return "usage";
    case Intent::Concept:
      return "concept";
    case Intent::Symbol:
      break;
  }
  // Symbol, and any value not listed, maps to "symbol".
  return "symbol";
}

namespace {

bool literal_at(const std::u32string& s, std::size_t i, std::string_view lit) noexcept {
  // Compares code points with the bytes of an ASCII literal; i must not exceed s.size(), or the
  // subtraction wraps.
  if (s.size() - i < lit.size()) return false;
  for (std::size_t j = 0; j < lit.size(); ++j)
    if (s[i + j] != static_cast<unsigned char>(lit[j])) return false;
  return true;
}

// \b(alt1|alt2|...)\b somewhere in s, for plain literal alternatives.
bool any_word_literal(const std::u32string& s, std::initializer_list<std::string_view> alts) noexcept {
  // A literal must start and end at a boundary; alternatives may contain a space, as "show me"
  // does, matched as exactly one space.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!boundary(s, i)) continue;
    for (std::string_view a : alts)
      if (literal_at(s, i, a) && boundary(s, i + a.size())) return true;
  }
  return false;
}

}  // namespace

Intent detect_intent(std::string_view query) {
  const std::string low = text::lower(query);
  const std::u32string s = decode_all(low);
  // \bline\s*\d+
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!boundary(s, i) || !literal_at(s, i, "line")) continue;
    std::size_t p = i + 4;
    while (p < s.size() && text::is_space(s[p])) ++p;
    if (p < s.size() && text::digit_value(s[p]) >= 0) return Intent::Line;
  }
  if (any_word_literal(s, {"all", "every", "list", "show me", "overview"})) return Intent::Broad;
  if (any_word_literal(s, {"how is", "where is", "interact", "call"})) return Intent::Usage;
  // \bwhich.*use\b ("." stops at a line feed).
  for (std::size_t i = 0; i < s.size(); ++i) {
    // After which, any later "use" on the same line counts if a boundary follows it; none is
    // needed before it, so "which may reuse it" is Usage too.
    if (!boundary(s, i) || !literal_at(s, i, "which")) continue;
    for (std::size_t p = i + 5; p < s.size() && s[p] != U'\n'; ++p)
      if (literal_at(s, p, "use") && boundary(s, p + 3)) return Intent::Usage;
  }
  // Words outside stop_words are counted: "what does login do" has only login and is Symbol, while
  // "what secures password reset tokens" has four and is Concept.
  std::size_t content_words = 0;
  for (std::string_view w : text::split(low))
    if (!stop_words().contains(w)) ++content_words;
  return content_words > 2 ? Intent::Concept : Intent::Symbol;
}

// ---- the question's file name and routes -----------------------------------------

std::string_view extension_of(std::string_view path) noexcept {
  // Takes the last component after '/' or '\' and returns it from its last dot on, unless only
  // dots precede that dot: "src/app.py" gives ".py", "a.tar.gz" gives ".gz", ".env" and ".." give
  // an empty view.
  const std::size_t sep = path.find_last_of("/\\");
  const std::string_view comp = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const std::size_t dot = comp.rfind('.');
  if (dot == std::string_view::npos) return {};
  for (std::size_t k = 0; k < dot; ++k)
    if (comp[k] != '.') return comp.substr(dot);
  return {};
}

// Words are scanned in order; the first whose stripped form ends in a listed extension becomes the
// filter and stops the scan, so later route tokens are not collected. "how does auth.py hash
// passwords" gives filter auth.py and clean query "how does  hash passwords", both spaces kept.
QuestionParts split_question(std::string_view query) {
  QuestionParts parts;
  parts.clean_query.assign(query);
  for (std::string_view word : text::split(query)) {
    const std::string_view clean = strip_punct(word);
    if (clean.empty()) continue;
    const std::string_view ext = extension_of(clean);
    if (!ext.empty() && file_extensions().contains(text::lower(ext))) {
      parts.has_filter = true;
      parts.file_filter.assign(clean);
      // Drop the whole whitespace-separated occurrences of the word as
      // written; the text around them stays as it was, then is trimmed.
      std::string rest;
      rest.reserve(query.size());
      std::size_t pos = 0;
      for (std::string_view w : text::split(query)) {
        // The offset comes from the view's data pointer, relying on text::split returning views
        // into query; the raw word, punctuation included, is compared, so "auth.py?" and "auth.py"
        // differ here.
        const std::size_t at = static_cast<std::size_t>(w.data() - query.data());
        rest.append(query.substr(pos, at - pos));
        if (w != word) rest.append(w);
        pos = at + w.size();
      }
      rest.append(query.substr(pos));
      parts.clean_query.assign(text::strip(rest));
      break;
    }
    // A word with a slash and no extension, such as /api/login, is kept as a route token.
    if (clean.find('/') != std::string_view::npos && ext.empty()) parts.route_tokens.emplace_back(clean);
  }
  // A query that was only the file name becomes "summary overview", which broad_question then
  // treats as broad through overview.
  if (parts.clean_query.empty()) parts.clean_query = "summary overview";
  parts.broad = broad_question(parts.clean_query);
  return parts;
}

bool broad_question(std::string_view query) {
  const std::string lowered = text::lower(query);
  for (std::string_view w : text::split(lowered))
    if (broad_signals().contains(w)) return true;
  return false;
}

// ---- paths ---------------------------------------------------------------------------

std::string normpath(std::string_view path) {
  // Drops '.' and empty components and resolves '..' against the one before; a leading "//" stays
  // two slashes, three or more become one. "a/./b/../c" gives "a/c", "../x" stays, "/../x" gives
  // "/x" as '..' at the root is dropped, and "a/.." or "" give ".".
  if (path.empty()) return ".";
  std::size_t initial = 0;
  if (path[0] == '/')
    initial = (path.size() > 1 && path[1] == '/' && (path.size() == 2 || path[2] != '/')) ? 2 : 1;
  std::vector<std::string_view> comps;
  std::size_t i = 0;
  // The bound is inclusive so the text after the last slash is read as a final component; a
  // trailing slash gives an empty one that is skipped.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view c = path.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    // '..' is kept when a relative path has nothing before it to remove, or when it follows
    // another '..'.
    if (c != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == ".."))
      comps.push_back(c);
    else if (!comps.empty())
      comps.pop_back();
  }
  std::string out(initial, '/');
  for (std::size_t k = 0; k < comps.size(); ++k) {
    if (k) out.push_back('/');
    out.append(comps[k]);
  }
  return out.empty() ? std::string(".") : out;
}

namespace {
std::string_view base_name(std::string_view p) noexcept {
  const std::size_t s = p.rfind('/');
  return s == std::string_view::npos ? p : p.substr(s + 1);
}
}  // namespace

FileFilter::FileFilter(std::string_view filter) {
  // Backslashes become slashes and everything is lowered; base_ is the part after the last slash,
  // e.g. "src\Auth.py" gives filter src/auth.py and base auth.py.
  std::string unified(filter);
  std::replace(unified.begin(), unified.end(), '\\', '/');
  filter_ = text::lower(unified);
  base_.assign(base_name(filter_));
}

bool FileFilter::passes(std::string_view file_path) const {
  // The path is lowered but its backslashes are not converted. It passes if it contains the whole
  // filter or its base name contains the filter's base: with filter auth.py, both lib/auth.py and
  // app/oauth.py pass.
  const std::string low = text::lower(file_path);
  if (text::contains(low, filter_)) return true;
  return text::contains(base_name(low), base_);
}

}  // namespace orlith::code
