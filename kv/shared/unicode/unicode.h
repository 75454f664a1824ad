// Unicode character properties the key-value server needs: letters and digits (general
// categories L* and N*) and the simple one-to-one case mappings, from a table generated out of
// UnicodeData.txt (scripts/gen_unicode_tables.py). Also UTF-8 helpers that decode and encode
// single code points. Pure functions over constant tables: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::unicode {

// True for code points of the general categories L (letters) and N (numbers).
bool IsAlphanumeric(char32_t cp);

// The simple lower-case (upper-case) mapping; the code point itself when it has none.
char32_t ToLower(char32_t cp);
char32_t ToUpper(char32_t cp);

// Decodes the code point starting at text[pos] of valid UTF-8 and advances pos past it. On
// invalid input it returns U+FFFD and advances by one byte.
char32_t DecodeUtf8(std::string_view text, size_t& pos);

// Appends the UTF-8 encoding of cp.
void AppendUtf8(std::string& out, char32_t cp);

// Lower-cases valid UTF-8 text code point by code point.
std::string ToLowerUtf8(std::string_view text);

}  // namespace kv::unicode
