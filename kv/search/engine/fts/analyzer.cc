/*
 * Cuts text into lower-cased terms, optionally stemmed, and finds analyzers by name. One language
 * table supplies the names, resolves a constructor argument to an index and sizes the per-thread
 * stemmer slots. Analysis passes that index to the calling thread's stemmer, so the analyzer
 * object itself stays unchanged. The registry guards its map with a mutex after construction.
 */
#include "kv/search/engine/fts/analyzer.h"

#include <libstemmer.h>

#include <array>
#include <stdexcept>

#include "kv/shared/unicode/unicode.h"

namespace fts {
namespace {

struct LanguageInfo {
  const char* snowball;
  const char* analyzer;
};
// The row index is the language code taken by the two lookup functions below, so reordering rows
// changes what a stored code means.
constexpr std::array<LanguageInfo, 18> kLanguages = {{
    {"english", "en_stem"},
    {"arabic", "ar_stem"},
    {"danish", "da_stem"},
    {"dutch", "nl_stem"},
    {"finnish", "fi_stem"},
    {"french", "fr_stem"},
    {"german", "de_stem"},
    {"greek", "el_stem"},
    {"hungarian", "hu_stem"},
    {"italian", "it_stem"},
    {"norwegian", "no_stem"},
    {"portuguese", "pt_stem"},
    {"romanian", "ro_stem"},
    {"russian", "ru_stem"},
    {"spanish", "es_stem"},
    {"swedish", "sv_stem"},
    {"tamil", "ta_stem"},
    {"turkish", "tr_stem"},
}};

// One stemmer per language for the calling thread, created on first use.
class ThreadStemmers {
 public:
  ~ThreadStemmers() {
    for (sb_stemmer* s : stemmers_) {
      if (s != nullptr) sb_stemmer_delete(s);
    }
  }
  // The index must be a valid table row, as it is not checked here. A failed creation leaves the
  // slot null, so the next call tries again.
  sb_stemmer* Get(int index) {
    sb_stemmer*& s = stemmers_[index];
    if (s == nullptr) {
      s = sb_stemmer_new(kLanguages[index].snowball, "UTF_8");
      if (s == nullptr) throw std::runtime_error("stemmer unavailable");
    }
    return s;
  }

 private:
  std::array<sb_stemmer*, kLanguages.size()> stemmers_{};
};

thread_local ThreadStemmers t_stemmers;

}  // namespace

const char* StemmerLanguage(uint8_t code) {
  return code < kLanguages.size() ? kLanguages[code].snowball : nullptr;
}
const char* StemAnalyzerName(uint8_t code) {
  return code < kLanguages.size() ? kLanguages[code].analyzer : nullptr;
}

void RawAnalyzer::Analyze(std::string_view text,
                          const std::function<void(std::string_view, uint32_t)>& emit) const {
  emit(text, 0);
}

SplittingAnalyzer::SplittingAnalyzer(std::string stem_language)
    : language_(std::move(stem_language)) {
  // An empty name leaves the index at -1, which Analyze reads as no stemming.
  if (language_.empty()) return;
  for (size_t i = 0; i < kLanguages.size(); ++i) {
    if (language_ == kLanguages[i].snowball) language_index_ = static_cast<int>(i);
  }
  if (language_index_ < 0) throw std::logic_error("unknown stemmer language " + language_);
}

void SplittingAnalyzer::Analyze(std::string_view text,
                                const std::function<void(std::string_view, uint32_t)>& emit) const {
  std::string token;
  uint32_t position = 0;
  size_t pos = 0;
  // Ends the current token, if there is one. The size limit applies to the bytes in the source
  // text, not to the lower-cased or stemmed form: 20 two-byte letters make 40 bytes and are
  // dropped.
  auto flush = [&](size_t raw_bytes) {
    if (token.empty()) return;
    if (raw_bytes < kMaxTokenBytes) {
      if (language_index_ >= 0) {
        sb_stemmer* st = t_stemmers.Get(language_index_);
        const sb_symbol* out = sb_stemmer_stem(st, reinterpret_cast<const sb_symbol*>(token.data()),
                                               static_cast<int>(token.size()));
        if (out == nullptr) throw std::bad_alloc();
        // The view points into the stemmer's own buffer, which its next call overwrites, so emit
        // must copy what it wants to keep.
        emit(std::string_view(reinterpret_cast<const char*>(out),
                              static_cast<size_t>(sb_stemmer_length(st))),
             position);
      } else {
        emit(token, position);
      }
      // Only emitted tokens take a position: in "ab", an overlong word, "cd", the last gets
      // position 1.
      ++position;
    }
    token.clear();
  };
  size_t token_start = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const auto b = static_cast<unsigned char>(text[pos]);
    char32_t cp;
    if (b < 0x80) {
      cp = b;
      ++pos;
    } else {
      // The loop relies on this call to move pos past the character.
      cp = kv::unicode::DecodeUtf8(text, pos);
    }
    if (kv::unicode::IsAlphanumeric(cp)) {
      if (token.empty()) token_start = start;
      if (cp < 0x80) {
        token.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
      } else {
        kv::unicode::AppendUtf8(token, kv::unicode::ToLower(cp));
      }
    } else {
      flush(start - token_start);
    }
  }
  // Text that ends in a letter or digit has no separator to flush its last token.
  flush(text.size() - token_start);
}

AnalyzerRegistry::AnalyzerRegistry() {
  analyzers_["raw"] = std::make_shared<RawAnalyzer>();
  analyzers_["default"] = std::make_shared<SplittingAnalyzer>();
  analyzers_["en_stem"] = std::make_shared<SplittingAnalyzer>("english");
}

// An existing name is replaced; holders of the earlier analyzer keep it alive through their shared
// pointer.
void AnalyzerRegistry::Register(const std::string& name, std::shared_ptr<const Analyzer> a) {
  std::lock_guard lock(mu_);
  analyzers_[name] = std::move(a);
}

std::shared_ptr<const Analyzer> AnalyzerRegistry::Get(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = analyzers_.find(name);
  return it == analyzers_.end() ? nullptr : it->second;
}

}  // namespace fts
