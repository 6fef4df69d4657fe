// Runs a libFuzzer target without libFuzzer (for compilers without
// -fsanitize=fuzzer): each input named on the command line (a file, or every
// file of a folder), then seeded random mutations of those inputs until N
// runs are done or S seconds have passed, whichever comes first.
//   driver [-runs=N] [-seed=S] [-max_total_time=S] FILE|FOLDER...
// Other libFuzzer flags ("-name=value") are accepted and ignored, so one
// command line serves both builds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Runs the target on a copy of `s` in a block of exactly its size, as
// libFuzzer does, so that the address sanitizer sees any read past the end.
void run_one(const std::string& s) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[s.size() ? s.size() : 1]);
  if (!s.empty()) std::memcpy(copy.get(), s.data(), s.size());
  LLVMFuzzerTestOneInput(copy.get(), s.size());
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    std::exit(2);
  }
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 100000;
  unsigned long seed = 1;
  long max_seconds = 0;  // 0: no time bound
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      runs = std::strtol(argv[i] + 6, nullptr, 10);
    } else if (std::strncmp(argv[i], "-seed=", 6) == 0) {
      seed = std::strtoul(argv[i] + 6, nullptr, 10);
    } else if (std::strncmp(argv[i], "-max_total_time=", 16) == 0) {
      max_seconds = std::strtol(argv[i] + 16, nullptr, 10);
    } else if (argv[i][0] == '-') {
      continue;  // a libFuzzer flag this driver does not use
    } else if (std::filesystem::is_directory(argv[i])) {
      // Sorted, so that a seed gives the same run everywhere.
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(argv[i]))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) inputs.push_back(read_all(f));
    } else {
      inputs.push_back(read_all(argv[i]));
    }
  }
  if (inputs.empty()) inputs.emplace_back("{}");
  for (const std::string& s : inputs) run_one(s);

  // JSON tokens, path separators and bytes around the UTF-8 boundaries.
  static const char kAlphabet[] =
      "{}[],:\"\\ \n/_0123456789-+.eEnultrfasINyu\x00\x1f\x7f\x80\xbf\xc3\xa9\xe2\xed\xa0\xf0\xff";
  std::mt19937_64 rnd(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
  long r = 0;
  for (; r < runs; ++r) {
    if (max_seconds > 0 && (r & 255) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    std::string s = inputs[rnd() % inputs.size()];
    int edits = 1 + static_cast<int>(rnd() % 8);
    for (int e = 0; e < edits; ++e) {
      size_t pos = s.empty() ? 0 : rnd() % (s.size() + 1);
      char c = kAlphabet[rnd() % (sizeof kAlphabet - 1)];
      switch (rnd() % 4) {
        case 0:
          if (!s.empty()) s.erase(std::min(pos, s.size() - 1), 1);
          break;
        case 1:
          s.insert(pos, 1, c);
          break;
        case 2:
          if (!s.empty()) s[std::min(pos, s.size() - 1)] = c;
          break;
        default: {
          // Duplicate a slice (grows nesting and repeats).
          if (s.empty()) break;
          size_t a = rnd() % s.size();
          size_t len = 1 + rnd() % std::min<size_t>(64, s.size() - a);
          s.insert(pos, s.substr(a, len));
          break;
        }
      }
    }
    if (s.size() > (1u << 20)) s.resize(1u << 20);
    run_one(s);
  }
  std::printf("%ld runs over %zu inputs: ok\n", r, inputs.size());
  return 0;
}
