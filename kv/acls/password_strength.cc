/*
 * Estimates a password's strength in bits and words the advice given when it is too low. Both
 * entry points decode the bytes into code points and classify them, so a multi-byte letter counts
 * as one character. The estimate multiplies the length left after runs and sequences are cut by
 * log2 of the alphabet the classes imply. The check calls the estimate first and classifies the
 * password again only when it must build hints.
 */
#include "kv/acls/password_strength.h"

#include <cmath>
#include <set>
#include <vector>

namespace kv::acls {

namespace {

constexpr std::string_view kSpecials = "!@$&*";
constexpr std::string_view kSeparators = "_-., ";
constexpr std::string_view kOtherPunct = "\"#%'()+/:;<=>?[\\]^{|}~";

constexpr std::string_view kSequences[] = {"0123456789", "abcdefghijklmnopqrstuvwxyz",
                                           "qwertyuiop", "asdfghjkl",
                                           "zxcvbnm",    "1qaz2wsx3edc4rfv5tgb6yhn7ujm8ik9ol0p"};

// The password as characters: UTF-8 sequences decoded, any other byte a character of its own.
std::vector<uint32_t> characters(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a stray continuation byte.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc >> 6) != 2) ok = false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0x110000u + c);  // an invalid byte: distinct from every code point
      // Advances one byte only, so the bytes after a bad lead are examined again: E2 41 yields one
      // invalid character and then 'A'.
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

bool in(std::string_view set, uint32_t c) {
  // Without the range test, the cast would cut a large code point to one byte: U+0121 would become
  // 0x21 and match '!'.
  return c < 0x80 && set.find(char(c)) != std::string_view::npos;
}

// Drops every character after the second of a run of equal characters.
std::vector<uint32_t> dropRepeats(const std::vector<uint32_t>& p) {
  std::vector<uint32_t> out;
  size_t run = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    run = (i > 0 && p[i] == p[i - 1]) ? run + 1 : 1;
    if (run <= 2) out.push_back(p[i]);
  }
  return out;
}

// Drops every character after the second of a run that follows the sequence.
std::vector<uint32_t> dropSequence(const std::vector<uint32_t>& p, std::string_view seq) {
  std::vector<uint32_t> out;
  size_t run = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    bool follows = false;
    if (i > 0 && p[i] < 0x80 && p[i - 1] < 0x80) {
      // No character occurs twice in a sequence, so the first match is its only position. Runs
      // count forward and in the listed case only: "12345" becomes "12", while "54321" stays
      // whole.
      size_t a = seq.find(char(p[i - 1]));
      follows = a != std::string_view::npos && a + 1 < seq.size() && seq[a + 1] == char(p[i]);
    }
    run = follows ? run + 1 : 1;
    if (run <= 2) out.push_back(p[i]);
  }
  return out;
}

struct Classes {
  bool lower = false, upper = false, digit = false, special = false, sep = false, punct = false;
  std::set<uint32_t> others;
};

Classes classify(const std::vector<uint32_t>& p) {
  Classes c;
  for (uint32_t ch : p) {
    if (ch >= 'a' && ch <= 'z') {
      c.lower = true;
    } else if (ch >= 'A' && ch <= 'Z') {
      c.upper = true;
    } else if (ch >= '0' && ch <= '9') {
      c.digit = true;
    } else if (in(kSpecials, ch)) {
      c.special = true;
    } else if (in(kSeparators, ch)) {
      c.sep = true;
    } else if (in(kOtherPunct, ch)) {
      c.punct = true;
    } else {
      c.others.insert(ch);
    }
  }
  return c;
}

}  // namespace

double PasswordEntropy(std::string_view password) {
  std::vector<uint32_t> p = characters(password);
  Classes c = classify(p);
  // A class adds its full size however few of its characters occur; characters outside the classes
  // add one per distinct value. For "abc123" the base is 26 + 10 = 36, the sequences cut it to
  // "ab12", and the result is 4 * log2(36), about 20.7.
  double base = (c.lower ? 26 : 0) + (c.upper ? 26 : 0) + (c.digit ? 10 : 0) +
                (c.special ? kSpecials.size() : 0) + (c.sep ? kSeparators.size() : 0) +
                (c.punct ? kOtherPunct.size() : 0) + double(c.others.size());
  std::vector<uint32_t> shortened = dropRepeats(p);
  for (std::string_view seq : kSequences) shortened = dropSequence(shortened, seq);
  // An empty password would otherwise multiply 0 by log2(0), which is not a number.
  if (base <= 1 || shortened.empty()) return 0;
  return double(shortened.size()) * std::log2(base);
}

std::optional<std::string> CheckPasswordStrength(std::string_view password) {
  if (PasswordEntropy(password) >= kMinPasswordEntropy) return std::nullopt;
  Classes c = classify(characters(password));
  std::string hints;
  auto hint = [&](std::string_view h) {
    if (!hints.empty()) hints += ", ";
    hints += h;
  };
  if (!c.special || !c.sep || !c.punct) hint("including more special characters");
  if (!c.lower) hint("using lowercase letters");
  if (!c.upper) hint("using uppercase letters");
  if (!c.digit) hint("using numbers");
  // Reached when all classes are present but the text is short: "aB1!_#" has base 94 and scores
  // about 39.3, under 41.
  if (hints.empty()) return std::string("insecure password, try using a longer password");
  return "insecure password, try " + hints + " or using a longer password";
}

}  // namespace kv::acls
