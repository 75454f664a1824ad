// Base58 (the alphabet without 0, O, I and l) and base58-check, the text forms of the
// service's identifiers. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolvex::uid {

inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The bytes as one big-endian number in base 58, each leading zero byte written as "1".
std::string Base58Encode(std::string_view bytes);
// The same appended to `out`.
void Base58AppendTo(std::string& out, std::string_view bytes);

// The inverse of Base58Encode; a character outside the alphabet yields the empty string.
std::string Base58Decode(std::string_view text);

// Base58 of: the version byte, the payload, and the first four bytes of the double SHA-256 of
// those two.
std::string Base58CheckEncode(std::string_view payload, uint8_t version);
// The same appended to `out`.
void Base58CheckAppendTo(std::string& out, std::string_view payload, uint8_t version);

}  // namespace zolvex::uid
