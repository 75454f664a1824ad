/*
 * Builds the command table once and answers lookups from it. The first call of T() runs Build(),
 * where RegisterAll() feeds Register() and Close() then indexes the names of up to 8 bytes. An ID
 * is a name's position in registration order, so it indexes names directly and shifts if
 * registrations are reordered. Lookup() and Canonical() search the open-addressing arrays for
 * short names and the hash map for longer ones; Canonical() folds ASCII case first.
 */
#include "kv/commands/table.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kv/commands/registry.h"

namespace kv::commands {
namespace {

constexpr size_t kMaxNameLength = 32;
constexpr size_t kShortNameLength = 8;
// An odd multiplier. The top bits of the product depend on the whole key, so the slot is taken
// from the top with a shift, not from the bottom with the mask.
constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ULL;

[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// The bytes of a name of at most 8 bytes as a little-endian word, missing high bytes zero.
inline uint64_t ShortKey(const char* p, size_t n) {
  uint64_t key = 0;
  std::memcpy(&key, p, n);  // little-endian hosts only (x86-64, arm64)
  return key;
}

// Clears bit 5 of every byte in 'a'..'z', all eight at once.
inline uint64_t UpperWord(uint64_t key) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // With each byte's top bit cleared, the sums below cannot carry into the next byte: 0x7F + 0x1F
  // is 0x9E.
  const uint64_t heptets = key & ~kHigh;
  const uint64_t above_z = heptets + (0x7F - 'z') * kOnes;
  const uint64_t from_a = heptets + (0x80 - 'a') * kOnes;
  // The XOR marks bytes from 'a' to 'z', and ~key drops those of 0x80 and up. For 'g' (0x67) the
  // sums are 0x86 and 0x6C; the mark 0x80 shifts to 0x20 and the result is 0x47, 'G'.
  const uint64_t lower = (from_a ^ above_z) & ~key & kHigh;
  return key ^ (lower >> 2);
}

struct Table final : internal::Registrar {
  std::vector<std::string> names;
  std::vector<Command> words;
  CommandMap by_name;
  // The open-addressing table of names of at most 8 bytes.
  std::vector<uint64_t> keys;
  // Views into names, taken in Close(); names must not grow afterwards, or moved strings would
  // leave them dangling.
  std::vector<std::string_view> short_names;
  std::vector<Command> short_words;
  std::vector<uint8_t> widths;
  uint64_t mask = 0;
  unsigned shift = 0;
  uint16_t xread = UINT16_MAX;
  uint16_t xreadgroup = UINT16_MAX;
  bool closed = false;

  void Register(std::string_view name, CommandType type,
                std::initializer_list<Flag> flags) override {
    if (closed) Fatal("Commands cannot be registered after init()");
    if (name.size() > kMaxNameLength) Fatal("Command name too long");
    const uint64_t id = names.size();
    // ID in bits 48 to 63, type in 40 to 47, weight in 32 to 39, flags below. The weight is
    // replaced next but is never 0, so even the word of ID 0 differs from the zero word.
    uint64_t word = (id << 48) | (uint64_t{static_cast<uint8_t>(type)} << 40) | (uint64_t{1} << 32);
    for (Flag f : flags) {
      if (f < 32) word |= uint64_t{1} << f;
    }
    Command cmd = Command(word).withWeight(internal::getWeight(Command(word)));
    std::string upper(name);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    if (upper == "XREAD") xread = static_cast<uint16_t>(id);
    if (upper == "XREADGROUP") xreadgroup = static_cast<uint16_t>(id);
    by_name[upper] = cmd;
    names.push_back(std::move(upper));
    words.push_back(cmd);
  }

  void Close() {
    closed = true;
    size_t count = 0;
    for (const auto& n : names) count += n.size() <= kShortNameLength;
    size_t slots = 1;
    unsigned log2 = 0;
    // Ends with more than twice as many slots as short names, so a probe always reaches an empty
    // slot. For 3 names: 8 slots, shift 61.
    while (slots <= 2 * count) {
      slots <<= 1;
      ++log2;
    }
    mask = slots - 1;
    shift = 64 - log2;
    keys.assign(slots, 0);
    short_names.assign(slots, {});
    short_words.assign(slots, Command());
    widths.assign(slots, 0);
    for (const auto& n : names) {
      if (n.size() > kShortNameLength) continue;
      const uint64_t key = ShortKey(n.data(), n.size());
      uint64_t slot = (key * kGoldenRatio) >> shift;
      while (keys[slot] != 0) {
        if (keys[slot] == key) Fatal("commands: duplicate short command name " + n);
        slot = (slot + 1) & mask;
      }
      keys[slot] = key;
      short_names[slot] = n;
      short_words[slot] = by_name.at(n);
      widths[slot] = static_cast<uint8_t>(n.size());
    }
  }
};

Table* Build() {
  auto* t = new Table();  // lives for the whole process
  t->names.reserve(320);
  t->words.reserve(320);
  internal::RegisterAll(*t);
  t->Close();
  return t;
}

// Racing threads still build the table once. Code under Build() must not call T(), even through
// Names(): re-entering the initialisation is undefined.
const Table& T() {
  static const Table* table = Build();
  return *table;
}

}  // namespace

uint16_t Command::ID() const {
  // A miss answers with the count, one past the last ID, so it is not mistaken for ID 0.
  if (word_ == 0) return static_cast<uint16_t>(T().names.size());
  return static_cast<uint16_t>(word_ >> 48);
}

const CommandMap& CommandsByName() { return T().by_name; }

Command Lookup(std::string_view name) {
  const Table& t = T();
  const size_t n = name.size();
  if (n == 0) return Command();
  // Every request looks its name up: short names (most of them) probe the open-addressing table
  // with one word instead of hashing the text. Names are stored upper-case, and the lookup is
  // exact, so a short name that misses there is not in the table at all.
  if (n <= kShortNameLength) {
    const uint64_t key = ShortKey(name.data(), n);
    uint64_t slot = (key * kGoldenRatio) >> t.shift;
    while (true) {
      const uint64_t k = t.keys[slot];
      if (k == 0) return Command();
      // Zero padding gives "GET" and "GET\0" the same key; the width tells them apart.
      if (k == key && t.widths[slot] == n) return t.short_words[slot];
      slot = (slot + 1) & t.mask;
    }
  }
  auto it = t.by_name.find(absl::string_view(name.data(), n));
  return it == t.by_name.end() ? Command() : it->second;
}

const std::vector<std::string>& Names() { return T().names; }

size_t NumCommands() { return T().names.size(); }

std::optional<std::string_view> Canonical(std::string_view name) {
  const Table& t = T();
  const size_t n = name.size();
  if (n == 0 || n > kMaxNameLength) return std::nullopt;
  if (n <= kShortNameLength) {
    const uint64_t key = UpperWord(ShortKey(name.data(), n));
    uint64_t slot = (key * kGoldenRatio) >> t.shift;
    while (true) {
      const uint64_t k = t.keys[slot];
      if (k == 0) return std::nullopt;
      if (k == key && t.widths[slot] == n) return t.short_names[slot];
      slot = (slot + 1) & t.mask;
    }
  }
  char buf[kMaxNameLength];
  for (size_t i = 0; i < n; ++i) {
    const char c = name[i];
    buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
  }
  auto it = t.by_name.find(absl::string_view(buf, n));
  if (it == t.by_name.end()) return std::nullopt;
  return std::string_view(t.names[it->second.ID()]);
}

std::string_view Name(uint16_t id) {
  const Table& t = T();
  if (id >= t.names.size()) return {};
  return t.names[id];
}

Command Invalid() {
  const uint64_t count = NumCommands();
  return Command((count << 48) | (uint64_t{1} << 32) | (uint64_t{1} << FlagRead) |
                 (uint64_t{1} << FlagNoRest));
}

bool IsBlocking(Command command, std::span<const std::string> args) {
  if (!command.FlagSet(FlagBlocking)) return false;
  const Table& t = T();
  const uint16_t id = command.ID();
  // These two block only when asked to; other commands with the flag count as blocking whatever
  // their arguments.
  if (id != t.xread && id != t.xreadgroup) return true;
  const size_t n = args.size() < 7 ? args.size() : 7;
  for (size_t i = 0; i < n; ++i) {
    const std::string& a = args[i];
    if (a.size() != 5) continue;
    bool same = true;
    for (size_t k = 0; k < 5 && same; ++k) {
      // Clearing bit 5 folds 'b' (0x62) to 'B' (0x42), and no third byte gives that result.
      same = (a[k] & ~0x20) == "BLOCK"[k];
    }
    if (same) return true;
  }
  return false;
}

namespace internal {

// The first matching tier wins: a word with both FlagHashFamily and FlagMultiKey weighs 5, not 3.
// Register() calls this before the final weight is set, so it uses just the type and flags.
uint8_t getWeight(Command word) {
  if (word.FlagSet(FlagWholeKeyspace) || word.FlagSet(FlagSearchFamily) ||
      word.FlagSet(FlagVectorFamily)) {
    return 10;
  }
  if (word.Type() == CommandType::kScripting) return 7;
  for (Flag f : {FlagListFamily, FlagSetFamily, FlagSortedSetFamily, FlagHashFamily, FlagGeoFamily,
                 FlagStreamFamily, FlagArrayFamily, FlagJSONFamily}) {
    if (word.FlagSet(f)) return 5;
  }
  if (word.FlagSet(FlagMultiKey)) return 3;
  return 1;
}

}  // namespace internal
}  // namespace kv::commands
