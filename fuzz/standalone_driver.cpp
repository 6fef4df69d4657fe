// Runs a libFuzzer target without libFuzzer (for compilers without
// -fsanitize=fuzzer): each file named on the command line, then a bounded
// number of seeded random mutations of those files.
//   driver [-runs=N] [-seed=S] FILE...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  long runs = 100000;
  unsigned long seed = 1;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      runs = std::strtol(argv[i] + 6, nullptr, 10);
    } else if (std::strncmp(argv[i], "-seed=", 6) == 0) {
      seed = std::strtoul(argv[i] + 6, nullptr, 10);
    } else {
      std::ifstream f(argv[i], std::ios::binary);
      inputs.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  if (inputs.empty()) inputs.emplace_back("{}");
  for (const std::string& s : inputs) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());

  static const char kAlphabet[] = "{}[],:\"\\ \n0123456789-+.eEnultrfasINyu\x00\x1f\x7f\x80\xbf\xc3\xa9\xe2\xed\xa0\xf0\xff";
  std::mt19937_64 rnd(seed);
  for (long r = 0; r < runs; ++r) {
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
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  std::printf("%ld runs over %zu inputs: ok\n", runs, inputs.size());
  return 0;
}
