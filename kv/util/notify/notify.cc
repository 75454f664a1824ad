/*
 * Translates between option letters and flag bits through one table, and joins the two parts of a
 * notification's channel name.
 */
#include "kv/util/notify/notify.h"

namespace kv::util::notify {
namespace {

struct Letter {
  char letter;
  uint32_t bit;
};

// The order here is the order of the letters FlagsToOptions writes.
constexpr Letter kLetters[] = {
    {'K', kKeyspace}, {'E', kKeyevent}, {'g', kGeneric},   {'$', kString}, {'l', kList},
    {'s', kSet},      {'h', kHash},     {'z', kSortedSet}, {'t', kStream}, {'d', kJSON},
    {'x', kExpired},  {'e', kEvicted},  {'m', kKeyMiss},   {'n', kNew},    {'a', kArray},
};

}  // namespace

// Repeated letters do no harm and an empty string gives 0, but one unknown letter rejects the
// whole string.
base::Result<uint32_t> OptionsToFlags(std::string_view letters) {
  static const base::Error invalid{std::string(kErrInvalidClass)};
  uint32_t flags = 0;
  for (char c : letters) {
    if (c == 'A') {
      flags |= kAll;
      continue;
    }
    bool known = false;
    for (const Letter& l : kLetters) {
      if (l.letter == c) {
        flags |= l.bit;
        known = true;
        break;
      }
    }
    // A byte of a multi-byte UTF-8 character is never a letter of the table either.
    if (!known) return invalid;
  }
  return flags;
}

// Does not fold classes back into "A": the flags of "KA" come out as "Kg$lshztdxea".
std::string FlagsToOptions(uint32_t flags) {
  std::string out;
  for (const Letter& l : kLetters) {
    if (flags & l.bit) out += l.letter;
  }
  return out;
}

std::string Notification::GetCh() const {
  std::string ch;
  ch.reserve(Ch.size() + 1 + ChSuffix.size());
  ch.append(Ch).append(":").append(ChSuffix);
  return ch;
}

}  // namespace kv::util::notify
