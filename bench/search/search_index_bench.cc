// Indexing throughput of the search engine against text analysis alone.
//
// Generates 100,000 documents over a Zipf-distributed vocabulary (three text fields and two
// fast fields), indexes them through the engine's flat interface over an in-memory host
// directory, committing every 10,000 documents, and compares the rate with analysing the same
// texts (tokenising, lower-casing, stemming) in the same process. Then checks the document count
// and 20 terms' document frequencies against a linear scan of the generated texts.
//
// Usage: search_index_bench [documents]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/search/memory_directory.h"
#include "kv/search/engine/context.h"
#include "kv/search/engine/fts/analyzer.h"
#include "kv/search/engine/fts/schema.h"
#include "kv/search/engine/search_engine.h"

namespace {

// One generated document. All of them stay in memory because they are used three times: for the
// analysis baseline, for indexing, and for the linear scan that gives the expected frequencies.
struct Doc {
  std::string key, title, body, tags;
  uint64_t views;
  double score;
};

// Draws random words until n different ones exist. A word's position in the result is later its
// Zipf rank, so early words are the frequent ones. The loop ends only when n is reached, so n must
// stay below the number of words that two to four syllables can form.
std::vector<std::string> MakeVocabulary(size_t n, std::mt19937_64& rng) {
  static const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa",  "ti", "vo", "ze",
                                     "an", "or", "el", "is", "un", "ing", "ed", "er", "es"};
  std::set<std::string> seen;
  std::vector<std::string> words;
  while (words.size() < n) {
    std::string w;
    const int parts = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < parts; ++i) w += kSyllables[rng() % std::size(kSyllables)];
    // 32 is the ASCII distance between lower and upper case, and every syllable starts with a
    // lower-case letter. The set compares case, so "Kalo" and "kalo" count as two words.
    if (rng() % 7 == 0) w[0] = static_cast<char>(w[0] - 32);  // some capitalised
    if (seen.insert(w).second) words.push_back(w);
  }
  return words;
}

// Draws index i with a probability proportional to 1 / (i + 1)^s, by looking up a uniform number
// in a cumulative table built once.
class Zipf {
 public:
  Zipf(size_t n, double s) : cdf_(n) {
    double sum = 0;
    // Stores running sums, which the next loop scales to end at 1. For n = 3 and s = 1 the sums 1,
    // 1.5 and 1.833 become 0.545, 0.818 and 1.
    for (size_t i = 0; i < n; ++i) cdf_[i] = (sum += 1.0 / std::pow(static_cast<double>(i + 1), s));
    for (double& c : cdf_) c /= sum;
  }
  size_t operator()(std::mt19937_64& rng) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // Takes the first entry not below u: in the three-entry table u = 0.6 gives index 1. The last
    // entry is the sum divided by itself, exactly 1, so for a non-empty table the result stays
    // below n.
    return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

// Joins n drawn words. About one separator in nine is a comma and a space, which gives the
// tokeniser punctuation to handle.
std::string Words(const std::vector<std::string>& vocab, Zipf& zipf, std::mt19937_64& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += (rng() % 9 == 0) ? ", " : " ";
    s += vocab[zipf(rng)];
  }
  return s;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Ends the process with status 1 at the first mismatch, so the figures at the end are printed only
// after the checks before them have passed.
void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t num_docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  // A fixed seed makes repeated runs of one build index the same texts.
  std::mt19937_64 rng(7);
  const std::vector<std::string> vocab = MakeVocabulary(30000, rng);
  Zipf zipf(vocab.size(), 1.0);
  std::vector<Doc> docs(num_docs);
  for (size_t i = 0; i < num_docs; ++i) {
    Doc& d = docs[i];
    d.key = "doc:" + std::to_string(i);
    d.title = Words(vocab, zipf, rng, 8);
    d.body = Words(vocab, zipf, rng, 60);
    d.tags = Words(vocab, zipf, rng, 5);
    d.views = rng() % 1000000;
    d.score = static_cast<double>(rng() % 10000) / 100.0;
  }

  // Baseline: analysis alone.
  fts::AnalyzerRegistry registry;
  // Title and body use the stemming analyser and tags the plain one. The document frequency check
  // below also analyses the body with "en_stem", so it relies on the index doing the same for that
  // field.
  const auto stem = registry.Get("en_stem");
  const auto plain = registry.Get("default");
  uint64_t tokens = 0;
  // Counting gives the analysis a visible result, printed at the end, with almost no work added to
  // the timed loop.
  auto count = [&](std::string_view, uint32_t) { ++tokens; };
  const auto a0 = std::chrono::steady_clock::now();
  for (const Doc& d : docs) {
    stem->Analyze(d.title, count);
    stem->Analyze(d.body, count);
    plain->Analyze(d.tags, count);
  }
  const auto a1 = std::chrono::steady_clock::now();
  const double analysis_rate = static_cast<double>(num_docs) / Seconds(a0, a1);

  // Indexing through the flat interface.
  char* err = nullptr;
  // The builder calls and context_create share this err, which is tested once after the context
  // exists.
  SchemaBuilder* b = schema_builder_create(&err);
  const uint32_t f_title =
      schema_builder_add_text_field(b, reinterpret_cast<const uint8_t*>("title"), 5, 0, 0, 0, &err);
  const uint32_t f_body =
      schema_builder_add_text_field(b, reinterpret_cast<const uint8_t*>("body"), 4, 0, 0, 0, &err);
  const uint32_t f_tags =
      schema_builder_add_text_field(b, reinterpret_cast<const uint8_t*>("tags"), 4, 0, 1, 0, &err);
  const uint32_t f_views =
      schema_builder_add_u64_field(b, reinterpret_cast<const uint8_t*>("views"), 5, 1, &err);
  const uint32_t f_score =
      schema_builder_add_f64_field(b, reinterpret_cast<const uint8_t*>("score"), 5, 1, &err);
  Context* ctx = context_create(1, 0, schema_builder_build(b, &err), 15'000'000, nullptr, &err);
  Check(err == nullptr, err ? err : "");
  auto text = [](Document* doc, uint32_t f, const std::string& s) {
    document_add_text_field(doc, f, reinterpret_cast<const uint8_t*>(s.data()),
                            static_cast<uint32_t>(s.size()), nullptr);
  };
  // The timed part covers building the documents, adding them and all commits, but not the reload
  // or the checks.
  const auto i0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < num_docs; ++i) {
    const Doc& d = docs[i];
    Document* doc = document_create(nullptr);
    // Field 0 takes the document key; none of the builder calls above creates it.
    text(doc, 0, d.key);
    text(doc, f_title, d.title);
    text(doc, f_body, d.body);
    text(doc, f_tags, d.tags);
    document_add_u64_field(doc, f_views, d.views, nullptr);
    document_add_f64_field(doc, f_score, d.score, nullptr);
    context_add_document(ctx, doc, &err);
    Check(err == nullptr, err ? err : "");
    // The second condition commits the remainder: 25,000 documents commit at 10,000, 20,000 and
    // 25,000. The sequence passed is the number of documents so far, so the last one must equal
    // num_docs, which is checked below.
    if ((i + 1) % 10000 == 0 || i + 1 == num_docs) {
      context_commit(ctx, i + 1, &err);
      Check(err == nullptr, err ? err : "");
    }
  }
  const auto i1 = std::chrono::steady_clock::now();
  const double index_rate = static_cast<double>(num_docs) / Seconds(i0, i1);

  // Checks against a linear scan.
  context_reload(ctx, &err);
  Check(err == nullptr, err ? err : "");
  const uint64_t n = context_num_of_documents(ctx, &err);
  Check(n == num_docs, "document count " + std::to_string(n));
  Check(context_committed_seq(ctx, &err) == num_docs, "committed sequence");
  auto searcher = search::ContextSearcher(ctx);
  std::vector<std::string> terms;
  // Ranks spread from the most frequent word to rare ones; the largest, 6765, is well inside the
  // vocabulary of 30,000.
  for (size_t rank :
       {0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597, 2584, 4181, 6765}) {
    std::string t;
    // The index holds analysed terms, not raw words, so each word passes through the same analyser
    // before it is looked up.
    stem->Analyze(vocab[rank], [&](std::string_view s, uint32_t) { t = s; });
    terms.push_back(t);
  }
  std::map<std::string, uint64_t> expected;
  for (const Doc& d : docs) {
    // A set per document, because a document frequency counts a document once however often the
    // term occurs in it.
    std::set<std::string> seen;
    auto collect = [&](std::string_view s, uint32_t) { seen.emplace(s); };
    stem->Analyze(d.body, collect);
    for (const std::string& t : terms) expected[t] += seen.count(t);
  }
  for (const std::string& t : terms) {
    const uint64_t got = searcher->DocFreq(fts::TermKey(f_body, t));
    Check(got == expected[t], "document frequency of " + t + ": " + std::to_string(got) +
                                  " != " + std::to_string(expected[t]));
  }
  size_t bytes = 0;
  // Sums file contents only; the paths and the map's own overhead are left out.
  for (const auto& [p, f] : g_files) bytes += f.data.size();
  std::printf("documents            %zu (%llu tokens)\n", num_docs,
              static_cast<unsigned long long>(tokens));
  std::printf("analysis only        %.0f docs/s\n", analysis_rate);
  std::printf("indexing (flat API)  %.0f docs/s, %zu segments, %zu files, %.1f MB stored\n",
              index_rate, searcher->segments().size(), g_files.size(), bytes / 1e6);
  // Indexing at 20,000 docs/s against analysis at 50,000 prints 0.40.
  std::printf("ratio                %.2f (aim: at least 0.25)\n", index_rate / analysis_rate);
  std::printf("checks               count and 20 document frequencies match a linear scan\n");
  context_free(ctx, nullptr);
  return 0;
}
