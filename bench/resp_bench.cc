// Request parsing and reply encoding on one core: pipelined small commands through the
// request reader (with the command table's interning), and simple replies through the
// byte-buffer client and the bare encoders.
#include <benchmark/benchmark.h>

#include <string>

#include "kv/clients/byte_buffer_client.h"
#include "kv/commands/table.h"
#include "kv/shared/protocol/reader.h"
#include "kv/shared/protocol/resp.h"

namespace {

using kv::shared::protocol::MemorySource;
using kv::shared::protocol::Reader;
using kv::shared::protocol::Request;

// Two benchmarks parse a prepared batch of 1000 requests from memory and two write 1000 replies
// into memory, so no socket takes part. The parsers replay one source, which they rewind together
// with the reader before every pass. The encoders write the same four replies once through a
// client object and once straight into a string, so comparing the two shows what the client adds.
std::string PipelinedCommands(int n) {
  // "set" is in lower case and the other names in upper, so the name lookup meets both spellings.
  // A batch of 1000 holds each command 250 times.
  const std::string cmds[] = {
      "*2\r\n$3\r\nGET\r\n$8\r\nkey:1234\r\n",
      "*3\r\n$3\r\nset\r\n$8\r\nkey:1234\r\n$5\r\nvalue\r\n",
      "*1\r\n$4\r\nPING\r\n",
      "*2\r\n$4\r\nINCR\r\n$7\r\ncounter\r\n",
  };
  std::string out;
  for (int i = 0; i < n; ++i) out += cmds[i % 4];
  return out;
}

void BM_ParsePipelinedSmallCommands(benchmark::State& state) {
  constexpr int kBatch = 1000;
  MemorySource src(PipelinedCommands(kBatch));
  Reader reader(&src, Reader::kNetworkBufferSize);
  Request req;
  kv::commands::Canonical("GET");  // build the table outside the timing
  int64_t bytes = 0;
  for (auto _ : state) {
    // The source and the reader each keep a position, so both are put back before the batch is
    // parsed again.
    src.Rewind();
    reader.Reset(&src);
    for (int i = 0; i < kBatch; ++i) {
      auto st =
          kv::shared::protocol::ReadRequest(reader, 1 << 29, true, &kv::commands::Canonical, &req);
      if (!st) state.SkipWithError("parse failed");
      bytes += req.size;
      benchmark::DoNotOptimize(req.args.data());
    }
  }
  // Counts commands instead of batches: 10 iterations report 10000 items.
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["commands/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ParsePipelinedSmallCommands);

void BM_ParseInlinePing(benchmark::State& state) {
  constexpr int kBatch = 1000;
  std::string bytes;
  for (int i = 0; i < kBatch; ++i) bytes += "PING\r\n";
  MemorySource src(bytes);
  Reader reader(&src, Reader::kNetworkBufferSize);
  Request req;
  for (auto _ : state) {
    src.Rewind();
    reader.Reset(&src);
    for (int i = 0; i < kBatch; ++i) {
      // These requests are bare lines without an array header, and no lookup function is passed,
      // so name interning stays out of this figure.
      auto st = kv::shared::protocol::ReadRequest(reader, 1 << 29, true, nullptr, &req);
      if (!st) state.SkipWithError("parse failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ParseInlinePing);

void BM_EncodeSimpleRepliesClient(benchmark::State& state) {
  constexpr int kBatch = 1000;
  kv::clients::ByteBufferClient client;
  client.SetProtoVersion(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    // Each pass writes four replies, so the step of 4 gives 250 passes and exactly the 1000
    // replies reported below. kBatch has to stay a multiple of 4.
    for (int i = 0; i < kBatch; i += 4) {
      client.WriteOK();
      client.WriteInt(i);
      client.WriteBlob("value");
      client.WriteNull();
    }
    benchmark::DoNotOptimize(client.Buffer().data());
    client.Consume();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Each Arg is a separate run, and its value reaches the benchmark as range(0), the protocol
// version.
BENCHMARK(BM_EncodeSimpleRepliesClient)->Arg(2)->Arg(3);

void BM_EncodeSimpleRepliesEncoder(benchmark::State& state) {
  constexpr int kBatch = 1000;
  const auto& resp = kv::shared::protocol::EncoderFor(static_cast<unsigned>(state.range(0)));
  std::string out;
  // The replies of one batch take less than 7000 bytes, so the string does not grow while timed;
  // clear() keeps the capacity for the next iteration.
  out.reserve(1 << 16);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i += 4) {
      resp.WriteOK(out);
      resp.WriteInt(out, i);
      resp.WriteBlob(out, "value");
      resp.WriteNull(out);
    }
    benchmark::DoNotOptimize(out.data());
    out.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EncodeSimpleRepliesEncoder)->Arg(2)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
