/*
 * Tests the side-file functions on real files, with a fresh directory for each test. WriteSide and
 * ReadSide are a pair: one nests the checksummed write in the atomic write, the other the
 * checksummed read in the file read. Slurp and Put go round the checksum, so a test can inspect or
 * damage the stored bytes and then see what ReadSide reports.
 */
#include "kv/shared/fileutil/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv::shared::fileutil {
namespace {

namespace fs = std::filesystem;

class FileutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a literal.
    char tmpl[] = "/tmp/fileutil_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream closes at the end of the statement, so the bytes are written before the
  // caller reads them.
  static void Put(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  // The checksum step runs inside the atomic one, so the content is flushed to storage before the
  // rename makes it visible under p.
  base::Status WriteSide(const std::string& p, const std::string& content) {
    return WriteAtomic(p, [&](File& f) {
      return WriteWithChecksum(f, [&](Writer& w) { return w.Write(content); });
    });
  }
  // The checksum can be compared only after the callback has filled out, so the status must be
  // checked before out is returned.
  base::Result<std::string> ReadSide(const std::string& p) {
    std::string out;
    base::Status st = ReadFile(p, [&](File& f) {
      return ReadWithChecksum(f, [&](Reader& r) -> base::Status {
        ZV_ASSIGN_OR_RETURN(out, r.ReadAll());
        return base::Ok();
      });
    });
    if (!st) return st.error();
    return out;
  }
  std::string dir_;
};

TEST_F(FileutilTest, Crc32cIsCastagnoli) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(""), 0u);
  Crc32Hash h = NewCrc32Hash();
  h.Write("1234");
  h.Write("56789");
  EXPECT_EQ(h.Sum32(), 0xE3069283u);
  h.Reset();
  EXPECT_EQ(h.Sum32(), 0u);
}

TEST_F(FileutilTest, ChecksummedRoundTripAndPermissions) {
  const std::string p = Path("acls");
  ASSERT_TRUE(WriteSide(p, "user alice on #digest").ok());
  EXPECT_EQ(ReadSide(p).value(), "user alice on #digest");
  const std::string raw = Slurp(p);
  ASSERT_EQ(raw.size(), 4 + 21u);
  const uint32_t crc = Crc32c("user alice on #digest");
  // The checksum is big-endian, so its top byte comes first. The cast keeps bytes of 0x80 and up
  // from comparing as negative numbers.
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), crc >> 24);
  EXPECT_EQ(static_cast<unsigned char>(raw[3]), crc & 0xFF);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(FileExists(p + ".tmp"));
}

TEST_F(FileutilTest, EmptyContentIsFourZeroBytes) {
  const std::string p = Path("info");
  ASSERT_TRUE(WriteSide(p, "").ok());
  EXPECT_EQ(Slurp(p), std::string(4, '\0'));
  EXPECT_EQ(ReadSide(p).value(), "");
}

TEST_F(FileutilTest, FlippedByteFailsValidation) {
  const std::string p = Path("hotkeys");
  ASSERT_TRUE(WriteSide(p, "abc").ok());
  std::string raw = Slurp(p);
  // Offset 5 is the second content byte, after the 4-byte prefix: 'b' becomes 'c' while the stored
  // checksum still belongs to "abc".
  raw[5] ^= 0x01;
  Put(p, raw);
  auto r = ReadSide(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToString(), "crc32 validation error. read: " + std::to_string(Crc32c("abc")) +
                                      ", expected: " + std::to_string(Crc32c(raw.substr(4))));
  // An empty file ends before the prefix, which gives ErrEOF; with two bytes the prefix is cut
  // short, and only a failure is required.
  Put(p, "");
  EXPECT_TRUE(ReadSide(p).error().Is(ErrEOF()));
  Put(p, "ab");
  EXPECT_FALSE(ReadSide(p).ok());
  EXPECT_FALSE(ReadSide(Path("missing")).ok());
}

TEST_F(FileutilTest, FailedWriteLeavesThePathUnchanged) {
  const std::string p = Path("acls");
  ASSERT_TRUE(WriteSide(p, "old").ok());
  base::Status st = WriteAtomic(p, [](File& f) -> base::Status {
    ZV_RETURN_IF_ERROR(f.Write("partial"));
    return base::Error("disk full");
  });
  EXPECT_EQ(st.error().ToString(), "disk full");
  EXPECT_EQ(ReadSide(p).value(), "old");
  EXPECT_TRUE(FileExists(p + ".tmp"));
  // The temporary file left by the failure must not block the next write.
  ASSERT_TRUE(WriteSide(p, "new").ok());
  EXPECT_EQ(ReadSide(p).value(), "new");
}

TEST_F(FileutilTest, FileQuestions) {
  EXPECT_FALSE(FileExists(dir_));
  EXPECT_EQ(FileSize(dir_), -1);
  EXPECT_EQ(FileSize(Path("missing")), -1);
  EXPECT_EQ(ModTime(Path("missing")), std::chrono::system_clock::time_point());
  EXPECT_EQ(DirSize(Path("missing")), -1);
  EXPECT_EQ(DirSize(dir_), 0);
  Put(Path("a"), "12345");
  fs::create_directories(Path("sub/deeper"));
  Put(Path("sub/deeper/b"), "123");
  EXPECT_TRUE(FileExists(Path("a")));
  EXPECT_EQ(FileSize(Path("a")), 5);
  // 5 bytes in a and 3 in sub/deeper/b; the directories themselves add nothing.
  EXPECT_EQ(DirSize(dir_), 8);
  EXPECT_GT(ModTime(Path("a")).time_since_epoch().count(), 0);
  EXPECT_EQ(CleanName("a:b/c"), "a_b_c");
  EXPECT_EQ(CleanName("plain-name_1.txt"), "plain-name_1.txt");
  EXPECT_EQ(CleanName(":\\/*\"?|<>',"), "___________");
}

TEST_F(FileutilTest, GzipRoundTrip) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += "line " + std::to_string(i) + "\n";
  Put(Path("audit.log"), data);
  ASSERT_TRUE(Gzip(Path("audit.log"), Path("audit.log.gz")).ok());
  EXPECT_LT(FileSize(Path("audit.log.gz")), FileSize(Path("audit.log")) / 3);
  gzFile gz = gzopen(Path("audit.log.gz").c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  std::string back;
  char buf[65536];
  // gzread gives 0 at the end and -1 on error; both stop the loop, and the comparison with data
  // then catches a short result.
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) back.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  EXPECT_EQ(back, data);
  auto st = Gzip(Path("missing"), Path("x.gz"));
  EXPECT_EQ(st.error().Message(), "failed to open source file");
  st = Gzip(Path("audit.log"), Path("no/such/dir/x.gz"));
  EXPECT_EQ(st.error().Message(), "failed to create destination file");
}

}  // namespace
}  // namespace kv::shared::fileutil
