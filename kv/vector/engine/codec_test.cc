/*
 * Pins down the record codec's exact bytes, its round trips and its handling of short or oversized
 * input, then checks the stored metric bytes through the same Encoder and Decoder.
 */
#include "kv/vector/engine/codec.h"

#include <gtest/gtest.h>

#include "kv/vector/engine/metric.h"

namespace kv::vector::engine {
namespace {

TEST(CodecTest, EncoderWritesLittleEndian) {
  Encoder e = Encoder::with_capacity(32);
  e.write_u32(1);
  e.write_f32(1.0f);
  e.write_u8(0xAB);
  e.write_u64(0x0102030405060708ull);
  const uint8_t s[] = {9, 8};
  e.write_slice(s);
  // 1.0f has the bit pattern 0x3F800000, hence 0, 0, 0x80, 0x3F after the four bytes of the
  // integer.
  EXPECT_EQ(e.bytes(), (Bytes{1, 0, 0, 0, 0, 0, 0x80, 0x3F, 0xAB, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8}));
}

TEST(CodecTest, DecoderRoundTripsAndStopsOnShortInput) {
  Encoder e;
  e.write_u8(3);
  e.write_u32(0xDEADBEEF);
  e.write_f32(-2.5f);
  e.write_u64(42);
  Bytes b = std::move(e).take();
  // The Decoder only borrows b, so b must outlive it.
  Decoder d(b);
  EXPECT_EQ(*d.read_u8(), 3);
  EXPECT_EQ(*d.read_u32(), 0xDEADBEEFu);
  EXPECT_EQ(*d.read_f32(), -2.5f);
  EXPECT_EQ(*d.read_u64(), 42u);
  // An empty slice can be read at the very end, where a single byte cannot.
  EXPECT_TRUE(d.read_slice(0).ok());
  EXPECT_EQ(d.read_u8().error().ToString(), "corrupt data: truncated record");

  Bytes seven(7, 0);
  Decoder d7(seven);
  EXPECT_EQ(d7.read_u64().error(), VectorError::Corrupt("truncated record"));
  // The failed read consumed nothing, so all 7 bytes can still be read below.
  EXPECT_EQ(d7.position(), 0u);
  EXPECT_EQ(d7.read_slice(8).error(), VectorError::Corrupt("truncated record"));
  EXPECT_EQ(d7.read_slice(7)->size(), 7u);
}

TEST(CodecTest, CountedListIsRefusedBeforeReserving) {
  Encoder e;
  e.write_u32(0xFFFFFFFFu);
  e.write_u64(1);
  Bytes b = std::move(e).take();
  Decoder d(b);
  // 0xFFFFFFFF elements of 8 bytes would need about 34 GB, but only 8 bytes remain.
  auto r = d.read_count(8, "topology commit id count exceeds its bytes");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToString(), "corrupt data: topology commit id count exceeds its bytes");

  Encoder ok;
  ok.write_u32(2);
  ok.write_u64(1);
  ok.write_u64(2);
  Bytes okb = std::move(ok).take();
  Decoder d2(okb);
  // The boundary case: 2 * 8 equals the 16 bytes left.
  EXPECT_EQ(*d2.read_count(8, "x"), 2u);
  // Two bytes cannot hold the count itself, so the error is the general one and not the caller's
  // text.
  Bytes none = {1, 0};
  Decoder d3(none);
  EXPECT_EQ(d3.read_count(8, "x").error(), VectorError::Corrupt("truncated record"));
}

TEST(CodecTest, VectorEncoding) {
  float v[] = {1.0f, -2.0f};
  Bytes b = encode_vector(v);
  EXPECT_EQ(b, (Bytes{0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}));
  float back[2];
  decode_f32s(b, back);
  EXPECT_EQ(back[0], 1.0f);
  EXPECT_EQ(back[1], -2.0f);
}

TEST(MetricTest, StoredBytes) {
  Encoder e;
  encode_metric(Metric::kCosine, e);
  encode_metric(Metric::kEuclidean, e);
  encode_metric(Metric::kDotProduct, e);
  // Stored bytes are one above the host's codes 0 to 2, so a zero byte is no metric.
  EXPECT_EQ(e.bytes(), (Bytes{1, 2, 3}));
  Decoder d(e.bytes());
  EXPECT_EQ(*decode_metric(d), Metric::kCosine);
  EXPECT_EQ(*decode_metric(d), Metric::kEuclidean);
  EXPECT_EQ(*decode_metric(d), Metric::kDotProduct);
  EXPECT_EQ(decode_metric(d).error(), VectorError::Corrupt("truncated record"));
  for (uint8_t bad : {0, 4}) {
    Bytes b = {bad};
    Decoder db(b);
    EXPECT_EQ(decode_metric(db).error(), VectorError::Corrupt("unknown metric"));
  }
  EXPECT_FALSE(MetricFromCode(3).has_value());
}

}  // namespace
}  // namespace kv::vector::engine
