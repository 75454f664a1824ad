/*
 * Checks the audit log in two steps: first the pure functions (encoding, checksum, file name)
 * against expected bytes built by hand, then a whole Logger run in a temporary directory. The run
 * plants leftover files, logs two records with a pause between them, stops the logger and reads
 * back what lies in "closed". No bucket is set, so closed files stay on disk to be read. The
 * logger's scope ends before the directory is listed, which joins both threads, so nothing moves
 * files during the checks.
 */
#include "kv/shared/audit/audit.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/crc.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kv/shared/s3/s3.h"

namespace kv::shared::audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kvauditXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Sorted because directory_iterator gives no fixed order. Subdirectories are skipped, so "closed"
// does not count as a file of the log directory.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AuditTest, RecordEncodingAndChecksum) {
  // Empty client, user and key list leave no field at all in the line.
  Command bare{1700000000123, "10.0.0.1:5000", "", "", "GET", {}, 0};
  bare.Checksum = Checksum(bare);
  EXPECT_EQ(EncodeLine(bare),
            "{\"Time\":1700000000123,\"IP\":\"10.0.0.1:5000\",\"Cmd\":\"GET\",\"CRC\":" +
                std::to_string(bare.Checksum) + "}\n");
  // The checksum covers the raw bytes with nothing between them.
  Command ab{5, "ip", "c", "u", "SET", {"ab"}, 0};
  Command a_b{5, "ip", "c", "u", "SET", {"a", "b"}, 0};
  EXPECT_EQ(Checksum(ab), Checksum(a_b));
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
  // The time 5 as eight big-endian bytes. The strings follow without separators: "ip", "c", "u",
  // "SET" and "ab" make the 9 bytes below.
  const unsigned char t[8] = {0, 0, 0, 0, 0, 0, 0, 5};
  crc.process_bytes(t, 8);
  crc.process_bytes("ipcuSETab", 9);
  EXPECT_EQ(Checksum(ab), crc.checksum());
  Command esc{1, "<a>&", "cl\xff", "\xE2\x80\xA8", "X", {"k\"\\"}, 0};
  EXPECT_EQ(EncodeLine(esc),
            "{\"Time\":1,\"IP\":\"\\u003ca\\u003e\\u0026\",\"Client\":\"cl\xEF\xBF\xBD\","
            "\"User\":\"\\u2028\",\"Cmd\":\"X\",\"Keys\":[\"k\\\"\\\\\"],\"CRC\":0}\n");
  const std::string name = FileName(std::chrono::system_clock::now(), "a:b/c");
  EXPECT_EQ(name.size(), std::string("20260101-000000.000_a_b_c.log").size());
  // The time stamp takes 8 + 1 + 6 + 1 + 3 = 19 characters, so the prefix part starts at index 19.
  EXPECT_EQ(name.substr(19), "_a_b_c.log");
  EXPECT_EQ(s3::Path("s3://bucket", "f.gz"), s3::Path("bucket", "f.gz"));
  EXPECT_EQ(s3::Path("bucket", "f.gz"), "s3://bucket/f.gz");
}

TEST(AuditTest, WritesRotatesCompresses) {
  TempDir d;
  // A leftover empty file is deleted, a non-empty one moved to "closed".
  fs::create_directories(d.path + "/closed");
  std::ofstream(d.path + "/old-empty.log").close();
  std::ofstream(d.path + "/old-full.log") << "{}\n";
  Options o;
  o.Uid = "audit-test";
  o.Dir = d.path;
  o.Prefix = "member:1";
  o.FileSize = 1;  // every flush to a non-empty file rotates it first
  // Short enough for upload passes to run within the 200 ms sleep below.
  o.UploadEvery = 50ms;
  {
    Logger l(o);
    ASSERT_TRUE(l.Start().ok());
    l.Log(0, "1.2.3.4:1", "app", "default", "SET", {"k"});
    std::this_thread::sleep_for(30ms);
    l.Log(42, "1.2.3.4:1", "", "", "GET", {"k"});
    std::this_thread::sleep_for(200ms);
    l.Stop();
    l.Stop();
    l.Log(1, "x", "", "", "LATE", {});  // after Stop: dropped, never waits
  }
  EXPECT_TRUE(Files(d.path).empty());  // nothing left open; empty files deleted
  auto closed = Files(d.path + "/closed");
  // The leftover and the records' file; buffered records go to the file being rotated.
  ASSERT_EQ(closed.size(), 2u) << ::testing::PrintToString(closed);
  std::string all;
  for (const auto& f : closed) {
    const std::string p = d.path + "/closed/" + f;
    // Either form is accepted, so the test does not depend on whether a pass compressed the file
    // before the stop.
    if (f.size() > 3 && f.substr(f.size() - 3) == ".gz") {
      gzFile g = gzopen(p.c_str(), "rb");
      char buf[4096];
      int n;
      while ((n = gzread(g, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
      gzclose(g);
    } else {
      std::ifstream in(p);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The leftover keeps its own name; the logger's file carries the cleaned prefix, "member:1" as
    // "member_1".
    if (f.rfind("old-", 0) != 0) {
      EXPECT_NE(f.find("_member_1.log"), std::string::npos) << f;
    }
  }
  EXPECT_NE(all.find("\"Cmd\":\"SET\",\"Keys\":[\"k\"]"), std::string::npos) << all;
  EXPECT_NE(all.find("{\"Time\":42,\"IP\":\"1.2.3.4:1\",\"Cmd\":\"GET\""), std::string::npos);
  EXPECT_EQ(all.find("LATE"), std::string::npos);
  EXPECT_NE(all.find("{}\n"), std::string::npos);  // the leftover file's content
}

}  // namespace
}  // namespace kv::shared::audit
