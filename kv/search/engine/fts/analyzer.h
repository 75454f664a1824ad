// Text analysis: analyzers turn a text value into terms with positions. The registry maps
// analyzer names to analyzers and is shared by every handle of one index; it has internal
// synchronisation. Analyzers are immutable and may be used from several threads: a stemming
// analyzer keeps one Snowball stemmer per thread and language, as the stemmers are not
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace fts {

// Tokens of 40 bytes or more are dropped by the splitting analyzers.
inline constexpr size_t kMaxTokenBytes = 40;

class Analyzer {
 public:
  virtual ~Analyzer() = default;
  // Calls emit(token, position) for each token, positions counting from 0.
  virtual void Analyze(std::string_view text,
                       const std::function<void(std::string_view, uint32_t)>& emit) const = 0;
};

// The whole value is one token.
class RawAnalyzer : public Analyzer {
 public:
  void Analyze(std::string_view text,
               const std::function<void(std::string_view, uint32_t)>& emit) const override;
};

// Maximal runs of Unicode letters and digits, tokens of 40 bytes or more dropped, lower-cased,
// then optionally stemmed with the Snowball algorithm of `stem_language` (libstemmer's name,
// such as "english"); an empty language means no stemming.
class SplittingAnalyzer : public Analyzer {
 public:
  explicit SplittingAnalyzer(std::string stem_language = {});
  void Analyze(std::string_view text,
               const std::function<void(std::string_view, uint32_t)>& emit) const override;

 private:
  std::string language_;
  int language_index_ = -1;
};

class AnalyzerRegistry {
 public:
  // Holds "raw", "default" and "en_stem".
  AnalyzerRegistry();
  void Register(const std::string& name, std::shared_ptr<const Analyzer> analyzer);
  std::shared_ptr<const Analyzer> Get(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Analyzer>> analyzers_;
};

// The Snowball language names for the engine's language codes 0 to 17 and the analyzer names
// ("en_stem" ... "tr_stem"). Both return nullptr for a code above 17.
const char* StemmerLanguage(uint8_t code);
const char* StemAnalyzerName(uint8_t code);

}  // namespace fts
