/*
 * Builds compressed bodies with the real encoders and checks what Decompress and
 * DecompressEncoding make of them. Small encoder helpers feed the kCodecs table, so round trips
 * and the limit are tested alike for each coding; errors, gzip members and the zstd window have
 * their own tests. Error checks compare the start of the text, since its end can come from the
 * library.
 */
#include "service/util/decompress.h"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <map>
#include <string>
#include <vector>

namespace zolvex::util {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Headers = std::map<std::string, std::vector<std::string>>;

// Compresses in one call: the buffer is longer than deflateBound() asks, so Z_FINISH must reach
// Z_STREAM_END. window_bits picks the wrapping, 31 for gzip and -15 for raw DEFLATE.
std::string Deflate(std::string_view in, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string Gzip(std::string_view in) { return Deflate(in, 15 + 16); }
std::string RawDeflate(std::string_view in) { return Deflate(in, -15); }

std::string Brotli(std::string_view in) {
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(n, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

std::string Zstd(std::string_view in, int window_log = 0) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (window_log != 0) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(in.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  ZSTD_freeCCtx(c);
  return out;
}

// Gives exactly n bytes of lines whose numbers run from 0 to 976 and start over, so the text
// compresses well but is not one repeated byte.
std::string Text(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 977) + "\n";
  s.resize(n);
  return s;
}

struct Codec {
  const char* name;
  std::string (*encode)(std::string_view);
};
// zstd needs the lambda because its helper takes a second parameter; a default argument does not
// make it fit the one-argument function pointer.
const Codec kCodecs[] = {
    {"gzip", Gzip},
    {"deflate", RawDeflate},
    {"br", Brotli},
    {"zstd", [](std::string_view in) { return Zstd(in); }},
};

TEST(DecompressTest, EveryCodingRoundTripsInAnyCase) {
  std::string plain = Text(100000);
  for (const auto& c : kCodecs) {
    std::string upper = c.name;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    for (const std::string& name : {std::string(c.name), upper}) {
      auto r = Decompress(c.encode(plain), Headers{{"content-encoding", {name}}}, 1 << 20);
      ASSERT_TRUE(r.ok()) << name << ": " << r.error();
      EXPECT_EQ(*r, plain) << name;
    }
  }
}

TEST(DecompressTest, BombIsCutAtTheLimitWithoutError) {
  std::string plain(10 * 1024 * 1024, 'a');  // 10 MB of one letter
  for (const auto& c : kCodecs) {
    std::string body = c.encode(plain);
    // The body must be smaller than the limit, so that it is the output that gets cut.
    ASSERT_LT(body.size(), 1u << 20);
    auto r = Decompress(body, Headers{{"Content-Encoding", {c.name}}}, 1 << 20);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->size(), 1u << 20) << c.name;
    EXPECT_EQ(*r, plain.substr(0, 1 << 20)) << c.name;
    auto small = DecompressEncoding(body, c.name, 7);
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(*small, "aaaaaaa");
    auto none = DecompressEncoding(body, c.name, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, "");
  }
}

TEST(DecompressTest, UnchangedWithoutHeaderOrIdentity) {
  std::string body = Text(5000);
  EXPECT_EQ(*Decompress(body, Headers{}, 10), body);
  EXPECT_EQ(*Decompress(body, Headers{{"Content-Encoding", {}}}, 10), body);
  EXPECT_EQ(*Decompress(body, Headers{{"Content-Encoding", {"identity"}}}, 10), body);
  EXPECT_EQ(*Decompress(body, std::map<std::string, std::string>{{"X", "gzip"}}, 10), body);
}

TEST(DecompressTest, Errors) {
  std::string gz = Gzip(Text(50000));
  std::string br = Brotli(Text(50000));
  std::string zs = Zstd(Text(50000));
  std::string df = RawDeflate(Text(50000));
  struct Case {
    std::string body;
    const char* encoding;
    const char* error;
  };
  // "gzip, br" is taken as one unknown name, not split. The plain text is over ten bytes long, so
  // it gets past the length check to the check of the first bytes, while five bytes of gzip stop
  // at the length. Half bodies start well and run dry during decoding, which gives another prefix.
  const Case cases[] = {
      {gz, "gzip, br", "unsupported Content-Encoding: gzip, br"},
      {gz, "X-Gzip", "unsupported Content-Encoding: X-Gzip"},
      {"plain text, not gzip", "gzip", "failed to create gzip reader: gzip: invalid header"},
      {"", "gzip", "failed to create gzip reader: EOF"},
      {gz.substr(0, 5), "gzip", "failed to create gzip reader: unexpected EOF"},
      {gz.substr(0, gz.size() / 2), "gzip", "failed to decompress data: unexpected EOF"},
      {br.substr(0, br.size() / 2), "br", "failed to decompress data: unexpected EOF"},
      {zs.substr(0, zs.size() / 2), "zstd", "failed to decompress data: unexpected EOF"},
      {df.substr(0, df.size() / 2), "deflate", "failed to decompress data: unexpected EOF"},
      {gz + "garbage", "gzip", "failed to decompress data: gzip: invalid header"},
      {"\xff\xff\xff\xff", "deflate", "failed to decompress data: "},
      {"not brotli at all", "br", "failed to decompress data: brotli: "},
      {"not zstd at all", "zstd", "failed to decompress data: zstd: "},
  };
  for (const auto& c : cases) {
    auto r = Decompress(c.body, Headers{{"Content-Encoding", {c.encoding}}}, 1 << 20);
    ASSERT_FALSE(r.ok()) << c.encoding << " " << c.error;
    EXPECT_THAT(r.error().ToString(), StartsWith(c.error));
  }
}

TEST(DecompressTest, GzipMembersAndCorruption) {
  auto r = DecompressEncoding(Gzip("hello ") + Gzip("world"), "gzip", 100);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "hello world");
  std::string gz = Gzip(Text(1000));
  // The trailer is eight bytes, the CRC then the length, so size - 6 is the third CRC byte. The
  // data still decodes; the error comes from the check at the end, which is reached because 1000
  // bytes stay under the limit.
  gz[gz.size() - 6] ^= 0x55;  // the CRC
  auto bad = DecompressEncoding(gz, "gzip", 1 << 20);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().ToString(), StartsWith("failed to decompress data: "));
}

TEST(DecompressTest, ZstdFrameWithHugeWindowIsRefused) {
  // A window log of 24 asks for 16 MiB, twice what the decoder allows. The input is over 8 MiB
  // because zstd shrinks the window for shorter inputs, and the frame would then be accepted.
  std::string body = Zstd(std::string(10 * 1024 * 1024, 'b'), 24);
  auto r = DecompressEncoding(body, "zstd", 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().ToString(), StartsWith("failed to decompress data: zstd: "));
}

}  // namespace
}  // namespace zolvex::util
