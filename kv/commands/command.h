// Command is the 64-bit word that describes one command of the key-value server: its index in
// the command table, its type, its weight in request accounting and its flags. Words are plain
// values, freely copied and shared between threads.
//
//   bits 48-63  ID (registration order; for the zero word, the number of registered commands)
//   bits 40-47  CommandType
//   bits 32-39  weight (1 to 10)
//   bits  0-31  one bit per Flag below 32
#pragma once

#include <cstdint>

namespace kv::commands {

// The type of a command; also its ACL category for write, read, pubsub, scripting and
// transaction.
enum class CommandType : uint8_t {
  kNone = 0,  // unknown commands (the zero word, Invalid())
  kWrite = 1,
  kRead = 2,
  kConnection = 3,  // connection and server
  kPubSub = 4,
  kScripting = 5,
  kTransaction = 6,
  kOther = 7,  // listed commands that the REST path refuses as not available
};

// A flag number. Numbers 0 to 31 are bits of the word; 32 and above never test as set.
using Flag = uint32_t;

inline constexpr Flag FlagNoAuth = 0;              // allowed before authentication
inline constexpr Flag FlagWrite = 1;               // writes
inline constexpr Flag FlagRead = 2;                // reads only; makes Readonly() true
inline constexpr Flag FlagBlocking = 3;            // may block the client (see IsBlocking)
inline constexpr Flag FlagKeyspace = 4;            // generic key and database commands
inline constexpr Flag FlagStringFamily = 5;        // string commands
inline constexpr Flag FlagSetFamily = 6;           // set commands
inline constexpr Flag FlagSortedSetFamily = 7;     // sorted-set commands
inline constexpr Flag FlagListFamily = 8;          // list commands
inline constexpr Flag FlagHashFamily = 9;          // hash commands
inline constexpr Flag FlagDangerous = 10;          // ACL category "dangerous"
inline constexpr Flag FlagConnection = 11;         // connection commands
inline constexpr Flag FlagBitmapFamily = 12;       // bitmap commands
inline constexpr Flag FlagAdmin = 13;              // administrative; never echoed to MONITOR
inline constexpr Flag FlagHyperLogLogFamily = 14;  // HyperLogLog commands
inline constexpr Flag FlagGeoFamily = 15;          // geo commands
inline constexpr Flag FlagJSONFamily = 16;         // JSON commands
inline constexpr Flag FlagStreamFamily = 17;       // stream commands
inline constexpr Flag FlagSkipMonitor = 18;        // never echoed to MONITOR
inline constexpr Flag FlagAllowedInMonitor = 19;   // accepted on a connection in MONITOR mode
inline constexpr Flag FlagNoScript = 20;           // refused when called from a script
inline constexpr Flag FlagSearchFamily = 21;       // full-text search commands
inline constexpr Flag FlagArrayFamily = 22;        // sparse-array commands
inline constexpr Flag FlagVectorFamily = 23;       // vector commands
inline constexpr Flag FlagMultiKey = 27;           // takes several keys (weight 3)
inline constexpr Flag FlagWholeKeyspace = 28;  // walks the keyspace or a whole value (weight 10)
inline constexpr Flag FlagUncounted = 29;      // exempt from the request limit and daily counts
inline constexpr Flag FlagPubSubContext = 30;  // allowed on a subscribed RESP2 connection
inline constexpr Flag FlagNoRest = 31;         // refused by the REST path

class Command {
 public:
  constexpr Command() = default;
  constexpr explicit Command(uint64_t word) : word_(word) {}

  constexpr uint64_t Word() const { return word_; }
  constexpr bool IsZero() const { return word_ == 0; }

  // The command's index; for the zero word, the number of registered commands.
  uint16_t ID() const;
  constexpr CommandType Type() const { return static_cast<CommandType>((word_ >> 40) & 0xFF); }
  constexpr uint8_t Weight() const { return static_cast<uint8_t>((word_ >> 32) & 0xFF); }
  constexpr bool FlagSet(Flag flag) const { return flag < 32 && (word_ >> flag) & 1; }
  constexpr bool Readonly() const { return Type() == CommandType::kRead || FlagSet(FlagRead); }
  constexpr bool IsSimple() const {
    return Weight() == 1 && (Type() == CommandType::kWrite || Type() == CommandType::kRead);
  }
  constexpr Command withWeight(uint8_t weight) const {
    return Command((word_ & ~(uint64_t{0xFF} << 32)) | (uint64_t{weight} << 32));
  }

  friend constexpr bool operator==(Command a, Command b) { return a.word_ == b.word_; }

 private:
  uint64_t word_ = 0;
};

}  // namespace kv::commands
