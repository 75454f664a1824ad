/*
 * Encodes bytes as padded Base64 and decodes such text strictly, naming the input position of an
 * error. Both directions work through an integer that collects 24 bits: three bytes on one side,
 * four sextets on the other. Decoding looks characters up in a reverse table derived at compile
 * time from the encoding alphabet, so the two cannot drift apart.
 */
#include "service/util/base64/base64.h"

#include <array>
#include <cstdint>

namespace zolvex::util::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  // -1 marks characters outside the alphabet; 0 cannot serve, as it is the value of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kTable = MakeTable();

base::Error Illegal(size_t at) {
  return base::Error("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Encode(std::string_view bytes) {
  std::string out;
  // Four characters per group of three bytes, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

base::Result<std::string> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in acc
  size_t i = 0;
  // Index of the first character of the current group, used to place the error when the text ends
  // too early.
  size_t quantum_start = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (have == 0) quantum_start = i;
    if (c == '=') {
      // Padding may only complete a quantum of two or three sextets.
      if (have < 2) return Illegal(i);
      size_t need = have == 2 ? 2 : 1;
      size_t j = i;
      size_t seen = 0;
      while (j < text.size() && seen < need) {
        if (text[j] == '\r' || text[j] == '\n') {
          ++j;
          continue;
        }
        if (text[j] != '=') return Illegal(j);
        ++seen;
        ++j;
      }
      // Too little padding is reported at the end of the text: "Zg=" fails at 3.
      if (seen < need) return Illegal(text.size());
      while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
      // Only line breaks may follow the padding, so joined encodings such as "Zg==Zg==" are
      // refused, here at 4.
      if (j < text.size()) return Illegal(j);
      if (have == 2) {
        // Two sextets are 12 bits, of which the upper 8 are the byte: "Zg" is 25 and 32, so acc is
        // 1632, and 1632 >> 4 is 102, 'f'. Three sextets are 18 bits and give two bytes.
        out.push_back(static_cast<char>((acc >> 4) & 0xFF));
      } else {
        out.push_back(static_cast<char>((acc >> 10) & 0xFF));
        out.push_back(static_cast<char>((acc >> 2) & 0xFF));
      }
      return out;
    }
    int8_t v = kTable[c];
    if (v < 0) return Illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      have = 0;
    }
    ++i;
  }
  // The text ended inside a group. A lone sextet is reported at its own position, two or three
  // just past them: "Zm9vY" gives 4, "Zg" gives 2.
  if (have != 0) return Illegal(quantum_start + static_cast<size_t>(have) - (have == 1 ? 1 : 0));
  return out;
}

}  // namespace zolvex::util::base64
