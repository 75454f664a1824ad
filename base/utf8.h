// UTF-8 decoding and encoding shared by every writer and reader of text in the tree: the JSON
// escapers, the JSON readers' \u escapes, the scripts' cjson module and the service's header and
// record checks. Valid means the standard form: no overlong sequence, no surrogate, nothing above
// U+10FFFF. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The length (1 to 4) of the valid UTF-8 sequence starting at s[i], with its code point in *cp;
// 0 when i is past the end or the bytes there are not valid UTF-8.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp);

// The length of the valid sequence at the start of `s`, or 0.
inline size_t ValidUtf8Prefix(std::string_view s) {
  char32_t cp;
  return DecodeUtf8(s, 0, &cp);
}

// Whether all of `s` is valid UTF-8.
bool IsValidUtf8(std::string_view s);

// Appends `cp` encoded as UTF-8 (a surrogate or a value above U+10FFFF as U+FFFD).
void AppendUtf8(std::string& out, char32_t cp);

// How reading a JSON \u escape can fail.
enum class UnicodeEscape { kOk, kTruncated, kBadHex };

// Reads the four hex digits of a \u escape at s[pos] (just past the "\u") and, when they name a
// high surrogate followed by a "\u" low-surrogate escape, that one too. A surrogate without its
// partner reads as U+FFFD, and the escape after an unpaired high surrogate is left for the
// caller's next step. On kOk *cp holds the code point and pos is past what was read; otherwise
// pos is unchanged.
UnicodeEscape ReadUnicodeEscape(std::string_view s, size_t& pos, char32_t* cp);

}  // namespace base
