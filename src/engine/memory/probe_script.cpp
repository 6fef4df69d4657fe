/*
 * Fixed sample records and two sets of query strings, exposed as spans over constant arrays that
 * live for the whole program.
 */
#include "orlith/engine/memory/probe_script.hpp"

namespace orlith::memory {

namespace {

// Each sample holds two wordings of one statement, a list of terms ended by nullptr, and a topic
// label.
constexpr Sample kSamples[] = {
    {"User's name is Mirela",
     "The user introduced themselves as Mirela",
     {"name", "Mirela", "introduction", nullptr},
     "personal information"},
    {"User likes Python programming",
     "Mirela expressed that she enjoys programming in Python",
     {"Python", "programming", "preferences", nullptr},
     "technical preferences"},
    {"User's favorite color is blue",
     "Mirela mentioned that her favorite color is blue",
     {"color", "blue", "favorite", "preferences", nullptr},
     "personal preferences"},
    {"User works at Quintaro",
     "Mirela works as a software engineer at Quintaro company",
     {"work", "Quintaro", "software engineer", "job", nullptr},
     "employment"},
    {"User prefers dark mode",
     "Mirela prefers using dark mode theme in applications",
     {"dark mode", "theme", "preferences", "UI", nullptr},
     "UI preferences"},
};

// Queries that reuse words appearing in the samples' texts or terms.
constexpr const char* kKeywordQueries[] = {
    "Python programming",
    "What is Mirela's favorite color?",
    "dark mode preferences",
    "Where does Mirela work?",
};

// A second set of queries, each paraphrasing one of the sample topics.
constexpr const char* kHybridQueries[] = {
    "user's programming language preference",
    "personal details about the user",
    "what theme does the user like",
    "employment information",
};

}  // namespace

// The spans view static arrays, so they stay valid after return and need no copying.
std::span<const Sample> samples() noexcept { return kSamples; }
std::span<const char* const> keyword_queries() noexcept { return kKeywordQueries; }
std::span<const char* const> hybrid_queries() noexcept { return kHybridQueries; }

}  // namespace orlith::memory
