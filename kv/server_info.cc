/*
 * Keeps a server's identity in one small checksummed file. The encoder writes a record name, a
 * table of field names and kinds, then index and value pairs for the fields that are set, and puts
 * the checksum in front. The decoder verifies the checksum and then follows the table found in the
 * file, matching fields by name. Reading starts from a fresh identity and lays the decoded fields
 * over it; if there is no file yet, that fresh identity is written through a temporary file and a
 * rename.
 */
#include "kv/server_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "kv/shared/fileutil/fileutil.h"

namespace kv {

namespace {

constexpr std::string_view kRecordName = "ServerInfo";
// These numbers are stored in the file, so changing one makes existing files unreadable or
// misread.
enum Kind : uint8_t { kString = 1, kTime = 2, kUint32 = 3 };
struct FieldDesc {
  const char* name;
  Kind kind;
};
// A field's position is the index that precedes its value: 0, 1 and 2. EncodeServerInfo writes
// those indexes as literals, so a reordering here must be repeated there.
constexpr FieldDesc kFields[] = {{"Uid", kString}, {"Timestamp", kTime}, {"NotifyFlags", kUint32}};
// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToYear1 = 62135596800LL;

// Seven bits per byte, lowest first, with the top bit set on every byte but the last: 300 becomes
// AC 02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void PutString(std::string& out, std::string_view s) {
  PutVarint(out, s.size());
  out.append(s);
}
// Maps signed to unsigned so that small negatives stay short: 0, -1, 1, -2 become 0, 1, 2, 3. The
// right shift yields all ones for a negative number, which flips the bits.
uint64_t Zig(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t Unzig(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

struct In {
  std::string_view d;
  size_t p = 0;
  // Once false it stays false, so a caller can read several values in a row and test once
  // afterwards.
  bool ok = true;
  uint64_t Varint() {
    uint64_t v = 0;
    // At most ten bytes, with shifts 0 to 63. Input that ends early, or a tenth byte that still
    // announces another, is a failure.
    for (int shift = 0; shift < 64; shift += 7) {
      if (p >= d.size()) break;
      uint8_t b = static_cast<uint8_t>(d[p++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  std::string String() {
    uint64_t n = Varint();
    // Compared with the bytes that remain instead of adding n to p, since a huge n would wrap
    // around and pass.
    if (!ok || n > d.size() - p) {
      ok = false;
      return "";
    }
    std::string s(d.substr(p, n));
    p += n;
    return s;
  }
};

std::string RandomUuid() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  // Marks the UUID as version 4, and the next line sets the standard variant: a byte AB becomes 4B
  // here, and FF becomes BF there.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

int32_t LocalOffsetMinutes() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is in seconds east of UTC: 19800 gives 330 minutes.
  return static_cast<int32_t>(tm.tm_gmtoff / 60);
}

// Reads errno when called, so it belongs directly after the failing call.
base::Error Errno(const std::string& what) {
  return base::Error(what + ": " + std::strerror(errno));
}

}  // namespace

std::string ServerInfo::String() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Timestamp.time_since_epoch());
  std::ostringstream os;
  os << "{Uid:" << Uid << " Timestamp:" << ns.count() << " NotifyFlags:" << NotifyFlags << "}";
  return os.str();
}

std::string EncodeServerInfo(const ServerInfo& info) {
  std::string body;
  PutString(body, kRecordName);
  PutVarint(body, std::size(kFields));
  for (const auto& f : kFields) {
    PutString(body, f.name);
    body.push_back(static_cast<char>(f.kind));
  }
  if (!info.Uid.empty()) {
    PutVarint(body, 0);
    PutString(body, info.Uid);
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(info.Timestamp.time_since_epoch())
          .count();
  if (ns != 0) {
    int64_t secs = ns / 1'000'000'000;
    int64_t nanos = ns % 1'000'000'000;
    // Division rounds toward zero, but the nanoseconds are written unsigned and must not be
    // negative. For ns = -1, secs 0 and nanos -1 become secs -1 and nanos 999999999.
    if (nanos < 0) {
      nanos += 1'000'000'000;
      --secs;
    }
    PutVarint(body, 1);
    // A time is three numbers: seconds counted from year 1, nanoseconds, zone offset. The decoder
    // reads them in this order.
    PutVarint(body, Zig(secs + kUnixToYear1));
    PutVarint(body, static_cast<uint64_t>(nanos));
    PutVarint(body, Zig(info.TimestampOffsetMinutes));
  }
  if (info.NotifyFlags != 0) {
    PutVarint(body, 2);
    PutVarint(body, info.NotifyFlags);
  }
  // The sum covers the body alone, not its own four bytes.
  const uint32_t crc = shared::fileutil::Crc32c(body);
  std::string out(4, '\0');
  out[0] = static_cast<char>(crc >> 24);
  out[1] = static_cast<char>(crc >> 16);
  out[2] = static_cast<char>(crc >> 8);
  out[3] = static_cast<char>(crc);
  return out + body;
}

// Sets just the fields present in the record; the others keep what the caller put there. On an
// error some fields may already be overwritten.
base::Status DecodeServerInfo(std::string_view file, ServerInfo* info) {
  if (file.size() < 4) return base::Error("server info file is truncated");
  // Read as unsigned bytes, since a negative char would spread its sign over the higher bits.
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  const uint32_t stored =
      (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  const std::string_view body = file.substr(4);
  const uint32_t computed = shared::fileutil::Crc32c(body);
  if (stored != computed) {
    return base::Error("crc32 validation error. read: " + std::to_string(stored) +
                       ", expected: " + std::to_string(computed));
  }
  In in{body};
  if (in.String() != kRecordName || !in.ok)
    return base::Error("server info: not a ServerInfo record");
  const uint64_t nfields = in.Varint();
  if (!in.ok || nfields > 64) return base::Error("server info: bad field table");
  std::vector<std::pair<std::string, uint8_t>> fields;
  for (uint64_t i = 0; i < nfields; ++i) {
    std::string name = in.String();
    // A kind byte has to follow the name, so a body ending right after the name is refused.
    if (!in.ok || in.p >= body.size()) return base::Error("server info: bad field table");
    fields.emplace_back(std::move(name), static_cast<uint8_t>(body[in.p++]));
  }
  while (in.ok && in.p < body.size()) {
    const uint64_t idx = in.Varint();
    if (!in.ok || idx >= fields.size()) return base::Error("server info: bad field index");
    const auto& [name, kind] = fields[idx];
    // The value is read by its kind before its name matters, so a field with an unfamiliar name is
    // skipped correctly. An unknown kind has no known length and ends the decoding.
    if (kind == kString) {
      std::string s = in.String();
      if (name == "Uid") info->Uid = s;
    } else if (kind == kTime) {
      int64_t secs = Unzig(in.Varint()) - kUnixToYear1;
      int64_t nanos = static_cast<int64_t>(in.Varint());
      int32_t off = static_cast<int32_t>(Unzig(in.Varint()));
      if (name == "Timestamp") {
        info->Timestamp = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
        info->TimestampOffsetMinutes = off;
      }
    } else if (kind == kUint32) {
      uint64_t v = in.Varint();
      if (name == "NotifyFlags") info->NotifyFlags = static_cast<uint32_t>(v);
    } else {
      return base::Error("server info: unknown field kind");
    }
  }
  // A value cut short ends the loop through in.ok and is reported here.
  if (!in.ok) return base::Error("server info: truncated record");
  return base::Ok();
}

base::Status WriteServerInfo(const ServerInfo& info, const std::string& dir) {
  if (dir.empty()) return base::Ok();
  const std::string path = dir + "/" + kServerInfoFile;
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return Errno("open " + tmp);
  const std::string data = EncodeServerInfo(info);
  size_t done = 0;
  base::Status st;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal may interrupt the write before any byte is taken; it is simply tried again.
      // Partial writes continue from `done`.
      if (errno == EINTR) continue;
      st = Errno("write " + tmp);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, or a crash could leave the final name on incomplete data.
  if (st.ok() && ::fsync(fd) != 0) st = Errno("sync " + tmp);
  // The descriptor is closed on failure too, but the first error is the one reported. Until the
  // rename, the old file is untouched.
  if (::close(fd) != 0 && st.ok()) st = Errno("close " + tmp);
  if (!st.ok()) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Errno("rename " + tmp);
  return base::Ok();
}

base::Result<ServerInfo> ReadServerInfo(const std::string& configured_uid, const std::string& dir) {
  ServerInfo info;
  info.Uid = configured_uid.empty() ? RandomUuid() : configured_uid;
  info.Timestamp = std::chrono::system_clock::now();
  info.TimestampOffsetMinutes = LocalOffsetMinutes();
  if (dir.empty()) return info;
  const std::string path = dir + "/" + kServerInfoFile;
  struct stat sb;
  // A directory of that name falls through to the write below, which then fails at the rename.
  if (::stat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return Errno("open " + path);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The stored UUID replaces the configured or random one set above.
    auto st = DecodeServerInfo(data, &info);
    if (!st.ok()) return st.error();
    return info;
  }
  auto st = WriteServerInfo(info, dir);
  if (!st.ok()) return st.error();
  return info;
}

}  // namespace kv
