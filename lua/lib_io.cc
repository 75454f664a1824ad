// The io library over C stdio: files, processes ("/bin/sh -c", started with posix_spawn so
// that their other standard streams go to the null device), read formats.
//
// Reads go through a handle's own put-back buffer in front of the stream, so that "*n" can
// take the longest numeric prefix and hand the rest back. Before a write, a seek or a close the
// bytes still in that buffer are given back to the file (a seek back by their count), as a
// buffered reader would abandon its buffer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lua/lib.h"
#include "lua/number.h"

// Handed to posix_spawn, so a child process gets this process's environment. POSIX leaves the
// declaration to the program.
extern char** environ;

namespace lua {
namespace {

inline constexpr const char* kFileClosed = "file is closed";
// The leading space matters: these two are appended to HandleName, which gives "file a.txt is
// opened for only reading."
inline constexpr const char* kOnlyReading = " is opened for only reading.";
inline constexpr const char* kOnlyWriting = " is opened for only writing.";
inline constexpr const char* kInvalidOptions = "invalid options:";
inline constexpr const char* kShell = "/bin/sh";
// Files the library creates are the owner's alone.
inline constexpr mode_t kCreateMode = 0600;

// One stream as scripts see it, owned through the shared_ptr in its userdata. Finish doesn't set
// `closed`; its callers set it first, so that the destructor doesn't finish the handle again.
// `pid` means something only for a process that has not been waited for yet.
struct Handle {
  std::FILE* f = nullptr;
  std::string name;
  bool process = false;
  pid_t pid = -1;
  bool readable = false, writable = false;
  bool closed = false;
  bool standard = false;
  std::string back;  // bytes read ahead and handed back; the last one is the next to read
  // The stream's last operation, for streams open both ways: C wants a seek or a flush
  // between a read and a write that follows it.
  bool reading = false, writing = false;

  // Before any read from the stream.
  void StartRead() {
    // C allows input after output on one stream only with a flush or a seek between them.
    // `reading` then stays set until Abandon or StartWrite clears it.
    if (writing && f != nullptr) std::fflush(f);
    writing = false;
    reading = true;
  }
  // Before any write to the stream (after Abandon).
  void StartWrite() {
    // Does no seek of its own. It relies on Abandon having just repositioned a stream that was
    // being read, which is why WriteValues calls the two in that order.
    reading = false;
    writing = true;
  }

  int Get() {
    StartRead();
    if (!back.empty()) {
      // The cast keeps byte 0xFF as 255, as getc does; as a negative char it could be taken for
      // EOF.
      int c = static_cast<unsigned char>(back.back());
      back.pop_back();
      return c;
    }
    return std::getc(f);
  }
  // Takes back more than one byte, where ungetc promises just one. Several bytes must be handed
  // back last one first, and EOF must not be passed, as it would be stored as an ordinary byte.
  void Unget(int c) { back.push_back(static_cast<char>(c)); }
  // Gives the read-ahead bytes back to a file (a seek back by their count).
  bool Abandon() {
    // A pipe can't seek, so a process loses its read-ahead bytes here. When the last operation was
    // not a read, there is no position to restore.
    if (process || !reading || f == nullptr) {
      back.clear();
      return true;
    }
    // With the stream at offset 10 and 3 bytes in `back`, the seek goes to 7, where the script's
    // own reading stopped. The seek is made even for n = 0, because C needs one before a write may
    // follow a read. Standard streams may be terminals or pipes, so a failed seek is accepted for
    // them.
    long n = static_cast<long>(back.size());
    back.clear();
    reading = false;
    return std::fseek(f, -n, SEEK_CUR) == 0 || standard;
  }
  // Closes the stream; for a process, waits for it and gives its exit status.
  int Finish() {
    int rc = 0;
    // The stream is closed before the wait: a child that reads its input sees the end of it only
    // then, and waiting first could block both sides forever. Standard streams belong to the whole
    // process and are left open.
    if (f != nullptr && !standard) rc = std::fclose(f);
    f = nullptr;
    if (!process) return rc;
    int status = 0;
    pid_t w;
    do {
      // A signal can interrupt the wait without the child having ended, so EINTR tries again.
      // Finish must run once per handle: pid is -1 afterwards, and waitpid takes -1 as any child.
      w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    pid = -1;
    if (w < 0) return 0;
    // A command that ends with "exit 3" gives 3, one killed by a signal gives -1, and a failed
    // wait gives 0.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -1;
    return 0;
  }
  ~Handle() {
    // Covers handles that were dropped without a close. For a process this waits for the child, so
    // destroying the handle can block.
    if (!closed) Finish();
  }
};

const char* kFileMt = "FILE*";

LValue NewHandle(LState* L, std::FILE* f, std::string name, bool r, bool w, bool proc = false,
                 bool standard = false, pid_t pid = -1) {
  LUserData* u = L->NewUserData();
  auto h = std::make_shared<Handle>();
  h->f = f;
  h->name = std::move(name);
  h->readable = r;
  h->writable = w;
  h->process = proc;
  h->standard = standard;
  h->pid = pid;
  u->value = h;
  // This shared metatable is what marks a userdata as a file. It has to be registered before the
  // first handle is made, so OpenIo creates it ahead of the standard streams.
  u->metatable = L->GetTypeMetatable(kFileMt);
  return LValue::Object(u);
}

Handle* ToHandle(LState* L, const LValue& v) {
  // The metatable's identity is what justifies the cast of the untyped value below. A mismatch
  // gives nullptr instead of an error, so that io.type can ask about any value and the other
  // callers can raise a text of their own.
  if (!v.IsUserData() || !RawEqual(v.AsUserData()->metatable, L->GetTypeMetatable(kFileMt))) {
    return nullptr;
  }
  return static_cast<Handle*>(v.AsUserData()->value.get());
}

Handle* CheckFile(LState* L, int n) {
  LUserData* u = L->CheckUserData(n);
  auto* h = static_cast<Handle*>(u->value.get());
  // The IsTable test matters when the type is not registered: a userdata without a metatable would
  // otherwise match, nil being equal to nil.
  if (h == nullptr || !L->GetTypeMetatable(kFileMt).IsTable() ||
      !RawEqual(u->metatable, L->GetTypeMetatable(kFileMt))) {
    L->ArgError(n, "file expected");
  }
  return h;
}

// The failure triple: nil, the text and 1.
int Fail(LState* L, const std::string& msg) {
  L->PushNil();
  L->PushString(msg);
  L->PushNumber(1);
  return 3;
}

// The two-value form of a failure, without the trailing 1 that Fail adds.
int FailPair(LState* L, const std::string& msg) {
  L->PushNil();
  L->PushString(msg);
  return 2;
}

std::string HandleName(const Handle* h) { return (h->process ? "process " : "file ") + h->name; }

int CloseHandle(LState* L, Handle* h) {
  if (h->closed) L->ArgError(1, kFileClosed);
  // Set before anything below can raise; otherwise the destructor would run Finish a second time.
  h->closed = true;
  // An explicit flush brings out errors of writes that were still buffered. The text is copied
  // before Finish, whose own calls may change errno.
  if (h->writable && h->f != nullptr && std::fflush(h->f) != 0) {
    std::string err = std::strerror(errno);
    h->Finish();
    L->RaiseErrorText(err);
  }
  h->Abandon();
  if (h->process) {
    // Closing a process gives the script its exit status as a number, where a file gives true.
    L->PushNumber(h->Finish());
    return 1;
  }
  if (h->Finish() != 0) L->RaiseErrorText(std::strerror(errno));
  L->PushBool(true);
  return 1;
}

// ReadFormats answers kEnd with a nil after the results it already has, and kError with the
// failure triple.
enum class ReadResult { kOk, kEnd, kError };

// One line without its line end ("\n" or "\r\n").
ReadResult ReadLine(Handle* h, std::string* out) {
  out->clear();
  int c;
  // Tells an empty line from the end of the data: "\n" gives "" with kOk, no bytes at all give
  // kEnd. A last line without a line end still counts as a line.
  bool any = false;
  while ((c = h->Get()) != EOF) {
    any = true;
    if (c == '\n') break;
    out->push_back(static_cast<char>(c));
  }
  if (c == EOF && std::ferror(h->f)) return ReadResult::kError;
  if (!any) return ReadResult::kEnd;
  // Only a '\r' directly before the '\n' is dropped: "a\r\n" gives "a", while "a\r" at the end of
  // the data keeps its '\r'.
  if (c == '\n' && !out->empty() && out->back() == '\r') out->pop_back();
  return ReadResult::kOk;
}

// Up to n bytes; kEnd when nothing was read because the data had ended.
ReadResult ReadCount(Handle* h, size_t n, std::string* out) {
  out->clear();
  // Called here because fread below goes straight to the stream; with an empty put-back buffer,
  // Get would never run and a pending write would not be flushed.
  h->StartRead();
  while (out->size() < n && !h->back.empty()) out->push_back(static_cast<char>(h->Get()));
  if (out->size() < n) {
    // For n = 10 with 3 bytes put back, have is 3 and fread is asked for 7. If 4 arrive, the
    // string shrinks to 7 bytes, and this short read is still kOk.
    size_t have = out->size();
    out->resize(n);
    size_t got = std::fread(out->data() + have, 1, n - have, h->f);
    out->resize(have + got);
    if (out->size() < n && std::ferror(h->f)) return ReadResult::kError;
  }
  return out->empty() && n > 0 ? ReadResult::kEnd : ReadResult::kOk;
}

// Deliberately wider than the digits, to let through forms such as "0x1F" and "1e5". It only
// gathers candidates; ParseNumber decides in ReadNumber what is a number.
bool NumberChar(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

// "*n": the longest prefix of the coming characters that is a number. Returns kEnd at the end
// of the data, kError (with *msg) when no number comes.
ReadResult ReadNumber(Handle* h, double* x, std::string* msg) {
  // Blanks, tabs, '\v' and '\f' are skipped, but a newline is not: it leaves the run empty, so the
  // read fails with the newline put back.
  int c = h->Get();
  while (c == ' ' || c == '\t' || c == '\v' || c == '\f') c = h->Get();
  if (c == EOF) {
    if (std::ferror(h->f)) {
      *msg = std::strerror(errno);
      return ReadResult::kError;
    }
    return ReadResult::kEnd;
  }
  std::string run;
  // Bounds the search below, which may parse one prefix for each character of the run. Characters
  // beyond the limit stay unread for the next read.
  constexpr size_t kLongestNumber = 400;
  while (c != EOF && NumberChar(c) && run.size() < kLongestNumber) {
    run.push_back(static_cast<char>(c));
    c = h->Get();
  }
  // The character that ended the run is put back before the run's own tail, so that it is read
  // after it.
  if (c != EOF) h->Unget(c);
  size_t take = run.size();
  std::optional<double> v;
  // For "12abc," the run is "12abc"; the prefixes are tried from the longest down until "12"
  // parses, which leaves take = 2.
  for (; take > 0; --take) {
    v = ParseNumber(std::string_view(run).substr(0, take));
    if (v) break;
  }
  // Goes from the end because `back` is a stack: c, b, a are pushed and the next reads give a, b,
  // c. If no prefix parsed, take is 0 and the whole run goes back.
  for (size_t i = run.size(); i > take; --i) h->Unget(static_cast<unsigned char>(run[i - 1]));
  if (!v) {
    *msg = "read number failed";
    return ReadResult::kError;
  }
  *x = *v;
  return ReadResult::kOk;
}

// Reads by the formats from argument `first` on; pushes the results.
int ReadFormats(LState* L, Handle* h, int first) {
  if (!h->readable) return Fail(L, HandleName(h) + kOnlyWriting);
  if (h->closed) L->ArgError(1, kFileClosed);
  int top = L->GetTop();
  std::vector<LValue> fmts;
  for (int i = first; i <= top; i++) fmts.push_back(L->Get(i));
  // The pin is given the vector's address, so the "*l" that stands in for missing formats is
  // inside the pinned vector as well.
  LState::Pin pin(L, &fmts);
  if (fmts.empty()) fmts.push_back(L->Str("*l"));
  // Counts the finished results. At the end of the data one nil is added and reading stops: "*n",
  // "*n" on the data "5" gives 5 and nil. A failure returns Fail's count of 3 instead, so earlier
  // results are not part of what the script gets.
  int pushed = 0;
  auto failed = [&](const std::string& msg) { return Fail(L, msg); };
  for (size_t k = 0; k < fmts.size(); k++) {
    const LValue& f = fmts[k];
    int arg = first + static_cast<int>(k);
    if (f.IsNumber()) {
      int64_t n = TruncToInt64(f.AsNumber());
      if (n < 0) L->ArgError(arg, kInvalidOptions + f.String());
      // A count of 0 only asks whether data is left: one byte is read and put back, giving "" when
      // there is one and nil at the end.
      if (n == 0) {
        int c = h->Get();
        if (c == EOF) {
          if (std::ferror(h->f)) return failed(std::strerror(errno));
          L->PushNil();
          return pushed + 1;
        }
        h->Unget(c);
        L->PushString("");
        pushed++;
        continue;
      }
      std::string buf;
      ReadResult r = ReadCount(h, static_cast<size_t>(n), &buf);
      if (r == ReadResult::kError) return failed(std::strerror(errno));
      if (r == ReadResult::kEnd) {
        L->PushNil();
        return pushed + 1;
      }
      L->PushString(buf);
      pushed++;
      continue;
    }
    if (!f.IsString()) continue;  // neither a count nor a format: skipped
    std::string s = f.AsString()->str();
    if (s.empty() || s[0] != '*') L->ArgError(arg, kInvalidOptions + s);
    // One string may hold several formats, each with its own result: "*nl" reads a number and then
    // the rest of that line.
    for (size_t j = 1; j < s.size(); j++) {
      char c = s[j];
      if (c == 'n') {
        double x = 0;
        std::string msg;
        ReadResult r = ReadNumber(h, &x, &msg);
        if (r == ReadResult::kEnd) {
          L->PushNil();
          return pushed + 1;
        }
        if (r == ReadResult::kError) return failed(msg);
        L->PushNumber(x);
      } else if (c == 'a') {
        std::string all;
        // As in ReadCount, fread bypasses Get, so the switch to reading is made here and the
        // put-back bytes are taken first.
        h->StartRead();
        while (!h->back.empty()) all.push_back(static_cast<char>(h->Get()));
        char buf[4096];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, h->f)) > 0) all.append(buf, got);
        if (std::ferror(h->f)) return failed(std::strerror(errno));
        // Unlike the other formats, this one gives "" and not nil when no data is left.
        L->PushString(all);
      } else if (c == 'l') {
        std::string line;
        ReadResult r = ReadLine(h, &line);
        if (r == ReadResult::kError) return failed(std::strerror(errno));
        if (r == ReadResult::kEnd) {
          L->PushNil();
          return pushed + 1;
        }
        L->PushString(line);
      } else {
        L->ArgError(arg, kInvalidOptions + std::string(1, c));
      }
      pushed++;
    }
  }
  return pushed;
}

int WriteValues(LState* L, Handle* h, int first) {
  if (!h->writable) return Fail(L, HandleName(h) + kOnlyReading);
  if (h->closed) L->ArgError(1, kFileClosed);
  int top = L->GetTop();
  // Every argument is checked before the first byte is written, so a bad one raises without
  // leaving half of the output behind.
  for (int i = first; i <= top; i++) L->CheckString(i);
  // Must come before StartWrite: it moves the file back to where the script's reads ended, so the
  // text lands there and not after bytes that were only read ahead.
  h->Abandon();
  h->StartWrite();
  for (int i = first; i <= top; i++) {
    std::string s = L->CheckString(i);
    // fwrite may only fill the buffer, so a full disk can show up as late as the flush or the
    // close.
    if (std::fwrite(s.data(), 1, s.size(), h->f) != s.size()) {
      std::string err = std::strerror(errno);
      h->Abandon();
      return Fail(L, err);
    }
  }
  // Text for the standard streams doesn't wait in the buffer for a later flush.
  if (h->standard) std::fflush(h->f);
  L->PushBool(true);
  return 1;
}

// The default files live in the registry under these names. What comes back need not be an open
// file: callers that use the handle pass it through ToHandle, and the functions they hand it to
// test `closed`.
LValue DefaultFile(LState* L, const char* which) {
  return L->G->registry->RawGetString(std::string_view(which));
}

void SetDefault(LState* L, const char* which, const LValue& v) {
  L->G->registry->rawSetString(L->NewString(which), v);
}

int FlushHandle(LState* L, Handle* h) {
  if (!h->writable) return Fail(L, HandleName(h) + kOnlyReading);
  if (h->closed) L->ArgError(1, kFileClosed);
  if (std::fflush(h->f) != 0) return FailPair(L, std::strerror(errno));
  L->PushBool(true);
  return 1;
}

int FileClose(LState* L) { return CloseHandle(L, CheckFile(L, 1)); }
int FileFlush(LState* L) { return FlushHandle(L, CheckFile(L, 1)); }
int FileRead(LState* L) { return ReadFormats(L, CheckFile(L, 1), 2); }
int FileWrite(LState* L) { return WriteValues(L, CheckFile(L, 1), 2); }
int FileSeek(LState* L) {
  Handle* h = CheckFile(L, 1);
  if (h->process) return FailPair(L, "can not seek a process.");
  if (h->closed) L->ArgError(1, kFileClosed);
  // Drops the read-ahead before the seek, so that an offset from "cur" counts from the last byte
  // the script took and not from the stream's own position.
  if (!h->Abandon()) return FailPair(L, std::strerror(errno));
  int64_t off = L->Get(3).IsNil() ? 0 : L->CheckInt64(3);
  // With both arguments left out this is a seek by 0 from "cur", so f:seek() just reports the
  // position.
  int whence = L->Get(2).IsNil() ? 1 : L->CheckOption(2, {"set", "cur", "end"});
  int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
  if (std::fseek(h->f, off, w) != 0) return FailPair(L, std::strerror(errno));
  L->PushNumber(static_cast<double>(std::ftell(h->f)));
  return 1;
}
int FileSetVBuf(LState* L) {
  Handle* h = CheckFile(L, 1);
  if (!h->writable) return Fail(L, HandleName(h) + kOnlyReading);
  int mode = L->CheckOption(2, {"no", "full", "line"});
  // "no" doesn't look at the size argument. For the other modes a missing, zero or negative size
  // becomes 4096.
  int64_t size = mode == 0 ? 0 : L->OptInt64(3, 4096);
  if (size <= 0) size = 4096;
  if (h->process) return FailPair(L, std::strerror(ESPIPE));
  if (h->closed) L->ArgError(1, kFileClosed);
  // Whatever waits in the old buffer goes out first.
  std::fflush(h->f);
  std::setvbuf(h->f, nullptr, mode == 0 ? _IONBF : _IOFBF, static_cast<size_t>(size));
  L->PushBool(true);
  return 1;
}

// A line iterator over a handle: the upvalue (bound iterators) or argument 1 (the iterator
// io.lines() returns with the default input). The second upvalue, when true, closes the
// handle at the end of its data.
int LinesIter(LState* L) {
  LValue hv = L->Get(kGlobalsPseudoIndex - 1);
  // io.lines() without a name binds nil as the upvalue; the handle then arrives as argument 1, the
  // state that a generic for passes on each step.
  if (hv.IsNil()) hv = L->Get(1);
  Handle* h = ToHandle(L, hv);
  if (h == nullptr) L->ArgError(1, "file expected");
  if (h->closed) L->RaiseErrorText(kFileClosed);
  std::string line;
  ReadResult r = ReadLine(h, &line);
  if (r == ReadResult::kError) L->RaiseErrorText(std::strerror(errno));
  if (r == ReadResult::kEnd) {
    if (L->Get(kGlobalsPseudoIndex - 2).Truthy()) {
      // Marked first, so that the destructor doesn't finish it again. A further call of the
      // iterator then raises "file is closed".
      h->closed = true;
      h->Finish();
    }
    L->PushNil();
    return 1;
  }
  L->PushString(line);
  return 1;
}

int FileLines(LState* L) {
  Handle* h = CheckFile(L, 1);
  if (!h->readable) return 0;
  // The false keeps the handle open after the last line, as the script still owns it.
  L->Push(LValue::Object(L->NewClosure(LinesIter, {L->Get(1), kFalse})));
  return 1;
}
int FileToString(LState* L) {
  Handle* h = CheckFile(L, 1);
  std::string s = h->process ? "process" : "file";
  if (h->closed) s += " (closed)";
  L->PushString(s);
  return 1;
}

// One row for each mode string: `flags` go to open(2), `stdio` to fdopen, and r and w become the
// handle's readable and writable marks, which are tested before the stream is touched.
struct OpenMode {
  const char* name;
  const char* stdio;
  int flags;
  bool r, w;
};
// The order must match the option list in IoOpen, whose index picks the row: "w+" is option 8
// there and row 8 here, counting from 0.
constexpr OpenMode kModes[] = {
    {"r", "r", O_RDONLY, true, false},
    {"rb", "r", O_RDONLY, true, false},
    {"w", "w", O_WRONLY | O_CREAT | O_TRUNC, false, true},
    {"wb", "w", O_WRONLY | O_CREAT | O_TRUNC, false, true},
    {"a", "a", O_WRONLY | O_CREAT | O_APPEND, true, true},
    {"ab", "a", O_WRONLY | O_CREAT | O_APPEND, true, true},
    {"r+", "r+", O_RDWR, true, true},
    {"rb+", "r+", O_RDWR, true, true},
    {"w+", "w+", O_RDWR | O_CREAT | O_TRUNC, true, true},
    {"wb+", "w+", O_RDWR | O_CREAT | O_TRUNC, true, true},
    {"a+", "a+", O_RDWR | O_CREAT | O_APPEND, true, true},
    {"ab+", "a+", O_RDWR | O_CREAT | O_APPEND, true, true},
};

// open(2) with the library's creation mode, then a stream over the descriptor.
std::FILE* OpenStream(const std::string& name, int flags, const char* stdio_mode) {
  // O_CLOEXEC keeps the descriptor out of programs started later, such as those of io.popen.
  int fd = ::open(name.c_str(), flags | O_CLOEXEC, kCreateMode);
  if (fd < 0) return nullptr;
  std::FILE* f = fdopen(fd, stdio_mode);
  if (f == nullptr) {
    // close may change errno, and the callers build their message from it.
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

int IoOpen(LState* L) {
  std::string name = L->CheckString(1);
  int i = 0;
  if (L->GetTop() >= 2) {
    i = L->CheckOption(2, {"r", "rb", "w", "wb", "a", "ab", "r+", "rb+", "w+", "wb+", "a+", "ab+"});
  }
  const OpenMode& m = kModes[i];
  std::FILE* f = OpenStream(name, m.flags, m.stdio);
  if (f == nullptr) return Fail(L, name + ": " + std::strerror(errno));
  L->Push(NewHandle(L, f, name, m.r, m.w));
  return 1;
}

int IoPopen(LState* L) {
  std::string cmd = L->CheckString(1);
  int mode = L->Get(2).IsNil() ? 0 : L->CheckOption(2, {"r", "w"});
  int fds[2];
  // Both ends close by themselves when the child starts its program; only the copy that dup2 makes
  // survives. Otherwise a child reading its input would hold a write end of its own pipe and never
  // see the end of the data.
  if (pipe2(fds, O_CLOEXEC) != 0) return FailPair(L, std::strerror(errno));
  // The child's end of the pipe is its standard output ("r") or input ("w"); its other
  // standard streams, error included, are the null device.
  int child_end = mode == 0 ? fds[1] : fds[0];
  int our_end = mode == 0 ? fds[0] : fds[1];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // For "r" the pipe's write end becomes descriptor 1 and descriptor 0 is opened on the null
  // device; for "w" it is the read end on 0 and the null device on 1.
  posix_spawn_file_actions_adddup2(&fa, child_end, mode == 0 ? 1 : 0);
  posix_spawn_file_actions_addopen(&fa, mode == 0 ? 0 : 1, "/dev/null",
                                   mode == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Writes out what all open output streams still hold, so earlier output comes before the child's
  // and the child finds it in files it reads.
  std::fflush(nullptr);
  pid_t pid = -1;
  const char* argv[] = {kShell, "-c", cmd.c_str(), nullptr};
  // posix_spawn returns its error number instead of setting errno, hence the strerror(rc) below.
  int rc = posix_spawn(&pid, kShell, &fa, nullptr, const_cast<char**>(argv), environ);
  // The child's end is closed here next, whether or not the spawn worked. While this process kept
  // a write end open, reading the output would never reach its end.
  posix_spawn_file_actions_destroy(&fa);
  ::close(child_end);
  if (rc != 0) {
    ::close(our_end);
    return FailPair(L, std::strerror(rc));
  }
  std::FILE* f = fdopen(our_end, mode == 0 ? "r" : "w");
  if (f == nullptr) {
    // The child is already running. Closing our end first lets it see the end of its input or a
    // broken pipe, and the wait then keeps it from staying behind as a zombie.
    std::string err = std::strerror(errno);
    ::close(our_end);
    int status;
    waitpid(pid, &status, 0);
    return FailPair(L, err);
  }
  // The handle is named after the shell, not the command, so messages read "process /bin/sh is
  // opened for only reading."
  L->Push(NewHandle(L, f, kShell, mode == 0, mode == 1, true, false, pid));
  return 1;
}

int IoTmpfile(LState* L) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return FailPair(L, std::strerror(errno));
  L->Push(NewHandle(L, f, "tmpfile", true, true));
  return 1;
}

int IoType(LState* L) {
  LValue v = L->CheckAny(1);
  Handle* h = ToHandle(L, v);
  if (h == nullptr) {
    L->PushNil();
  } else {
    L->PushString(h->closed ? "closed file" : "file");
  }
  return 1;
}

int IoClose(LState* L) {
  if (L->GetTop() == 0) {
    // Without an argument the default output is closed. It stays registered as the default, so a
    // later io.write raises "file is closed" until io.output sets another.
    Handle* h = ToHandle(L, DefaultFile(L, "_IO_output"));
    if (h == nullptr) L->RaiseErrorText("no default output");
    return CloseHandle(L, h);
  }
  return CloseHandle(L, CheckFile(L, 1));
}

// io.input and io.output: a name opens the file read-only, or write-only (created when
// missing, never truncated).
int IoDefault(LState* L, const char* which, bool output) {
  if (L->GetTop() == 0 || L->Get(1).IsNil()) {
    L->Push(DefaultFile(L, which));
    return 1;
  }
  LValue a = L->Get(1);
  if (a.IsString()) {
    std::string name = a.AsString()->str();
    // fdopen with "w" doesn't truncate, and O_TRUNC is left out on purpose: writing "XY" to a file
    // that holds "abcdef" leaves "XYcdef".
    std::FILE* f =
        output ? OpenStream(name, O_WRONLY | O_CREAT, "w") : OpenStream(name, O_RDONLY, "r");
    if (f == nullptr) L->RaiseErrorText(std::strerror(errno));
    LValue h = NewHandle(L, f, name, !output, output);
    // Only the registry entry changes; the previous default is not closed here, and a script may
    // still hold it.
    SetDefault(L, which, h);
    L->Push(h);
    return 1;
  }
  if (ToHandle(L, a) != nullptr) {
    SetDefault(L, which, a);
    L->Push(a);
    return 1;
  }
  L->ArgError(1, std::string("string or file expedted, but got ") + TypeName(a.Type()));
}

int IoInput(LState* L) { return IoDefault(L, "_IO_input", false); }
int IoOutput(LState* L) { return IoDefault(L, "_IO_output", true); }

int IoRead(LState* L) {
  Handle* h = ToHandle(L, DefaultFile(L, "_IO_input"));
  if (h == nullptr) L->RaiseErrorText("no default input");
  // Formats start at argument 1, as there is no handle in front of them; the method form passes 2.
  // The number also sets which argument an error message names.
  return ReadFormats(L, h, 1);
}

int IoWrite(LState* L) {
  Handle* h = ToHandle(L, DefaultFile(L, "_IO_output"));
  if (h == nullptr) L->RaiseErrorText("no default output");
  return WriteValues(L, h, 1);
}

int IoFlush(LState* L) {
  Handle* h = ToHandle(L, DefaultFile(L, "_IO_output"));
  if (h == nullptr) L->RaiseErrorText("no default output");
  return FlushHandle(L, h);
}

int IoLines(LState* L) {
  if (L->GetTop() == 0 || L->Get(1).IsNil()) {
    // The iterator reads from the handle the loop passes it, and leaves it open.
    L->Push(LValue::Object(L->NewClosure(LinesIter, {kNil, kFalse})));
    L->Push(DefaultFile(L, "_IO_input"));
    return 2;
  }
  std::string name = L->CheckString(1);
  std::FILE* f = OpenStream(name, O_RDONLY, "r");
  if (f == nullptr) return 0;
  LValue h = NewHandle(L, f, name, true, false);
  // The script never sees this handle, so true lets the iterator close it at the end of the data.
  // If the loop stops earlier, the destructor closes it.
  L->Push(LValue::Object(L->NewClosure(LinesIter, {h, kTrue})));
  return 1;
}

}  // namespace

int OpenIo(LState* L) {
  LValue m = L->RegisterModule("io", {{"close", IoClose},
                                      {"flush", IoFlush},
                                      {"input", IoInput},
                                      {"lines", IoLines},
                                      {"open", IoOpen},
                                      {"output", IoOutput},
                                      {"popen", IoPopen},
                                      {"read", IoRead},
                                      {"tmpfile", IoTmpfile},
                                      {"type", IoType},
                                      {"write", IoWrite}});
  // Has to come before the NewHandle calls below, which look this metatable up.
  LValue mt = L->NewTypeMetatable(kFileMt);
  LTable* t = mt.AsTable();
  // The metatable is its own __index, so f:read() finds the methods set below directly in it.
  t->rawSetString(L->NewString("__index"), mt);
  L->SetFuncs(t, {{"close", FileClose},
                  {"flush", FileFlush},
                  {"lines", FileLines},
                  {"read", FileRead},
                  {"seek", FileSeek},
                  {"setvbuf", FileSetVBuf},
                  {"write", FileWrite},
                  {"__tostring", FileToString}});
  // The last true marks the stream as standard: closing such a handle only retires the handle, and
  // the process keeps its stream.
  LValue out = NewHandle(L, stdout, "/dev/stdout", false, true, false, true);
  LValue in = NewHandle(L, stdin, "/dev/stdin", true, false, false, true);
  LValue err = NewHandle(L, stderr, "/dev/stderr", false, true, false, true);
  m.AsTable()->rawSetString(L->NewString("stdout"), out);
  m.AsTable()->rawSetString(L->NewString("stdin"), in);
  m.AsTable()->rawSetString(L->NewString("stderr"), err);
  // io.read and io.write go by these registry entries, so assigning to io.stdout in a script
  // doesn't redirect them; io.output does.
  SetDefault(L, "_IO_input", in);
  SetDefault(L, "_IO_output", out);
  L->Push(m);
  return 1;
}

}  // namespace lua
