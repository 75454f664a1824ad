/*
 * Maps the index library's directory operations onto the host's search_directory_* callbacks,
 * turning their return codes into fts exceptions. Reads go from OpenRead through a RedisFileHandle
 * that asks the host each time, while writes gather in a BufferedWriter before a RedisFileWriter
 * hands them on. Locks never reach the host: they are atomic flags that a directory shares with
 * its clones and that a guard object clears when destroyed.
 */
#include "kv/search/engine/redis_directory.h"

#include <chrono>
#include <thread>

#include "kv/search/engine/error.h"
#include "kv/search/engine/search_engine.h"
#include "kv/search/engine/util.h"

namespace search {
namespace {

using fts::FtsError;
using fts::IoKind;

const uint8_t* P(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t L(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// Paths must be valid UTF-8. The directory methods check this before any callback sees the path.
bool ValidPath(const std::string& path) { return !Utf8Fault(path).has_value(); }
std::string InvalidData() { return fts::IoKindText(IoKind::kInvalidData); }

// The buffered writer in front of a RedisFileWriter.
class BufferedWriter : public fts::FileWriter {
 public:
  explicit BufferedWriter(RedisFileWriter inner) : inner_(std::move(inner)) {
    buf_.reserve(kWriteBufferSize);
  }
  void Write(std::string_view bytes) override {
    // buf_ never exceeds 8192 bytes, so the subtraction cannot wrap. With 8000 bytes held, a write
    // of 192 still fits, while one of 193 sends the 8000 first and is then buffered.
    if (bytes.size() > kWriteBufferSize - buf_.size()) FlushBuffer();
    if (bytes.size() >= kWriteBufferSize) {
      // A block of 8192 bytes or more skips the buffer. Anything held was sent just above, so the
      // bytes keep their order.
      Send(bytes);
    } else {
      buf_.append(bytes);
    }
  }
  void Flush() override {
    FlushBuffer();
    inner_.Flush();
  }
  // Callers must end with Terminate or Flush: no destructor here sends what is still buffered.
  void Terminate() override { Flush(); }

 private:
  void FlushBuffer() {
    if (buf_.empty()) return;
    Send(buf_);
    buf_.clear();
  }
  void Send(std::string_view bytes) {
    // A short count is an error and is not retried. A negative host result arrives here as 0, so
    // it too is reported as kWriteZero.
    if (inner_.Write(bytes) != bytes.size()) throw fts::IoError(IoKind::kWriteZero);
  }
  RedisFileWriter inner_;
  std::string buf_;
};

// Owns the lock for as long as it lives. Sharing the flag lets the guard outlive the directory
// that issued it.
class InMemoryLockGuard : public fts::DirectoryLock {
 public:
  explicit InMemoryLockGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  ~InMemoryLockGuard() override { flag_->exchange(false); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace

std::atomic<int>& RedisDirectory::LockSleepMillis() {
  static std::atomic<int> millis{100};
  return millis;
}

// Creates fresh flags, so two directories built separately on one handle do not exclude each
// other; only clones do.
RedisDirectory::RedisDirectory(uint64_t handle)
    : directory_handle_(handle),
      meta_locked_(std::make_shared<std::atomic<bool>>(false)),
      writer_locked_(std::make_shared<std::atomic<bool>>(false)) {}

std::shared_ptr<fts::Directory> RedisDirectory::Clone() const {
  // The constructor that takes the flags is private, out of reach of std::make_shared, hence the
  // plain new.
  return std::shared_ptr<RedisDirectory>(
      new RedisDirectory(directory_handle_, meta_locked_, writer_locked_));
}

std::shared_ptr<const fts::FileHandle> RedisDirectory::GetFileHandle(
    const std::string& path) const {
  if (!ValidPath(path)) throw fts::OpenReadError(path, InvalidData());
  if (!search_directory_exists(directory_handle_, P(path), L(path))) {
    throw fts::FileDoesNotExist(path);
  }
  return std::make_shared<RedisFileHandle>(directory_handle_, path);
}

fts::FileSlice RedisDirectory::OpenRead(const std::string& path) const {
  std::shared_ptr<const fts::FileHandle> h = GetFileHandle(path);
  // The length must be read before h is moved into the slice. The slice keeps this length even if
  // the file grows later.
  const uint64_t len = h->Len();
  return fts::FileSlice(std::move(h), 0, len);
}

std::unique_ptr<fts::FileWriter> RedisDirectory::OpenWrite(const std::string& path) {
  if (!ValidPath(path)) throw fts::OpenWriteError(path, InvalidData());
  // An existing file is never reopened for writing. Opening alone sends nothing to the host; the
  // first bytes go out when the buffer is sent.
  if (search_directory_exists(directory_handle_, P(path), L(path))) {
    throw fts::FileAlreadyExists(path);
  }
  return std::make_unique<BufferedWriter>(RedisFileWriter(directory_handle_, path));
}

void RedisDirectory::Delete(const std::string& path) {
  if (!ValidPath(path)) throw fts::DeleteError(path, InvalidData());
  if (!search_directory_delete(directory_handle_, P(path), L(path))) {
    throw fts::DeleteError(path, "file does not exist");
  }
}

bool RedisDirectory::Exists(const std::string& path) const {
  if (!ValidPath(path)) throw fts::OpenReadError(path, InvalidData());
  return search_directory_exists(directory_handle_, P(path), L(path)) != 0;
}

std::string RedisDirectory::AtomicRead(const std::string& path) const {
  if (!ValidPath(path)) throw fts::OpenReadError(path, InvalidData());
  std::string buffer;
  // The host fills buffer by passing this pointer back to search_directory_atomic_read_push. A
  // result of 0 means no such file, 1 success, and other values a failed read.
  const uint8_t rc = search_directory_atomic_read(directory_handle_, P(path), L(path), &buffer);
  if (rc == 0) throw fts::FileDoesNotExist(path);
  if (rc != 1) throw fts::OpenReadError(path, fts::IoKindText(IoKind::kOther));
  return buffer;
}

void RedisDirectory::AtomicWrite(const std::string& path, std::string_view data) {
  if (!ValidPath(path)) throw fts::IoError(IoKind::kInvalidData);
  search_directory_atomic_write(directory_handle_, P(path), L(path),
                                reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::unique_ptr<fts::DirectoryLock> RedisDirectory::AcquireLock(const fts::LockSpec& spec) {
  std::shared_ptr<std::atomic<bool>> flag;
  // Only the library's two lock paths have a flag; another path is refused as kLockIo.
  if (spec.path == fts::MetaLockSpec().path) {
    flag = meta_locked_;
  } else if (spec.path == fts::WriterLockSpec().path) {
    flag = writer_locked_;
  } else {
    throw FtsError(fts::ErrorKind::kLockIo,
                   "Failed to acquire the lock '" + spec.path + "': " + InvalidData());
  }
  for (int attempt = 0;; ++attempt) {
    // Must be reset on each pass, because a failed exchange overwrites it with true and the next
    // exchange would then succeed on a held lock.
    bool expected = false;
    if (flag->compare_exchange_strong(expected, true)) {
      return std::make_unique<InMemoryLockGuard>(flag);
    }
    // Without wait, one failed try throws. With it there are 101 tries and 100 sleeps between
    // them, about ten seconds at the default 100 ms.
    if (!spec.wait || attempt >= kLockRetries) {
      throw FtsError(fts::ErrorKind::kLockBusy,
                     "Could not acquire lock as it is already held, possibly by a different "
                     "process.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(LockSleepMillis().load()));
  }
}

fts::WatchHandle RedisDirectory::Watch(std::function<void()> callback) {
  callback = nullptr;  // no change is ever reported
  return fts::WatchHandle();
}

uint64_t RedisFileHandle::Len() const {
  return static_cast<uint64_t>(search_directory_len(directory_handle_, P(path_), L(path_)));
}

fts::OwnedBytes RedisFileHandle::ReadBytes(uint64_t start, uint64_t end) const {
  // An empty or reversed range asks for 0 bytes rather than letting the unsigned subtraction wrap.
  const uint64_t len = end > start ? end - start : 0;
  auto buf = std::make_shared<std::string>(len, '\0');
  const int64_t n = search_directory_read(directory_handle_, P(path_), L(path_), start,
                                          reinterpret_cast<uint8_t*>(buf->data()), len);
  // All or nothing: a partial read throws, so callers never see the zero bytes that pad an
  // unfilled buffer.
  if (n < 0 || static_cast<uint64_t>(n) != len) {
    throw fts::IoError("Requested to read [" + std::to_string(start) + ".." + std::to_string(end) +
                       ") byte range from " + path_ + ", but read only " + std::to_string(n) +
                       " many bytes.");
  }
  return buf;
}

fts::OwnedBytes RedisFileHandle::ReadBytesAsync(uint64_t, uint64_t) const {
  throw fts::IoError("Async read is not supported.");
}

size_t RedisFileWriter::Write(std::string_view bytes) {
  const int64_t n =
      search_directory_write(directory_handle_, P(path_), L(path_),
                             reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return n < 0 ? 0 : static_cast<size_t>(n);
}

void RedisFileWriter::Flush() { search_directory_flush(directory_handle_, P(path_), L(path_)); }

}  // namespace search

extern "C" void search_directory_atomic_read_push(void* buffer, const uint8_t* bytes, uint64_t len,
                                                  char** err) {
  // Appends, so the host may deliver a file in several pieces. Exceptions such as a failed
  // allocation are caught here and do not unwind into the host. With len 0, bytes is never
  // touched.
  search::GuardedVoid(err, [&] {
    if (len == 0) return;
    static_cast<std::string*>(buffer)->append(reinterpret_cast<const char*>(bytes), len);
  });
}
