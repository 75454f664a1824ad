/*
 * Tests the error type and its result wrapper, and also the counter snapshots and poisoning locks
 * that build on the same faults. The error texts are compared whole, so a change of wording fails
 * here.
 */
#include "kv/vector/engine/error.h"

#include <gtest/gtest.h>

#include <limits>
#include <system_error>

#include "kv/vector/engine/instrument.h"
#include "kv/vector/engine/sync.h"

namespace kv::vector::engine {
namespace {

// One row per kind, plus a second id row at the largest 64-bit value, which shows that ids are
// printed unsigned and in full.
TEST(VectorErrorTest, DisplayTexts) {
  struct Case {
    VectorError error;
    const char* text;
  } cases[] = {
      {VectorError::InvalidDimension(0), "vector dimension must be between 1 and 32768, got 0"},
      {VectorError::DimensionMismatch(3, 2), "vector dimension mismatch: expected 3, got 2"},
      {VectorError::NonFiniteValue(), "f32 vector contains a non-finite value"},
      {VectorError::ZeroVector(), "cosine metric does not accept zero vectors"},
      {VectorError::InvalidTopK(), "top-k capacity must be positive"},
      {VectorError::InvalidConfig("beam_width must be positive"),
       "invalid SPANN config: beam_width must be positive"},
      {VectorError::DuplicateId(42), "vector id 42 already exists in the index"},
      {VectorError::IdSpaceExhausted(), "SPANN slot id space is exhausted"},
      {VectorError::StoreIo("boom"), "vector store I/O error: boom"},
      {VectorError::Corrupt("truncated record"), "corrupt data: truncated record"},
      {VectorError::IndexMissing(), "index not found"},
      {VectorError::InvalidState("unknown KV write status"),
       "invalid state: unknown KV write status"},
      {VectorError::WriteRejected(), "the vector store rejected the write"},
      {VectorError::DuplicateId(std::numeric_limits<uint64_t>::max()),
       "vector id 18446744073709551615 already exists in the index"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.ToString(), c.text);
}

TEST(VectorErrorTest, IoErrorBecomesStoreIoWithItsText) {
  std::error_code ec = std::make_error_code(std::errc::no_such_file_or_directory);
  VectorError e = VectorError::FromIo(ec);
  EXPECT_EQ(e.kind(), VectorErrorKind::kStoreIo);
  // The system's message differs between platforms, so the expected text is built from the same
  // error code.
  EXPECT_EQ(e.ToString(), "vector store I/O error: " + ec.message());
}

TEST(VectorErrorTest, ResultCarriesValueOrError) {
  VectorResult<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  VectorResult<int> e = VectorError::IndexMissing();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), VectorErrorKind::kIndexMissing);
  // An error from the inner call must leave the outer lambda early and unchanged; a value goes on
  // to the addition, so chain(false) gives 1 + 1 = 2.
  auto chain = [](bool fail) -> VectorResult<int> {
    auto inner = [&]() -> VectorResult<int> {
      if (fail) return VectorError::WriteRejected();
      return 1;
    };
    ZV_VEC_ASSIGN(int x, inner());
    return x + 1;
  };
  EXPECT_EQ(*chain(false), 2);
  EXPECT_EQ(chain(true).error(), VectorError::WriteRejected());
}

// Unsigned subtraction wraps: 5 - 7 is 2^64 - 2, which is the maximum minus 1. Counter 1 is set in
// neither snapshot and must give 0.
TEST(InstrSnapshotTest, DeltaWrapsModulo2To64) {
  InstrSnapshot now, earlier;
  now.counters[0] = 5;
  earlier.counters[0] = 7;
  now.counters[78] = 10;
  earlier.counters[78] = 4;
  InstrSnapshot d = now.delta_since(earlier);
  EXPECT_EQ(d.counters[0], std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_EQ(d.counters[78], 6u);
  EXPECT_EQ(d.counters[1], 0u);
}

// The exception leaves the scope while the guard is held, and the guard's destructor then marks
// the mutex. A later attempt to lock must throw instead of handing out state that may be half
// changed.
TEST(PoisonLockTest, FaultUnderLockPoisonsIt) {
  PoisonMutex m;
  EXPECT_THROW(
      {
        PoisonLock l(m);
        Fault("broken invariant");
      },
      EngineFault);
  EXPECT_TRUE(m.poisoned());
  try {
    PoisonLock l(m);
    FAIL() << "a poisoned lock was taken";
  } catch (const EngineFault& f) {
    EXPECT_NE(std::string(f.what()).find("poisoned"), std::string::npos);
  }

  // The read guard has its own scope so that it is released before the same thread asks for the
  // write lock.
  PoisonSharedMutex rw;
  { PoisonReadLock r(rw); }
  EXPECT_THROW(
      {
        PoisonWriteLock w(rw);
        Fault("x");
      },
      EngineFault);
  // A fault under the write lock shuts out readers too.
  EXPECT_THROW(PoisonReadLock r(rw), EngineFault);
}

}  // namespace
}  // namespace kv::vector::engine
