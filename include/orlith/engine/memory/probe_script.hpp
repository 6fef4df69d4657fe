// The memory-store probe's script: the scratch folder, the agent, the
// sample memories it adds and the queries it runs, in order.
#pragma once

#include <array>
#include <span>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace memory {

inline constexpr const char* kAgentId = "test-vector-agent";
inline constexpr const char* kScratch = "./.orlith_test_data";
// The rule line above and below every section title.
inline constexpr const char* kRule = "============================================================";
// How many results each search asks for, and how many characters of a
// result's restatement a line shows.
inline constexpr long kTopK = 3;
inline constexpr long kSnippet = 50;

struct Sample {
  const char* content;
  const char* restatement;
  std::array<const char*, 5> keywords;  // null after the last
  const char* topic;
};

std::span<const Sample> samples() noexcept;
std::span<const char* const> keyword_queries() noexcept;
std::span<const char* const> hybrid_queries() noexcept;

}  // namespace memory
}  // namespace orlith
