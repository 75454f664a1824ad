// A bounded random-mutation run of the request reader's property (request_fuzz.h), so every
// build exercises it; clang builds also get the coverage-guided libFuzzer target.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kv/shared/protocol/request_fuzz.h"

namespace kv::shared::protocol {
namespace {

// Each directory entry becomes one input, opened in binary so that CR and LF bytes arrive
// unchanged. The iteration order is unspecified, so an index into the result need not name the
// same file on another machine.
std::vector<std::string> LoadCorpus() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(ZV_READER_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Mutations that reach the reader's edges: digits and signs in length lines, huge lengths,
// CR/LF removal and insertion, splices of two inputs, truncation.
std::string Mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  // Several sit on a limit in reader.h: 16385 is one above kUnauthenticatedMaxBulk, 65536 equals
  // kMaxHeaderBudget, and 9223372036854775807 is INT64_MAX.
  static const std::vector<std::string> kTokens = {"9223372036854775807",
                                                   "9223372036854775806",
                                                   "18446744073709551615",
                                                   "-1",
                                                   "0",
                                                   "2147483648",
                                                   "\r\n",
                                                   "\n",
                                                   "*",
                                                   "$",
                                                   "16385",
                                                   "65536",
                                                   "\"",
                                                   "\xe3\x80\x80"};
  // Yields an index below n, or 0 for n == 0, which keeps the modulo from dividing by zero.
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    // The + 1 lets `at` equal s.size(), so an insertion can also append, and an empty string still
    // has one valid position.
    const size_t at = pick(s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(at, kTokens[pick(kTokens.size())]);
        break;
      case 2:
        // Removes 1 to 8 bytes; erase stops at the end of the string when fewer are left.
        if (at < s.size()) s.erase(at, 1 + pick(8));
        break;
      case 3: {
        const std::string& other = corpus[pick(corpus.size())];
        const size_t from = pick(other.size() + 1);
        // The piece may be empty and never runs past the end: with 10 bytes and from = 4, its
        // length is 0 to 6.
        s.insert(at, other.substr(from, pick(other.size() - from + 1)));
        break;
      }
      case 4:
        // The new length is at most the current one, so this only shortens.
        s.resize(pick(s.size() + 1));
        break;
      default:
        if (!s.empty()) s[0] = static_cast<char>(rng());  // another mode
        break;
    }
  }
  return s;
}

TEST(ReaderFuzzTest, RandomMutationsOfTheCorpusHoldTheReaderProperty) {
  const auto corpus = LoadCorpus();
  // Must stay fatal: the loop below takes rng() modulo corpus.size(), and Mutate indexes the
  // corpus for its splices.
  ASSERT_GE(corpus.size(), 5u);
  // A new seed each run varies the inputs; the trace attaches it to a failed expectation so the
  // sequence can be repeated.
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int64_t runs = 0;
  // The unmodified inputs go first; their time counts against the deadline but not towards `runs`.
  for (const auto& c : corpus) {
    CheckRequestStream(reinterpret_cast<const uint8_t*>(c.data()), c.size());
  }
  while (runs < 200000 && std::chrono::steady_clock::now() < deadline) {
    // Every input starts from a corpus entry, so mutations don't pile up beyond four steps.
    std::string input = Mutate(corpus[rng() % corpus.size()], corpus, rng);
    CheckRequestStream(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    ++runs;
  }
  // Fails a run whose deadline passed after too few inputs to mean much.
  EXPECT_GT(runs, 1000);
}

}  // namespace
}  // namespace kv::shared::protocol
