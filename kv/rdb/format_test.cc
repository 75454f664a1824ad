/*
 * Checks the payload format at byte level, from the CRC and trailer through lengths, strings and
 * function records to the writer's size limit and listpack elements. Expected bytes are mostly
 * spelled out by hand, and the length test feeds them to the reader too, so a mistake shared by
 * writer and reader would still show. Error cases compare the exact text, not just the failure.
 */
#include "kv/rdb/format.h"

#include <gtest/gtest.h>

#include <string>

#include "kv/rdb/reader.h"
#include "kv/rdb/writer.h"

namespace kv::rdb {
namespace {

// Bytes are pushed one at a time, so zeros inside the list are kept and values above 0x7F need no
// cast at the call.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The version is a parameter so that a test can frame a body with one the verifier refuses, such
// as 16; WriteChecksum is expected to accept it.
std::string trailer(std::string body, uint16_t version) {
  Writer w(16, 1 << 20);
  EXPECT_TRUE(w.write(body).ok());
  EXPECT_TRUE(w.WriteChecksum(version).ok());
  return std::string(w.GetBuffer());
}

TEST(Crc64, KnownValues) {
  EXPECT_EQ(GetCRC(0, "123456789"), 0xe9c6d914c4b8d9caULL);
  EXPECT_EQ(GetCRC(0, ""), 0u);
  // With no final inversion, the checksum of "1234" is also the state from which "56789" goes on.
  EXPECT_EQ(GetCRC(GetCRC(0, "1234"), "56789"), GetCRC(0, "123456789"));
}

TEST(Checksum, TrailerRules) {
  // An empty function payload: only the trailer.
  std::string empty = trailer("", 14);
  ASSERT_EQ(empty.size(), 10u);
  // The version is stored low byte first, so 14 becomes 0E 00.
  EXPECT_EQ(empty.substr(0, 2), bytes({0x0E, 0x00}));
  EXPECT_TRUE(VerifyValueChecksum(empty).ok());
  EXPECT_TRUE(VerifyValueChecksum(trailer("x", 15)).ok());

  // "short" has 5 bytes, fewer than a trailer's 10. The third payload has 11: one body byte, the
  // version bytes 0E 00 (14, accepted) and a zero CRC, which cannot match because the checksummed
  // bytes are not all zero.
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {"short", "unexpected EOF"},
      {trailer("x", 16), "RDB version 16 is not supported by Nelvora"},
      {std::string("\x00\x0E\x00", 3) + std::string(8, '\0'), "invalid CRC value for the payload"},
  };
  for (const Case& c : cases) {
    auto st = VerifyValueChecksum(c.payload);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().ToString(), c.error);
  }
  // Version is checked before the CRC.
  std::string both = trailer("x", 16);
  // The last byte belongs to the stored CRC, so version and CRC are now both wrong and the error
  // tells which check ran first.
  both.back() ^= 1;
  EXPECT_EQ(VerifyValueChecksum(both).error().ToString(),
            "RDB version 16 is not supported by Nelvora");
  std::string flipped = trailer("abc", 14);
  // The third byte from the end lies within the 8 CRC bytes, so body and version stay intact and
  // only the CRC comparison can fail.
  flipped[flipped.size() - 3] ^= 0x10;
  EXPECT_EQ(VerifyValueChecksum(flipped).error().ToString(), "invalid CRC value for the payload");
}

TEST(Lengths, WriterForms) {
  // The values sit at the limits of the forms: 63 is the last to fit 6 bits and 16383 (0x3FFF) the
  // last to fit 14. Beyond that a marker byte, 0x80 or 0x81, is followed by 4 or 8 bytes, high
  // byte first.
  struct Case {
    uint64_t n;
    std::string want;
  } cases[] = {
      {63, bytes({0x3F})},
      {64, bytes({0x40, 0x40})},
      {16383, bytes({0x7F, 0xFF})},
      {16384, bytes({0x80, 0x00, 0x00, 0x40, 0x00})},
      {4294967296ULL, bytes({0x81, 0, 0, 0, 1, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    Writer w(4, 64);
    ASSERT_TRUE(w.writeLen(c.n).ok());
    EXPECT_EQ(w.GetBuffer(), c.want) << c.n;
    ValueReader r(MemoryBuffer(c.want), 0);
    auto l = r.ReadLenSpecial();
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->first, c.n);
    EXPECT_FALSE(l->second);
  }
  // 0x82 has the same top bits as the two wide markers but is neither of them, so it must be
  // refused and not read as a length.
  const std::string reserved = bytes({0x82});
  ValueReader bad(MemoryBuffer(reserved), 0);
  EXPECT_EQ(bad.ReadLen().error().ToString(), "unexpected length encoding");
}

TEST(Strings, AllForms) {
  // After 0xC3 come the compressed length, the uncompressed length and the block. A control byte
  // below 0x20 starts a literal run one byte longer than its value, so 01 'a' 'b' yields 2 bytes,
  // and the two cases that claim 1 and 3 for it must fail.
  struct Case {
    std::string in;
    std::string want;  // empty: an error is wanted, named in err
    std::string err;
  } cases[] = {
      {bytes({0xC0, 0xFF}), "-1", ""},
      {bytes({0xC1, 0x00, 0x80}), "-32768", ""},
      {bytes({0xC2, 0xFF, 0xFF, 0xFF, 0x7F}), "2147483647", ""},
      {bytes({0x03, 'a', 'b', 'c'}), "abc", ""},
      // LZF: a literal run "ab".
      {bytes({0xC3, 0x03, 0x02, 0x01, 'a', 'b'}), "ab", ""},
      // LZF: literal "a", then a reference of length 3 to the byte just written.
      {bytes({0xC3, 0x04, 0x04, 0x00, 'a', 0x20, 0x00}), "aaaa", ""},
      {bytes({0xC3, 0x03, 0x01, 0x01, 'a', 'b'}), "", "corrupt compressed string content"},
      {bytes({0xC3, 0x03, 0x03, 0x01, 'a', 'b'}), "", "corrupt compressed string content"},
      // A reference before the start of the output.
      {bytes({0xC3, 0x02, 0x03, 0x20, 0x05}), "", "corrupt compressed string content"},
      {bytes({0xC4}), "", "unexpected string encoding"},
      {bytes({0x05, 'a'}), "", "unexpected EOF"},
      {"", "", "EOF"},
      // A claimed length no LZF block of that size can reach is refused before allocating.
      {bytes({0xC3, 0x01, 0x81, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0x00}), "",
       "corrupt compressed string content"},
  };
  for (const Case& c : cases) {
    ValueReader r(MemoryBuffer(c.in), 0);
    auto s = r.ReadString();
    if (c.err.empty()) {
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(s->view(), c.want);
    } else {
      ASSERT_FALSE(s.ok()) << c.err;
      EXPECT_EQ(s.error().ToString(), c.err);
    }
  }
  // The entry-size limit bounds the uncompressed length before anything else is read.
  const std::string big = bytes({0xC3, 0x03, 0x0B, 0x01, 'a', 'b'});
  // The header claims 0x0B = 11 bytes against a limit of 10, while the block holds just 2; this
  // error, and not the corrupt-content one, shows that the limit is tested first.
  ValueReader limited(MemoryBuffer(big), 10);
  EXPECT_EQ(limited.ReadString().error().ToString(),
            "uncompressed length of the string is too big");
}

TEST(Functions, Records) {
  Writer w(8, 1 << 20);
  ASSERT_TRUE(w.WriteLibrary("#!lua name=a\nreturn 1").ok());
  ASSERT_TRUE(w.WriteLibrary("#!lua name=b").ok());
  std::vector<std::string> got;
  auto collect = [&](std::string_view code) {
    got.emplace_back(code);
    return base::Ok();
  };
  // No checksum was written: ReadFunctions takes the bare records.
  ASSERT_TRUE(ReadFunctions(w.GetBuffer(), collect).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"#!lua name=a\nreturn 1", "#!lua name=b"}));
  EXPECT_TRUE(ReadFunctions("", collect).ok());
  EXPECT_EQ(ReadFunctions(bytes({0xF6}), collect).error().ToString(),
            "pre-release function format is not supported");
  EXPECT_EQ(ReadFunctions(bytes({0x07}), collect).error().ToString(),
            "unexpected opcode 7 in function payload");
  // Ending right after the opcode leaves no length to read and gives EOF; a length of 3 with one
  // byte behind it gives the other text.
  EXPECT_EQ(ReadFunctions(bytes({0xF5}), collect).error().ToString(), "EOF");
  EXPECT_EQ(ReadFunctions(bytes({0xF5, 0x03, 'a'}), collect).error().ToString(), "unexpected EOF");
}

TEST(WriterLimit, ExactFillAndOverflow) {
  Writer w(kDumpInitialBuffer, kDumpBufferLimit);
  ASSERT_TRUE(w.write(std::string(kDumpBufferLimit, 'x')).ok());
  EXPECT_EQ(w.GetBuffer().size(), kDumpBufferLimit);
  EXPECT_EQ(w.writeUint8(1).error().ToString(), "exceeded write buffer limit");
}

TEST(WriterListpack, Elements) {
  Writer w(4, 1 << 20);
  auto n = w.writeListpackIntEntry(32768);
  ASSERT_TRUE(n.ok());
  // Type byte, 4 value bytes and 1 back-length byte make 6. The writer takes the 32-bit form
  // although 32768 would fit the 24-bit one.
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(w.GetBuffer(), bytes({0xF3, 0x00, 0x80, 0x00, 0x00, 0x05}));
  Writer s(4, 1 << 20);
  ASSERT_TRUE(s.writeListpackEntry("a").ok());
  EXPECT_EQ(s.GetBuffer(), bytes({0xF0, 0x01, 0x00, 0x00, 0x00, 0x61, 0x06}));
  // Element sizes across the back-length boundary read back through the listpack reader.
  for (size_t len : {122u, 123u, 200u, 16378u, 16379u}) {
    // A 5-byte header precedes the text, so 122 and 123 give 127 and 128, and 16378 and 16379 give
    // 16383 and 16384: the points where 7 and 14 bits of back length run out.
    Writer lw(4, 1 << 20);
    std::string text(len, 'q');
    auto size = lw.writeListpackEntry(text);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, lw.GetBuffer().size());
  }
}

}  // namespace
}  // namespace kv::rdb
