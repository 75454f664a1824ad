/*
 * Drives the reader with a scripted response that can count its reads and fail on demand, and
 * checks the log through a capturing sink. The cases follow one attempt's life: reading within the
 * limit, decoding, a connection lost midway, and closing with or without a response.
 */
#include "service/util/responsereader/http_response_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "service/logging/capture_sink.h"

namespace zolvex::util {
namespace {

// A response over a fixed body, handing it out in small pieces.
struct FakeResponse : HttpResponse {
  std::string body;
  httpconv::Header header;
  int status = 200;
  size_t pos = 0;
  // Points to a counter in the test, because the reader takes over the response itself.
  int* reads = nullptr;
  bool fail_after_first = false;
  bool fail_close = false;
  int Status() const override { return status; }
  httpconv::Header Header() const override { return header; }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (reads != nullptr) ++*reads;
    // Fails from the second call on, once the first piece has been delivered.
    if (fail_after_first && pos > 0) return base::Error("connection reset");
    // At most three bytes per call force the reader to loop; at the end of the body this becomes
    // 0, the end signal.
    size_t k = std::min({n, body.size() - pos, size_t{3}});
    std::copy(body.data() + pos, body.data() + pos + k, buf);
    pos += k;
    return k;
  }
  base::Status Close() override {
    if (fail_close) return base::Error("close failed");
    return base::Ok();
  }
};

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // Window bits of 15 + 16 make zlib write a gzip wrapper instead of its own. The 64 spare bytes
  // leave room for the wrapper, so one deflate call finishes short inputs.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(in.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(HTTPResponseReaderTest, ReadsOnceWithinTheLimit) {
  auto sink = std::make_shared<logging::CaptureSink>();
  // One body fits the limit of 10 exactly, and one is a byte too long and gets cut to 10.
  for (auto [size, want] : {std::pair<size_t, size_t>{10, 10}, {11, 10}}) {
    auto res = std::make_unique<FakeResponse>();
    int reads = 0;
    res->body = std::string(size, 'x');
    res->status = 201;
    res->header = {{"X-A", {"1"}}};
    res->reads = &reads;
    HTTPResponseReader r(std::move(res), logging::CaptureLogger(sink), nullptr, 10);
    auto first = r.Read();
    EXPECT_EQ(first.body.size(), want);
    EXPECT_EQ(first.status, 201);
    // Four calls in both cases, with pieces of 3, 3, 3 and 1 bytes; the second Read must add none.
    int after_first = reads;
    auto second = r.Read();
    EXPECT_EQ(reads, after_first);
    EXPECT_EQ(second.body.size(), want);
    EXPECT_EQ(second.header.at("X-A")[0], "1");
  }
}

TEST(HTTPResponseReaderTest, DecompressesAndDropsTheEncodingHeader) {
  auto sink = std::make_shared<logging::CaptureSink>();
  auto res = std::make_unique<FakeResponse>();
  res->body = Gzip("hello world");
  res->header = {{"Content-Encoding", {"gzip"}}, {"Content-Type", {"text/plain"}}};
  HTTPResponseReader r(std::move(res), logging::CaptureLogger(sink), nullptr, 1000);
  auto v = r.Read();
  EXPECT_EQ(v.body, "hello world");
  EXPECT_EQ(v.header.count("Content-Encoding"), 0u);
  EXPECT_EQ(v.header.count("Content-Type"), 1u);

  // A body that does not match its declared encoding is kept as received, together with the
  // header, and logged once.
  auto bad = std::make_unique<FakeResponse>();
  bad->body = "not gzip";
  bad->header = {{"Content-Encoding", {"gzip"}}};
  HTTPResponseReader rb(std::move(bad), logging::CaptureLogger(sink), nullptr, 1000);
  auto raw = rb.Read();
  EXPECT_EQ(raw.body, "not gzip");
  EXPECT_EQ(raw.header.count("Content-Encoding"), 1u);
  EXPECT_EQ(sink->Count(kErrDecompressingBody), 1);
}

TEST(HTTPResponseReaderTest, ReadFailureKeepsPartialBody) {
  auto sink = std::make_shared<logging::CaptureSink>();
  auto res = std::make_unique<FakeResponse>();
  res->body = "abcdefgh";
  res->fail_after_first = true;
  HTTPResponseReader r(std::move(res), logging::CaptureLogger(sink), nullptr, 100);
  // The first piece has three bytes; the failure after it is logged and does not discard them.
  EXPECT_EQ(r.Read().body, "abc");
  EXPECT_EQ(sink->Count(kErrReadingBody), 1);
}

TEST(HTTPResponseReaderTest, NoResponseAndClose) {
  auto sink = std::make_shared<logging::CaptureSink>();
  int cancelled = 0;
  HTTPResponseReader none(
      nullptr, logging::CaptureLogger(sink), [&] { ++cancelled; }, 100);
  none.SetFallback("", -1, {});
  EXPECT_EQ(none.Read().status, -1);
  // With no response there is nothing to close, but the request context is still cancelled.
  none.Close();
  EXPECT_EQ(cancelled, 1);

  auto res = std::make_unique<FakeResponse>();
  res->fail_close = true;
  HTTPResponseReader r(
      std::move(res), logging::CaptureLogger(sink), [&] { ++cancelled; }, 100);
  // Close works without an earlier Read. The shared counter goes from 1 to 2, and the failed close
  // shows only in the log.
  r.Close();
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(sink->Count(kErrClosingBody), 1);
}

}  // namespace
}  // namespace zolvex::util
