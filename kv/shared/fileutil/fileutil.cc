/*
 * Wraps POSIX files in owning File objects and builds on them atomic replacement, checksummed
 * content, gzip compression and size queries. WriteAtomic and ReadFile open a file, pass it to a
 * function and close it again; WriteWithChecksum and ReadWithChecksum can run inside such a
 * function and put a hashing writer or reader between their own callback and the file. Failures
 * come back as values, and so does the end of a file, ErrEOF, which read loops must tell from real
 * errors.
 */
#include "kv/shared/fileutil/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace kv::shared::fileutil {
namespace {

// Without the crc32 instruction: a byte at a time through a table.
constexpr uint32_t kCastagnoliReflected = 0x82f63b78u;
// Entry i is the register after byte i has gone through eight shift steps. For 128 the single bit
// reaches the bottom after seven shifts, and the eighth leaves the polynomial itself, so t[128] is
// 0x82f63b78.
constexpr std::array<uint32_t, 256> kCrc32cTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1u) ? kCastagnoliReflected : 0u);
    t[i] = c;
  }
  return t;
}();

#if defined(__x86_64__)
// May run only when kCrc32cInstruction is true, since other processors lack the instruction.
// Single bytes lead up to an 8-byte boundary, words follow, and the last 0 to 7 bytes go singly.
__attribute__((target("sse4.2"))) uint32_t Crc32cInstruction(uint32_t crc, const char* p,
                                                             size_t n) {
  uint64_t l = crc ^ 0xffffffffu;
  for (; n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0; --n) {
    l = _mm_crc32_u8(static_cast<uint32_t>(l), static_cast<uint8_t>(*p++));
  }
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    l = _mm_crc32_u64(l, w);
  }
  for (; n > 0; --n) l = _mm_crc32_u8(static_cast<uint32_t>(l), static_cast<uint8_t>(*p++));
  return static_cast<uint32_t>(l) ^ 0xffffffffu;
}
// Reads as false until its initialiser has run, so a checksum taken earlier by another static
// constructor uses the table and gets the same value.
const bool kCrc32cInstruction = [] {
  __builtin_cpu_init();  // this runs among the static constructors
  return __builtin_cpu_supports("sse4.2") != 0;
}();
#else
constexpr bool kCrc32cInstruction = false;
#endif

base::Error OsError(const char* op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

base::Result<int> Open(const std::string& path, int flags, mode_t mode = 0) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return OsError("open", path, errno);
  return fd;
}

}  // namespace

const base::Error& ErrEOF() {
  static const base::Error e("EOF");
  return e;
}

// Closes without reporting a failure; code that has written calls Close first to learn of one.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The system may take only part of the data, so the loop goes on with the rest. After an error, a
// part may already be in the file.
base::Status File::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// May return fewer bytes than asked. Zero bytes for a non-zero request becomes ErrEOF, while a
// request for 0 bytes returns 0.
base::Result<size_t> File::Read(char* dst, size_t n) {
  while (true) {
    const ssize_t got = ::read(fd_, dst, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path_, errno);
    }
    if (got == 0 && n > 0) return ErrEOF();
    return static_cast<size_t>(got);
  }
}

base::Status File::Close() {
  const int fd = fd_;
  // Cleared before the close, so a second Close or the destructor does not close a number the
  // system may have given to another file.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return OsError("close", path_, errno);
  return base::Ok();
}

base::Result<std::string> Reader::ReadAll() {
  std::string out;
  char buf[8192];
  while (true) {
    auto n = Read(buf, sizeof buf);
    if (!n) {
      if (n.error().Is(ErrEOF())) return out;
      return n.error();
    }
    out.append(buf, *n);
  }
}

// The register is inverted on entry and again on exit, so a returned value can be passed back in
// to continue: extending the checksum of "ab" by "c" gives that of "abc". Starting from 0 makes
// the register all ones.
uint32_t Crc32cExtend(uint32_t crc, const char* data, size_t n, bool instruction) {
#if defined(__x86_64__)
  if (instruction && kCrc32cInstruction) return Crc32cInstruction(crc, data, n);
#else
  (void)instruction;
#endif
  uint32_t l = crc ^ 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    l = kCrc32cTable[(l ^ static_cast<uint8_t>(data[i])) & 0xffu] ^ (l >> 8);
  }
  return l ^ 0xffffffffu;
}

void Crc32Hash::Write(std::string_view data) {
  crc_ = Crc32cExtend(crc_, data.data(), data.size());
}

Crc32Hash NewCrc32Hash() { return Crc32Hash(); }

uint32_t Crc32c(std::string_view data) { return Crc32cExtend(0, data.data(), data.size()); }

base::Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Error("open " + dir + ": " + std::strerror(errno));
  const int rc = ::fsync(fd);
  // Kept because close may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return base::Error("sync " + dir + ": " + std::strerror(err));
  return base::Ok();
}

// A file already gone counts as removed, and the directory is synced even then, so that an earlier
// removal also becomes durable.
base::Status RemoveAndSyncDir(const std::string& dir, std::string_view name) {
  const std::string path = dir + "/" + std::string(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Error("remove " + path + ": " + std::strerror(errno));
  }
  return SyncDir(dir);
}

// Writes a temporary file beside the target and renames it over path, so a reader opening path
// gets the old or the new content, not a mixture. A failure before the rename leaves path as it
// was. Syncing the content is up to fn, as WriteWithChecksum does.
base::Status WriteAtomic(const std::string& path, const std::function<base::Status(File&)>& fn) {
  const std::string tmp = path + std::string(kTmpSuffix);
  ZV_ASSIGN_OR_RETURN(int fd, Open(tmp, O_RDWR | O_CREAT | O_TRUNC, kSideFileMode));
  File file(fd, tmp);
  // A file left by an older version with wider bits is narrowed too.
  ::fchmod(fd, kSideFileMode);
  base::Status written = fn(file);
  base::Status closed = file.Close();
  if (!written) return written;
  if (!closed) return closed;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return OsError("rename", tmp, errno);
  return base::Ok();
}

namespace {

class HashingWriter final : public Writer {
 public:
  HashingWriter(File& f, Crc32Hash& h) : f_(f), h_(h) {}
  base::Status Write(std::string_view data) override {
    ZV_RETURN_IF_ERROR(f_.Write(data));
    h_.Write(data);
    return base::Ok();
  }

 private:
  File& f_;
  Crc32Hash& h_;
};

class HashingReader final : public Reader {
 public:
  HashingReader(File& f, Crc32Hash& h) : f_(f), h_(h) {}
  base::Result<size_t> Read(char* dst, size_t n) override {
    auto got = f_.Read(dst, n);
    if (got) h_.Write(std::string_view(dst, *got));
    return got;
  }

 private:
  File& f_;
  Crc32Hash& h_;
};

}  // namespace

// Skips four bytes at the current position, lets fn write the body behind them, then fills in the
// checksum, high byte first. Started at position 0, the body begins at 4 and the sum takes bytes 0
// to 3. The pwrite does not move the file position.
base::Status WriteWithChecksum(File& file, const std::function<base::Status(Writer&)>& fn) {
  const off_t at = ::lseek(file.Fd(), 4, SEEK_CUR);
  if (at < 0) return OsError("seek", file.Path(), errno);
  Crc32Hash hash;
  HashingWriter w(file, hash);
  ZV_RETURN_IF_ERROR(fn(w));
  const uint32_t sum = hash.Sum32();
  const unsigned char be[4] = {
      static_cast<unsigned char>(sum >> 24), static_cast<unsigned char>(sum >> 16),
      static_cast<unsigned char>(sum >> 8), static_cast<unsigned char>(sum)};
  if (::pwrite(file.Fd(), be, 4, at - 4) != 4) return OsError("write", file.Path(), errno);
  if (::fsync(file.Fd()) != 0) return OsError("sync", file.Path(), errno);
  return base::Ok();
}

base::Status ReadFile(const std::string& path, const std::function<base::Status(File&)>& fn) {
  ZV_ASSIGN_OR_RETURN(int fd, Open(path, O_RDONLY));
  File file(fd, path);
  base::Status st = fn(file);
  (void)file.Close();  // a file only read loses nothing when its close fails
  return st;
}

// The sum covers only the bytes fn takes through the Reader, so fn must read to the end of the
// body or the sums differ. They are compared after fn returns: what fn collected is unverified
// until this function returns Ok.
base::Status ReadWithChecksum(File& file, const std::function<base::Status(Reader&)>& fn) {
  unsigned char be[4];
  auto n = file.Read(reinterpret_cast<char*>(be), 4);
  if (!n) return n.error();
  if (*n < 4) return base::Error("unexpected EOF: checksummed file shorter than its checksum");
  const uint32_t stored =
      uint32_t{be[0]} << 24 | uint32_t{be[1]} << 16 | uint32_t{be[2]} << 8 | uint32_t{be[3]};
  Crc32Hash hash;
  HashingReader r(file, hash);
  ZV_RETURN_IF_ERROR(fn(r));
  const uint32_t computed = hash.Sum32();
  if (stored != computed) {
    return base::Error("crc32 validation error. read: " + std::to_string(stored) +
                       ", expected: " + std::to_string(computed));
  }
  return base::Ok();
}

base::Result<std::string> ReadFileWithChecksum(const std::string& path) {
  std::string text;
  ZV_RETURN_IF_ERROR(ReadFile(path, [&](File& f) {
    return ReadWithChecksum(f, [&](Reader& r) -> base::Status {
      ZV_ASSIGN_OR_RETURN(text, r.ReadAll());
      return base::Ok();
    });
  }));
  return text;
}

base::Status Gzip(const std::string& src, const std::string& dst) {
  auto in_fd = Open(src, O_RDONLY);
  if (!in_fd) return in_fd.error().Wrap("failed to open source file");
  File in(*in_fd, src);
  auto out_fd = Open(dst, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!out_fd) return out_fd.error().Wrap("failed to create destination file");
  File out(*out_fd, dst);
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Error("failed to write file to gzip: deflate init failed");
  }
  std::vector<char> ibuf(64 * 1024), obuf(64 * 1024);
  std::optional<base::Error> failure;
  // A full output buffer means that deflate may have more to give, so it is called again until
  // space is left over. By then the input is used up and ibuf can be refilled.
  auto pump = [&](int flush) {
    do {
      z.next_out = reinterpret_cast<Bytef*>(obuf.data());
      z.avail_out = static_cast<uInt>(obuf.size());
      deflate(&z, flush);
      const size_t have = obuf.size() - z.avail_out;
      if (have > 0) {
        auto st = out.Write(std::string_view(obuf.data(), have));
        if (!st) return st;
      }
    } while (z.avail_out == 0);
    return base::Ok();
  };
  while (!failure) {
    auto n = in.Read(ibuf.data(), ibuf.size());
    if (!n) {
      if (!n.error().Is(ErrEOF())) failure = n.error().Wrap("failed to write file to gzip");
      break;
    }
    z.next_in = reinterpret_cast<Bytef*>(ibuf.data());
    z.avail_in = static_cast<uInt>(*n);
    auto st = pump(Z_NO_FLUSH);
    if (!st) failure = st.error().Wrap("failed to write file to gzip");
  }
  // Finish the stream in every case, then close the destination and the source.
  auto fin = pump(Z_FINISH);
  if (!fin && !failure) failure = fin.error().Wrap("failed to write file to gzip");
  deflateEnd(&z);
  // The destination's close can report a write the system deferred: a gzip that did not reach
  // the disk must not be reported written. The source was only read.
  if (auto st = out.Close(); !st && !failure) {
    failure = st.error().Wrap("failed to write file to gzip");
  }
  (void)in.Close();
  if (failure) return *failure;
  return base::Ok();
}

// Replaces characters one for one, so the length stays: a/b:c becomes a_b_c. Different names can
// give the same result, as a/b and a:b do.
std::string CleanName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case ':':
      case '\\':
      case '/':
      case '*':
      case '"':
      case '?':
      case '|':
      case '<':
      case '>':
      case '\'':
      case ',':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Returns -1 for a directory or a failed stat, which keeps both apart from an empty file's 0.
int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// A failed stat gives the clock's epoch.
std::chrono::system_clock::time_point ModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

namespace {

// Symbolic links are not followed by lstat, so a link adds its own size and cannot lead the walk
// in a circle. A directory that cannot be opened makes each level above stop and return false
// after closing its handle; DirSize then discards the partial total.
bool Walk(const std::string& dir, int64_t* total) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;  // unreadable information adds nothing
    if (S_ISDIR(st.st_mode)) {
      if (!Walk(path, total)) {
        ok = false;
        break;
      }
    } else {
      *total += static_cast<int64_t>(st.st_size);
    }
  }
  ::closedir(d);
  return ok;
}

}  // namespace

int64_t DirSize(const std::string& dir) {
  int64_t total = 0;
  return Walk(dir, &total) ? total : -1;
}

}  // namespace kv::shared::fileutil
