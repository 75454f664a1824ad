// The fake host directory and the tests of RedisDirectory over it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "kv/search/engine/error.h"
#include "kv/search/engine/fake_host_directory.h"
#include "kv/search/engine/redis_directory.h"
#include "kv/search/engine/search_engine.h"

namespace search::testing {
namespace {

// Allocated once and never freed, so no destructor runs on it at exit. Hold FakeDirectoryMutex
// before touching it. A std::map leaves its elements in place, so a reference to one directory
// stays valid while other handles are added.
std::map<uint64_t, FakeHostDirectory>& Directories() {
  static auto* dirs = new std::map<uint64_t, FakeHostDirectory>();
  return *dirs;
}

// The length alone decides where the path ends; no terminating zero is looked for.
std::string Path(const uint8_t* p, uint32_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Does nothing until record_calls is set, so a test can prepare its files first and log only the
// calls it wants to check.
void Record(FakeHostDirectory& d, const std::string& what) {
  if (d.record_calls) d.calls.push_back(what);
}

}  // namespace

// The mutex is not recursive. Whatever runs under it, including the f given to WithFakeDirectory,
// must not reach a search_directory_* callback on the same thread, because each of those locks it
// again.
std::mutex& FakeDirectoryMutex() {
  static std::mutex mu;
  return mu;
}

// The caller must already hold FakeDirectoryMutex and keep it for as long as it uses the
// reference. An unknown handle aborts the process instead of creating a directory.
FakeHostDirectory& FakeDirectoryLocked(uint64_t handle) {
  auto it = Directories().find(handle);
  if (it == Directories().end()) std::abort();  // a handle that names no directory
  return it->second;
}

uint64_t NewFakeDirectory() {
  std::lock_guard lock(FakeDirectoryMutex());
  // Guarded by the lock above. Handles start at 1 and are not reused, so each test sees a
  // directory that no earlier test has written to.
  static uint64_t next = 1;
  const uint64_t h = next++;
  Directories()[h];
  return h;
}

}  // namespace search::testing

using search::testing::FakeDirectoryLocked;
using search::testing::FakeDirectoryMutex;
using search::testing::FakeHostDirectory;

extern "C" {

int64_t search_directory_read(uint64_t h, const uint8_t* path, uint32_t path_len, uint64_t offset,
                              uint8_t* buf, uint64_t buf_len) {
  std::lock_guard lock(FakeDirectoryMutex());
  FakeHostDirectory& d = FakeDirectoryLocked(h);
  const std::string p = search::testing::Path(path, path_len);
  // Logs the length asked for, not the length served.
  search::testing::Record(d, "read:" + p + ":" + std::to_string(buf_len));
  auto it = d.files.find(p);
  // A missing file, an atomic file and an offset at or past the end all read as 0 bytes. The
  // offset test also keeps the subtraction below from wrapping: 150 bytes stored, offset 100 and
  // room for 100 give min(100, 50) = 50.
  if (it == d.files.end() || it->second.atomic || offset >= it->second.data.size()) return 0;
  uint64_t n = std::min<uint64_t>(buf_len, it->second.data.size() - offset);
  // A failing read is one byte short. A read that would give 0 bytes stays at 0, since n is
  // unsigned.
  if (d.fail_reads && n > 0) n = n - 1;
  std::memcpy(buf, it->second.data.data() + offset, n);
  return static_cast<int64_t>(n);
}

int64_t search_directory_write(uint64_t h, const uint8_t* path, uint32_t path_len,
                               const uint8_t* data, uint64_t len) {
  std::lock_guard lock(FakeDirectoryMutex());
  FakeHostDirectory& d = FakeDirectoryLocked(h);
  const std::string p = search::testing::Path(path, path_len);
  search::testing::Record(d, "write:" + p + ":" + std::to_string(len));
  // The call is already logged when either failure strikes, but append_sizes and the file are
  // still untouched, so append_sizes lists successful appends only.
  if (d.throw_internal) throw std::logic_error("broken host");
  if (d.fail_appends) return 0;
  d.append_sizes.push_back(len);
  d.files[p].data.append(reinterpret_cast<const char*>(data), len);
  return static_cast<int64_t>(len);
}

uint8_t search_directory_delete(uint64_t h, const uint8_t* path, uint32_t path_len) {
  std::lock_guard lock(FakeDirectoryMutex());
  FakeHostDirectory& d = FakeDirectoryLocked(h);
  const std::string p = search::testing::Path(path, path_len);
  search::testing::Record(d, "delete:" + p);
  return d.files.erase(p) > 0;
}

uint8_t search_directory_exists(uint64_t h, const uint8_t* path, uint32_t path_len) {
  std::lock_guard lock(FakeDirectoryMutex());
  FakeHostDirectory& d = FakeDirectoryLocked(h);
  const std::string p = search::testing::Path(path, path_len);
  search::testing::Record(d, "exists:" + p);
  return d.files.count(p) > 0;
}

int64_t search_directory_len(uint64_t h, const uint8_t* path, uint32_t path_len) {
  std::lock_guard lock(FakeDirectoryMutex());
  FakeHostDirectory& d = FakeDirectoryLocked(h);
  const std::string p = search::testing::Path(path, path_len);
  search::testing::Record(d, "len:" + p);
  auto it = d.files.find(p);
  // A missing file and an empty one both report 0, so telling them apart takes
  // search_directory_exists. An atomic file reports -1, which no appended file can.
  if (it == d.files.end()) return 0;
  return it->second.atomic ? -1 : static_cast<int64_t>(it->second.data.size());
}

void search_directory_flush(uint64_t h, const uint8_t* path, uint32_t path_len) {
  std::lock_guard lock(FakeDirectoryMutex());
  FakeHostDirectory& d = FakeDirectoryLocked(h);
  const std::string p = search::testing::Path(path, path_len);
  search::testing::Record(d, "flush:" + p);
  // Creates an empty file when the path has none and leaves an existing one alone. This is how a
  // file with no appended bytes can come to exist.
  d.files.try_emplace(p);
}

void search_directory_atomic_write(uint64_t h, const uint8_t* path, uint32_t path_len,
                                   const uint8_t* data, uint64_t len) {
  std::lock_guard lock(FakeDirectoryMutex());
  FakeHostDirectory& d = FakeDirectoryLocked(h);
  const std::string p = search::testing::Path(path, path_len);
  search::testing::Record(d, "atomic_write:" + p);
  // Replaces whatever the path held, including appended data, and marks it atomic; later plain
  // reads of it give 0 bytes.
  d.files[p] =
      search::testing::FakeFile{true, std::string(reinterpret_cast<const char*>(data), len)};
}

uint8_t search_directory_atomic_read(uint64_t h, const uint8_t* path, uint32_t path_len,
                                     void* buffer) {
  // The content is copied out so that the inner block can release the mutex before the push calls
  // into other code. Results are 0 for a path without an atomic file, 1 for content delivered and
  // 2 for a failure.
  std::string content;
  {
    std::lock_guard lock(FakeDirectoryMutex());
    FakeHostDirectory& d = FakeDirectoryLocked(h);
    const std::string p = search::testing::Path(path, path_len);
    search::testing::Record(d, "atomic_read:" + p);
    if (d.throw_internal) throw std::logic_error("broken host");
    auto it = d.files.find(p);
    if (it == d.files.end() || !it->second.atomic) return 0;
    if (d.fail_atomic_reads) return 2;
    content = it->second.data;
  }
  char* err = nullptr;
  search_directory_atomic_read_push(
      buffer, content.empty() ? nullptr : reinterpret_cast<const uint8_t*>(content.data()),
      content.size(), &err);
  // A failed push hands back an error buffer that this function has to free; its text is dropped
  // and only the code 2 remains.
  if (err != nullptr) {
    err_buffer_free(err);
    return 2;
  }
  return 1;
}

}  // extern "C"

namespace search {
namespace {

using testing::NewFakeDirectory;
using testing::WithFakeDirectory;

// Gives the text of the std::exception thrown by f, so a test can compare messages in one
// expression. Anything not derived from std::exception passes through.
std::string What(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class RedisDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = NewFakeDirectory();
    dir_ = std::make_shared<RedisDirectory>(handle_);
  }
  // Clears both logs whether it turns recording on or off, so expectations cover only what follows
  // the call. The append sizes are logged regardless of the switch.
  void Record(bool on) {
    WithFakeDirectory(handle_, [&](FakeHostDirectory& d) {
      d.record_calls = on;
      d.calls.clear();
      d.append_sizes.clear();
    });
  }
  // Returns a copy made under the lock, which stays usable after the lock is gone.
  std::vector<std::string> Calls() {
    return WithFakeDirectory(handle_, [](FakeHostDirectory& d) { return d.calls; });
  }
  std::vector<uint64_t> Appends() {
    return WithFakeDirectory(handle_, [](FakeHostDirectory& d) { return d.append_sizes; });
  }
  uint64_t handle_ = 0;
  std::shared_ptr<RedisDirectory> dir_;
};

TEST_F(RedisDirectoryTest, BufferedAppends) {
  Record(true);
  {
    auto w = dir_->OpenWrite("big");
    w->Write(std::string(20000, 'a'));
    w->Terminate();
  }
  // One large write reaches the host as a single append and is not cut into buffer-sized pieces.
  EXPECT_EQ(Appends(), std::vector<uint64_t>({20000}));
  Record(true);
  {
    auto w = dir_->OpenWrite("small");
    for (int i = 0; i < 3; ++i) w->Write(std::string(3000, 'b'));
    // The third write does not fit beside the 6000 bytes already buffered, so those go out first.
    // Its own 3000 bytes wait in the buffer until Terminate.
    EXPECT_EQ(Appends(), std::vector<uint64_t>({6000}));
    w->Terminate();
  }
  EXPECT_EQ(Appends(), std::vector<uint64_t>({6000, 3000}));
  EXPECT_EQ(dir_->OpenRead("small").size(), 9000u);
}

TEST_F(RedisDirectoryTest, EmptyAndAbandonedWriters) {
  {
    auto w = dir_->OpenWrite("empty");
    w->Terminate();
  }
  { auto w = dir_->OpenWrite("abandoned"); }
  EXPECT_TRUE(dir_->Exists("empty"));
  EXPECT_EQ(dir_->GetFileHandle("empty")->Len(), 0u);
  // A writer destroyed without Terminate and without data leaves no file behind.
  EXPECT_FALSE(dir_->Exists("abandoned"));
}

TEST_F(RedisDirectoryTest, OpenWriteOfExistingPathMakesOnlyTheExistsCall) {
  dir_->AtomicWrite("meta", "x");
  {
    auto w = dir_->OpenWrite("paged");
    w->Write("abc");
    w->Terminate();
  }
  // One path is atomic and the other appended; both count as existing. The exact call list proves
  // that the refusal comes before any write or flush.
  for (const char* path : {"meta", "paged"}) {
    Record(true);
    try {
      dir_->OpenWrite(path);
      FAIL() << path;
    } catch (const fts::FtsError& e) {
      EXPECT_EQ(e.kind(), fts::ErrorKind::kFileAlreadyExists);
    }
    EXPECT_EQ(Calls(), std::vector<std::string>({std::string("exists:") + path}));
  }
}

TEST_F(RedisDirectoryTest, RangeReads) {
  {
    auto w = dir_->OpenWrite("f");
    w->Write(std::string(150, 'z'));
    w->Terminate();
  }
  auto h = dir_->GetFileHandle("f");
  // The file has 150 bytes, so a read of 100 from offset 100 gets 50, and the short count must
  // surface as an error.
  EXPECT_EQ(What([&] { h->ReadBytes(100, 200); }),
            "Requested to read [100..200) byte range from f, but read only 50 many bytes.");
  Record(true);
  // An empty range still makes one host call, with length 0.
  EXPECT_EQ(h->ReadBytes(7, 7)->size(), 0u);
  EXPECT_EQ(Calls(), std::vector<std::string>({"read:f:0"}));
  EXPECT_EQ(*h->ReadBytes(10, 13), "zzz");
  EXPECT_EQ(What([&] { h->ReadBytesAsync(0, 1); }), "Async read is not supported.");
}

TEST_F(RedisDirectoryTest, FailedAppendIsWriteZero) {
  WithFakeDirectory(handle_, [](FakeHostDirectory& d) { d.fail_appends = true; });
  auto w = dir_->OpenWrite("f");
  // 9000 bytes are enough to make Write append at once, so the error appears here and not first at
  // Terminate.
  EXPECT_EQ(What([&] { w->Write(std::string(9000, 'a')); }), "write zero");
}

TEST_F(RedisDirectoryTest, InvalidPathsMakeNoCallback) {
  const std::string bad = "bad\xFF";
  Record(true);
  const std::vector<std::function<void()>> ops = {
      [&] { dir_->OpenWrite(bad); },  [&] { dir_->GetFileHandle(bad); },
      [&] { dir_->Exists(bad); },     [&] { dir_->Delete(bad); },
      [&] { dir_->AtomicRead(bad); }, [&] { dir_->AtomicWrite(bad, "x"); },
  };
  // A 0xFF byte never occurs in valid UTF-8. Every operation has to reject the path before the
  // host sees it, which the empty call log confirms.
  for (const auto& op : ops) EXPECT_NE(What(op).find("invalid data"), std::string::npos);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RedisDirectoryTest, AtomicFiles) {
  {
    auto w = dir_->OpenWrite("paged");
    w->Write("abc");
    w->Terminate();
  }
  try {
    dir_->AtomicRead("paged");
    FAIL();
  } catch (const fts::FtsError& e) {
    EXPECT_EQ(e.kind(), fts::ErrorKind::kFileDoesNotExist);
  }
  dir_->AtomicWrite("a", "one");
  dir_->AtomicWrite("a", "two");
  EXPECT_EQ(dir_->AtomicRead("a"), "two");
  dir_->AtomicWrite("e", "");
  EXPECT_EQ(dir_->AtomicRead("e"), "");
  WithFakeDirectory(handle_, [](FakeHostDirectory& d) { d.fail_atomic_reads = true; });
  try {
    dir_->AtomicRead("a");
    FAIL();
  } catch (const fts::FtsError& e) {
    EXPECT_EQ(e.kind(), fts::ErrorKind::kOpenRead);
    // The fake answers 2 here, which must stay distinct from the 0 of a missing file that gave
    // kFileDoesNotExist above.
    EXPECT_NE(std::string(e.what()).find("other error"), std::string::npos);
  }
  std::string buf;
  search_directory_atomic_read_push(&buf, nullptr, 0, nullptr);
  EXPECT_TRUE(buf.empty());
}

TEST_F(RedisDirectoryTest, DeleteAndMissingFiles) {
  dir_->AtomicWrite("a", "x");
  dir_->Delete("a");
  EXPECT_FALSE(dir_->Exists("a"));
  EXPECT_EQ(What([&] { dir_->Delete("a"); }).find("Failed to delete file 'a'"), 0u);
  try {
    dir_->GetFileHandle("a");
    FAIL();
  } catch (const fts::FtsError& e) {
    EXPECT_EQ(e.kind(), fts::ErrorKind::kFileDoesNotExist);
  }
}

TEST_F(RedisDirectoryTest, Locks) {
  // The pause is a static setting shared by all directories, so the test shortens it for its
  // retries and sets 100 again further down.
  RedisDirectory::LockSleepMillis() = 1;
  // A clone shares the lock flags of its source, so it finds the writer lock busy.
  auto clone = dir_->Clone();
  {
    auto held = dir_->AcquireLock(fts::WriterLockSpec());
    try {
      clone->AcquireLock(fts::WriterLockSpec());
      FAIL();
    } catch (const fts::FtsError& e) {
      EXPECT_EQ(e.kind(), fts::ErrorKind::kLockBusy);
    }
    // A directory made separately has its own flags.
    RedisDirectory other(handle_);
    EXPECT_NE(other.AcquireLock(fts::WriterLockSpec()), nullptr);
  }
  EXPECT_NE(clone->AcquireLock(fts::WriterLockSpec()), nullptr);

  // A waiting request: busy after the retries while held, success once released.
  auto meta = dir_->AcquireLock(fts::MetaLockSpec());
  try {
    clone->AcquireLock(fts::MetaLockSpec());
    FAIL();
  } catch (const fts::FtsError& e) {
    EXPECT_EQ(e.kind(), fts::ErrorKind::kLockBusy);
  }
  RedisDirectory::LockSleepMillis() = 5;
  // The lock is freed after about 20 ms while the other side retries every 5 ms, so the acquire
  // below has to survive several busy attempts.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    meta.reset();
  });
  EXPECT_NE(clone->AcquireLock(fts::MetaLockSpec()), nullptr);
  // The thread captures meta by reference and must be finished before the test body ends.
  releaser.join();
  RedisDirectory::LockSleepMillis() = 100;

  try {
    dir_->AcquireLock(fts::LockSpec{"other.lock", false});
    FAIL();
  } catch (const fts::FtsError& e) {
    EXPECT_EQ(e.kind(), fts::ErrorKind::kLockIo);
    EXPECT_NE(std::string(e.what()).find("invalid data"), std::string::npos);
  }
  bool called = false;
  EXPECT_TRUE(dir_->Watch([&] { called = true; }).empty());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace search
