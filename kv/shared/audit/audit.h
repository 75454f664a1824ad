// Logger: the audit log of one key-value server. One JSON line per command (time, client address
// and name, user, command, keys, CRC-32C) passes through a bounded queue to one writer thread,
// which appends to rotating files in Dir; closed files move to Dir/"closed", where an upload
// thread compresses them with gzip and, with a bucket configured, uploads them ("aws s3 cp") and
// deletes the local copy.
//
// Log may be called from any thread; it waits while the queue is full and drops the record when
// no writer runs (not started, or stopped), so commands never wait for ever. Stop may be called
// more than once from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace spdlog {
class logger;
}

namespace kv::shared::audit {

inline constexpr int64_t kDefaultFileSize = 104857600;

struct Options {
  std::string Uid;       // name of the logger's threads
  std::string Dir;       // the log directory
  std::string Prefix;    // name part of every file
  std::string S3Bucket;  // empty: no upload
  int64_t FileSize = 0;  // rotation size; 0 or less: 100 MiB
  int64_t Backlog = 5000;
  std::shared_ptr<spdlog::logger> Logger;
  // Pause between upload passes (60 s; tests shorten it).
  std::chrono::milliseconds UploadEvery{60000};

  void SetDefaults() {
    if (FileSize <= 0) FileSize = kDefaultFileSize;
    if (Backlog <= 0) Backlog = 1;
  }
};

struct Command {
  int64_t TimestampMs = 0;
  std::string IPAddr;
  std::string Client;
  std::string User;
  std::string Command;
  std::vector<std::string> Keys;
  uint32_t Checksum = 0;
};

// CRC-32C of the big-endian time and the raw bytes of every string, in field order.
uint32_t Checksum(const Command& c);
// The record's JSON line (with its line feed), keys in field order, HTML-safe escaping.
std::string EncodeLine(const Command& c);
// "<YYYYMMDD-HHMMSS.mmm>_<prefix with unsafe characters as _>.log", local time.
std::string FileName(std::chrono::system_clock::time_point t, const std::string& prefix);

class Logger {
 public:
  explicit Logger(Options opts);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  base::Status Start();
  void Log(int64_t time_ms, std::string ip, std::string client, std::string user,
           std::string command, std::vector<std::string> keys);
  void Stop();

 private:
  void WriterLoop();
  void UploadLoop();
  void CloseLeftoverLogFiles();
  void Process(Command& c);
  base::Status Flush();
  base::Status EnsureLogFile();
  void CloseCurrentFile();
  void SyncDir(const std::string& dir, const char* what);
  void CompressAndUpload();
  void LogError(const std::string& msg, const std::string& err) const;
  void LogInfo(const std::string& msg) const;

  Options opts_;
  std::string closed_dir_;
  base::Mutex mu_;
  std::condition_variable_any cv_;        // records queued, or stop
  std::condition_variable_any space_cv_;  // room in the queue
  std::condition_variable_any stop_cv_;   // stop, for the upload thread
  std::deque<Command> queue_ ZV_GUARDED_BY(mu_);
  bool running_ ZV_GUARDED_BY(mu_) = false;
  bool stopping_ ZV_GUARDED_BY(mu_) = false;
  std::atomic<bool> closed_{false};

  // Writer state (writer thread only).
  std::string buffer_;
  int fd_ = -1;
  std::string file_path_;
  int64_t fsize_ = 0;
  int64_t ftime_ = 0;

  std::jthread writer_;
  std::jthread uploader_;
};

}  // namespace kv::shared::audit
