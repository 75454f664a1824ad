/*
 * Writes audit records as JSON lines to local files and passes finished files on, compressed, to
 * S3. Log queues a command under mu_; the writer thread takes the whole queue, adds checksums,
 * encodes the entries into buffer_ and flushes it to the current file. A full or old file is
 * synced and renamed into closed_dir_, where the uploader thread finds it by listing the
 * directory. Start must come before Log, because entries logged earlier are dropped, and Stop lets
 * the writer take what is still queued before it returns.
 */
#include "kv/shared/audit/audit.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/crc.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/json_escape.h"
#include "kv/shared/async/spawn.h"
#include "kv/shared/s3/s3.h"
#include "kv/util/unix_time.h"

namespace kv::shared::audit {

namespace {

using Crc32c = boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true>;

// Pending text above 1 MiB is flushed in the middle of a batch, so a long batch need not be held
// whole in encoded form.
constexpr size_t kFlushAt = 1048576;
constexpr int64_t kMaxFileAgeMs = 86'400'000;

int64_t NowMs() { return util::UnixMillis(); }

std::string Errno() { return std::strerror(errno); }

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Leaves src in place, so the caller can remove it after success. An existing dst is truncated,
// which lets a later pass redo a failed one.
base::Status Gzip(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Error("open " + src + ": " + Errno());
  gzFile out = gzopen(dst.c_str(), "wb");
  if (out == nullptr) {
    ::close(in);
    return base::Error("create " + dst);
  }
  char buf[65536];
  ssize_t n;
  base::Status st;
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != n) {
      st = base::Error("write " + dst);
      break;
    }
  }
  if (n < 0 && st.ok()) st = base::Error("read " + src + ": " + Errno());
  // gzclose writes out what zlib still buffers, so a write error may show up only here; an earlier
  // error is kept.
  if (gzclose(out) != Z_OK && st.ok()) st = base::Error("close " + dst);
  ::close(in);
  return st;
}

// ok tells a directory that cannot be opened from an empty one, as both give an empty list.
std::vector<std::pair<std::string, bool>> ListDir(const std::string& dir, bool* ok) {
  std::vector<std::pair<std::string, bool>> out;
  DIR* d = ::opendir(dir.c_str());
  *ok = d != nullptr;
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat sb;
    // stat follows symbolic links, so a link to a directory counts as a directory.
    const bool is_dir = ::stat((dir + "/" + name).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
    out.emplace_back(name, is_dir);
  }
  ::closedir(d);
  return out;
}

}  // namespace

// Covers timestamp, texts and keys in this fixed order, without separators; whoever verifies a
// line must feed the same bytes. The Checksum field itself is not included.
uint32_t Checksum(const Command& c) {
  Crc32c crc;
  unsigned char t[8];
  // Most significant byte first, whatever the host's byte order: 258 becomes 0, 0, 0, 0, 0, 0, 1,
  // 2.
  for (int i = 0; i < 8; ++i)
    t[i] = static_cast<unsigned char>(static_cast<uint64_t>(c.TimestampMs) >> (56 - 8 * i));
  crc.process_bytes(t, 8);
  for (const std::string* s : {&c.IPAddr, &c.Client, &c.User, &c.Command}) {
    crc.process_bytes(s->data(), s->size());
  }
  for (const auto& k : c.Keys) crc.process_bytes(k.data(), k.size());
  return crc.checksum();
}

// Client, User and Keys are left out when empty; Time, IP, Cmd and CRC are in every line. The
// checksum must already be set.
std::string EncodeLine(const Command& c) {
  std::string out = "{\"Time\":" + std::to_string(c.TimestampMs) + ",\"IP\":";
  base::AppendJsonString(out, c.IPAddr, base::kJsonSafeText);
  if (!c.Client.empty()) {
    out += ",\"Client\":";
    base::AppendJsonString(out, c.Client, base::kJsonSafeText);
  }
  if (!c.User.empty()) {
    out += ",\"User\":";
    base::AppendJsonString(out, c.User, base::kJsonSafeText);
  }
  out += ",\"Cmd\":";
  base::AppendJsonString(out, c.Command, base::kJsonSafeText);
  if (!c.Keys.empty()) {
    out += ",\"Keys\":[";
    for (size_t i = 0; i < c.Keys.size(); ++i) {
      if (i) out.push_back(',');
      base::AppendJsonString(out, c.Keys[i], base::kJsonSafeText);
    }
    out += "]";
  }
  out += ",\"CRC\":" + std::to_string(c.Checksum) + "}\n";
  return out;
}

// Uses local time with milliseconds: prefix "node:1" at 07:08:09.042 on 5 March 2024 gives
// "20240305-070809.042_node_1.log".
std::string FileName(std::chrono::system_clock::time_point t, const std::string& prefix) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  std::string clean = prefix;
  for (char& ch : clean) {
    if (std::strchr(":\\/*\"?|<>',", ch) != nullptr) ch = '_';
  }
  return std::string(buf) + "_" + clean + ".log";
}

Logger::Logger(Options opts) : opts_(std::move(opts)) {
  opts_.SetDefaults();
  if (!opts_.Logger) {
    // Static, so all loggers without their own spdlog logger share one stderr sink.
    static auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    opts_.Logger = std::make_shared<spdlog::logger>("Audit", sink);
  }
  // The closed directory lies inside Dir, so Dir is created first. Results are ignored here
  // because Start checks both directories.
  closed_dir_ = opts_.Dir + "/closed";
  ::mkdir(opts_.Dir.c_str(), 0700);
  ::mkdir(closed_dir_.c_str(), 0700);
}

Logger::~Logger() { Stop(); }

void Logger::LogError(const std::string& msg, const std::string& err) const {
  opts_.Logger->error("{} error={}", msg, err);
}
void Logger::LogInfo(const std::string& msg) const { opts_.Logger->info("{}", msg); }

base::Status Logger::Start() {
  struct stat sb;
  if (::stat(opts_.Dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    return base::Error("error opening logs dir", base::Error(Errno()));
  }
  if (::stat(closed_dir_.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    return base::Error("error opening closed-logs dir", base::Error(Errno()));
  }
  {
    base::MutexLock g(mu_);
    // A second Start, or one after Stop, reports success without starting threads.
    if (running_ || stopping_) return base::Ok();
    running_ = true;
  }
  writer_ = async::Spawn(opts_.Uid, [this] { WriterLoop(); });
  uploader_ = async::Spawn(opts_.Uid, [this] { UploadLoop(); });
  return base::Ok();
}

// A time of 0 means now. Blocks the caller while the queue holds Backlog entries.
void Logger::Log(int64_t time_ms, std::string ip, std::string client, std::string user,
                 std::string command, std::vector<std::string> keys) {
  Command c{time_ms == 0 ? NowMs() : time_ms,
            std::move(ip),
            std::move(client),
            std::move(user),
            std::move(command),
            std::move(keys),
            0};
  base::MutexLock g(mu_);
  // The first two conditions keep a caller from waiting for space when no writer would make any.
  space_cv_.wait(mu_, [&]() ZV_REQUIRES(mu_) {
    return !running_ || stopping_ || static_cast<int64_t>(queue_.size()) < opts_.Backlog;
  });
  if (!running_ || stopping_) return;  // nobody will write it
  queue_.push_back(std::move(c));
  cv_.notify_one();
}

// The first call signals the threads; any call joins those still joinable, so the destructor may
// follow an explicit Stop.
void Logger::Stop() {
  if (!closed_.exchange(true)) {
    base::MutexLock g(mu_);
    // Set under mu_, so a thread that has just tested its wait condition cannot miss the wakeup.
    stopping_ = true;
    cv_.notify_all();
    space_cv_.notify_all();
    stop_cv_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  if (uploader_.joinable()) uploader_.join();
  SyncDir(opts_.Dir, "Error while syncing logs dir");
  SyncDir(closed_dir_, "Error while syncing closed-logs dir");
}

// Syncing the directory makes created or renamed entries durable. Failure is logged at most, so
// callers carry on.
void Logger::SyncDir(const std::string& dir, const char* what) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fsync(fd) != 0) LogError(what, Errno());
  ::close(fd);
}

// Deals with .log files left in Dir by an earlier run: those with data move to closed_dir_ for the
// uploader, empty ones are deleted.
void Logger::CloseLeftoverLogFiles() {
  bool ok;
  auto entries = ListDir(opts_.Dir, &ok);
  if (!ok) {
    LogError("Error reading logs dir: " + opts_.Dir, Errno());
    return;
  }
  for (const auto& [name, is_dir] : entries) {
    if (is_dir || !EndsWith(name, ".log")) continue;
    const std::string path = opts_.Dir + "/" + name;
    LogInfo("Closing leftover log file: " + path);
    struct stat sb;
    if (::stat(path.c_str(), &sb) == 0 && sb.st_size > 0) {
      if (::rename(path.c_str(), (closed_dir_ + "/" + name).c_str()) != 0) {
        LogError("Error while moving log file to closed dir: " + path, Errno());
      }
      SyncDir(closed_dir_, "Error while syncing closed-logs dir");
    } else {
      ::unlink(path.c_str());
    }
  }
}

void Logger::WriterLoop() {
  // Must run before EnsureLogFile, or the newly opened, still empty file would be taken for a
  // leftover and deleted.
  CloseLeftoverLogFiles();
  if (auto st = EnsureLogFile(); !st.ok())
    LogError("Error while initializing the log file", st.error().ToString());
  auto next_tick = std::chrono::steady_clock::now() + std::chrono::hours(12);
  for (bool last = false; !last;) {
    std::deque<Command> batch;
    bool tick = false;
    {
      base::MutexLock g(mu_);
      cv_.wait_until(mu_, next_tick,
                     [&]() ZV_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      // Read under the same lock as the swap below. Log adds nothing once stopping_ is set, so the
      // last batch holds all remaining entries.
      last = stopping_;
      // The clock is tested separately because a busy queue ends the wait before the deadline.
      if (std::chrono::steady_clock::now() >= next_tick) {
        tick = true;
        next_tick += std::chrono::hours(12);
      }
      batch.swap(queue_);
      space_cv_.notify_all();
    }
    // Age is checked only at the 12-hour ticks, so a file can pass the 24-hour limit by up to
    // about 12 hours before it is closed.
    if (tick && fd_ >= 0 && ftime_ + kMaxFileAgeMs < NowMs()) CloseCurrentFile();
    for (auto& c : batch) Process(c);
    if (auto st = Flush(); !st.ok()) {
      LogError("Error flushing buffer to file: " + file_path_, st.error().ToString());
    }
  }
  CloseCurrentFile();
  LogInfo("Logger stopped");
}

void Logger::Process(Command& c) {
  // The checksum has to be set before encoding, which prints it as CRC.
  c.Checksum = Checksum(c);
  buffer_ += EncodeLine(c);
  if (buffer_.size() > kFlushAt) {
    if (auto st = Flush(); !st.ok()) {
      LogError("Error flushing buffer to file: " + file_path_, st.error().ToString());
    }
  }
}

// On failure the unwritten bytes stay in buffer_ for the next flush.
base::Status Logger::Flush() {
  if (buffer_.empty()) return base::Ok();
  if (auto st = EnsureLogFile(); !st.ok()) return base::Error("error opening log file", st.error());
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Drops what was already written so that a retry does not repeat it: if 60 of 100 bytes went
      // out, 40 stay and fsize_ grows by 60.
      buffer_.erase(0, done);
      fsize_ += static_cast<int64_t>(done);
      return base::Error("error writing to log file", base::Error(Errno()));
    }
    done += static_cast<size_t>(n);
  }
  fsize_ += static_cast<int64_t>(done);
  buffer_.clear();
  return base::Ok();
}

base::Status Logger::EnsureLogFile() {
  // The size is tested before a write, so a file can exceed FileSize by the flush that fills it.
  if (fd_ >= 0 && fsize_ < opts_.FileSize) return base::Ok();
  if (::mkdir(opts_.Dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error("error creating directory", base::Error(Errno()));
  }
  // Writes pending bytes to the old file first, so at a rotation Flush may find buffer_ already
  // empty.
  CloseCurrentFile();
  // File names have millisecond resolution, and open would reuse an existing file; the pause keeps
  // successive names apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto now = std::chrono::system_clock::now();
  const std::string path = opts_.Dir + "/" + FileName(now, opts_.Prefix);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error("error opening log file", base::Error(Errno()));
  SyncDir(opts_.Dir, "Error while syncing logs dir");
  fd_ = fd;
  file_path_ = path;
  fsize_ = 0;
  ftime_ = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return base::Ok();
}

// Finishes the open file, if there is one, and resets the file state, so the next non-empty Flush
// opens a new file.
void Logger::CloseCurrentFile() {
  if (fd_ >= 0) {
    if (!buffer_.empty()) {
      ssize_t n = ::write(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        LogError("Error flushing buffer to file: " + file_path_, Errno());
      } else {
        fsize_ += n;
        buffer_.erase(0, static_cast<size_t>(n));
      }
    }
    // The data is synced before the rename, ahead of the uploader seeing the file in closed_dir_.
    if (::fsync(fd_) != 0) LogError("Error while syncing log file: " + file_path_, Errno());
    if (::close(fd_) != 0) LogError("Error while closing log file: " + file_path_, Errno());
    // Files that received no bytes are deleted rather than passed on.
    if (fsize_ > 0) {
      const std::string base = file_path_.substr(file_path_.rfind('/') + 1);
      if (::rename(file_path_.c_str(), (closed_dir_ + "/" + base).c_str()) != 0) {
        LogError("Error while moving log file to closed dir: " + file_path_, Errno());
      }
      SyncDir(closed_dir_, "Error while syncing closed-logs dir");
    } else {
      ::unlink(file_path_.c_str());
    }
  }
  fd_ = -1;
  file_path_.clear();
  fsize_ = 0;
  ftime_ = 0;
}

void Logger::UploadLoop() {
  for (;;) {
    {
      base::MutexLock g(mu_);
      // True means stopping, and the loop ends without a final pass; files still in closed_dir_
      // wait for a later run. A timeout gives false and starts a pass.
      if (stop_cv_.wait_for(mu_, opts_.UploadEvery, [&]() ZV_REQUIRES(mu_) { return stopping_; }))
        return;
    }
    CompressAndUpload();
  }
}

// Progress is kept in the file names: .log still needs compressing, .log.gz needs only the upload.
// Without a bucket, compressed files stay here.
void Logger::CompressAndUpload() {
  bool ok;
  auto entries = ListDir(closed_dir_, &ok);
  if (!ok) {
    LogError("Error reading closed logs dir: " + closed_dir_, Errno());
    return;
  }
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) continue;
    std::string path = closed_dir_ + "/" + name;
    if (EndsWith(path, ".log")) {
      auto st = Gzip(path, path + ".gz");
      if (!st.ok()) {
        LogError("Error compressing log file: " + path, st.error().ToString());
        // The .log file remains, so the next pass tries again.
        continue;
      }
      ::unlink(path.c_str());
      path += ".gz";
    }
    if (!opts_.S3Bucket.empty() && EndsWith(path, ".log.gz")) {
      const std::string base = path.substr(path.rfind('/') + 1);
      auto st = s3::Copy(path, s3::Path(opts_.S3Bucket, base), false);
      // The local copy is removed only after a successful upload; after a failure the .log.gz is
      // picked up again by the next pass.
      if (st.ok() && ::unlink(path.c_str()) != 0) st = base::Error(Errno());
      if (!st.ok()) LogError("Error uploading log file: " + path, st.error().ToString());
    }
  }
}

}  // namespace kv::shared::audit
