// Regular expressions over code points (see regex.hpp).
#define PCRE2_CODE_UNIT_WIDTH 32
#include "orlith/core/regex.hpp"

#include <stdexcept>
#include <string>

#include <pcre2.h>

#include "orlith/core/text.hpp"

namespace orlith::regex {

namespace {

// Python has no backtracking limit; ours is high enough never to be met by
// the system's patterns on any realistic text.
constexpr uint32_t kMatchLimit = 1000000000u;

// A repeated group keeps one backtracking frame per repetition: long runs
// (a 100 000-character CamelCase word) need far more than PCRE2's default
// 32 KiB of JIT stack. The stack is reserved up to its maximum and used as
// needed; beyond it the interpreter, with its heap limit raised, takes over.
constexpr std::size_t kJitStackStart = 64 * 1024;
constexpr std::size_t kJitStackMax = 256 * 1024 * 1024;
constexpr uint32_t kHeapLimitKiB = 4u * 1024 * 1024;

struct MatchState {
  pcre2_match_data* data = pcre2_match_data_create(4, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
  MatchState() {
    if (context == nullptr) return;
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kMatchLimit);
    pcre2_set_heap_limit(context, kHeapLimitKiB);
    if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchState() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    if (stack != nullptr) pcre2_jit_stack_free(stack);
  }
};

MatchState& state() {
  thread_local MatchState s;
  if (s.data == nullptr || s.context == nullptr) throw std::bad_alloc();
  return s;
}

}  // namespace

std::u32string to_u32(std::string_view wtf8) {
  std::u32string out(wtf8.size(), U'\0');
  char32_t* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(wtf8.data());
  std::size_t pos = 0, n = 0;
  while (pos < wtf8.size()) {
    if (p[pos] < 0x80) {
      o[n++] = p[pos++];
    } else {
      o[n++] = text::decode(wtf8, pos);
    }
  }
  out.resize(n);
  return out;
}

void append_wtf8(std::string& out, std::u32string_view s) {
  for (char32_t c : s) text::append_utf8(out, c);
}

Pattern::Pattern(const char* source) {
  std::u32string src;
  for (const char* p = source; *p; ++p) src.push_back(static_cast<unsigned char>(*p));
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (cc == nullptr) throw std::bad_alloc();
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src.data()), src.size(), 0, &err, &off, cc);
  pcre2_compile_context_free(cc);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, 256);
    std::string msg = "regex does not compile at " + std::to_string(off) + ": ";
    for (PCRE2_UCHAR* p = buf; *p; ++p) msg.push_back(static_cast<char>(*p));
    throw std::invalid_argument(msg);
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is missing
  code_ = code;
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Pattern::next(std::u32string_view subject, std::size_t start, Span (&g)[3]) const {
  MatchState& st = state();
  int rc = pcre2_match(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                       subject.size(), start, 0, st.data, st.context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                     subject.size(), start, PCRE2_NO_JIT, st.data, st.context);
  }
  if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  if (rc <= 0) return false;  // no match, or a limit met: the scan ends
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(st.data);
  for (int i = 0; i < 3; ++i) {
    if (i < rc && ov[2 * i] != PCRE2_UNSET) {
      g[i] = Span{ov[2 * i], ov[2 * i + 1], true};
    } else {
      g[i] = Span{};
    }
  }
  return true;
}

bool Pattern::search(std::u32string_view subject) const {
  Span g[3];
  return next(subject, 0, g);
}

}  // namespace orlith::regex
