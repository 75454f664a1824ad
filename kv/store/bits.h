// Bit-level operations on byte strings for the bitmap commands. Bit i of a string lies in byte
// i / 8 at bit 7 - i % 8, so bit 0 is the most significant bit of the first byte; bit fields are
// read and written most significant bit first across byte boundaries. The functions keep no
// state; those that change bytes change the buffer they are given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kv::store::bits {

// Overflow modes of a field addition.
inline constexpr int kWrap = 0;
inline constexpr int kSat = 1;
inline constexpr int kFail = 2;

// The number of 1 bits in bits start..end inclusive. REQUIRES: 0 <= start <= end < size * 8.
int64_t Count(std::string_view data, int64_t start, int64_t end);
// The first position in start..end inclusive holding `bit`, or -1. Same preconditions.
int64_t Pos(std::string_view data, bool bit, int64_t start, int64_t end);
// Whether the bit at `pos` is set; a position past the end reads 0.
bool Get(std::string_view data, uint64_t pos);
// Sets or clears one bit in place. REQUIRES: pos < size * 8.
void Set(std::string& data, uint64_t pos, int value);
// Complements every byte in place.
void Not(std::string& data);
// Combines a and b byte by byte, the shorter taken as extended with zero bytes, with one of
// "AND", "OR", "XOR", "DIFF" (a AND NOT b) and "DIFF1" (NOT a AND b). Any other name is a
// programming error of the caller and aborts.
std::string RunBitOp(std::string_view op, std::string_view a, std::string_view b);
// Grows `data` with zero bytes to at least n bytes.
void expandSlice(std::string& data, size_t n);

// Bit fields of 1 to 64 bits at a bit offset. REQUIRES: the field lies inside data.
uint64_t GetUnsignedBitfield(std::string_view data, uint64_t offset, uint64_t bits);
int64_t GetSignedBitfield(std::string_view data, uint64_t offset, uint64_t bits);
void SetUnsignedBitfield(std::string& data, uint64_t offset, uint64_t bits, uint64_t value);
void SetSignedBitfield(std::string& data, uint64_t offset, uint64_t bits, int64_t value);

// What adding `increment` to a field holding `value` does under `mode`: (0, false) when it
// stays in range (the caller adds itself), else the wrapped, saturated or (FAIL) zero result
// and true.
std::pair<uint64_t, bool> CheckUnsignedBitfieldOverflow(uint64_t value, int64_t increment,
                                                        uint64_t bits, int mode);
std::pair<int64_t, bool> CheckSignedBitfieldOverflow(int64_t value, int64_t increment,
                                                     uint64_t bits, int mode);

}  // namespace kv::store::bits
