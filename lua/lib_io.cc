// The io library over C stdio: files, processes ("/bin/sh -c" through popen), read formats.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lua/lib.h"
#include "lua/number.h"

namespace lua {
namespace {

struct Handle {
  std::FILE* f = nullptr;
  std::string name;
  bool process = false;
  bool readable = false, writable = false;
  bool closed = false;
  bool standard = false;
  ~Handle() {
    if (!closed && f != nullptr && !standard) {
      if (process) {
        pclose(f);
      } else {
        std::fclose(f);
      }
    }
  }
};

const char* kFileMt = "FILE*";

LValue NewHandle(LState* L, std::FILE* f, std::string name, bool r, bool w, bool proc = false,
                 bool standard = false) {
  LUserData* u = L->NewUserData();
  auto h = std::make_shared<Handle>();
  h->f = f;
  h->name = std::move(name);
  h->readable = r;
  h->writable = w;
  h->process = proc;
  h->standard = standard;
  u->value = h;
  u->metatable = L->GetTypeMetatable(kFileMt);
  return LValue::Object(u);
}

Handle* ToHandle(const LValue& v) {
  if (!v.IsUserData()) return nullptr;
  return static_cast<Handle*>(v.AsUserData()->value.get());
}

Handle* CheckFile(LState* L, int n) {
  LUserData* u = L->CheckUserData(n);
  auto* h = static_cast<Handle*>(u->value.get());
  if (h == nullptr || !L->GetTypeMetatable(kFileMt).IsTable() ||
      !RawEqual(u->metatable, L->GetTypeMetatable(kFileMt))) {
    L->ArgError(n, "file expected");
  }
  return h;
}

int Fail(LState* L, const std::string& msg) {
  L->PushNil();
  L->PushString(msg);
  L->PushNumber(0);
  return 3;
}

std::string HandleName(const Handle* h) { return (h->process ? "process " : "file ") + h->name; }

int CloseHandle(LState* L, Handle* h) {
  if (h->closed) L->ArgError(1, "file is closed");
  h->closed = true;
  int rc = 0;
  if (h->process) {
    rc = pclose(h->f);
  } else if (!h->standard) {
    rc = std::fclose(h->f);
  }
  h->f = nullptr;
  if (rc != 0 && !h->process) return Fail(L, std::strerror(errno));
  L->PushBool(true);
  return 1;
}

bool ReadLine(std::FILE* f, std::string* out) {
  out->clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    out->push_back(static_cast<char>(c));
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return any;
}

// Reads by the formats from argument `first` on; pushes the results.
int ReadFormats(LState* L, Handle* h, int first) {
  if (!h->readable) return Fail(L, HandleName(h) + " is opened for only writing.");
  if (h->closed) L->ArgError(1, "file is closed");
  int top = L->GetTop();
  std::vector<LValue> fmts;
  for (int i = first; i <= top; i++) fmts.push_back(L->Get(i));
  if (fmts.empty()) fmts.push_back(L->Str("*l"));
  int pushed = 0;
  for (size_t k = 0; k < fmts.size(); k++) {
    const LValue& f = fmts[k];
    if (f.IsNumber()) {
      int64_t n = TruncToInt64(f.AsNumber());
      if (n < 0) L->ArgError(first + static_cast<int>(k), "invalid options:" + f.String());
      std::string buf(static_cast<size_t>(n), '\0');
      size_t got = std::fread(buf.data(), 1, buf.size(), h->f);
      if (got == 0 && n > 0) {
        L->PushNil();
        return pushed + 1;
      }
      buf.resize(got);
      L->PushString(buf);
      pushed++;
      continue;
    }
    std::string s = f.IsString() ? f.AsString()->str() : f.String();
    if (s.empty() || s[0] != '*') L->ArgError(first + static_cast<int>(k), "invalid options:" + s);
    for (size_t j = 1; j < s.size(); j++) {
      char c = s[j];
      if (c == 'n') {
        int ch;
        while ((ch = std::fgetc(h->f)) == ' ' || ch == '\t') {
        }
        std::string num;
        while (ch != EOF && (std::isalnum(ch) || ch == '.' || ch == '+' || ch == '-')) {
          num.push_back(static_cast<char>(ch));
          ch = std::fgetc(h->f);
        }
        if (ch != EOF) std::ungetc(ch, h->f);
        if (num.empty() && ch == EOF) {
          L->PushNil();
          return pushed + 1;
        }
        auto v = ParseNumber(num);
        if (!v) return Fail(L, "read number failed");
        L->PushNumber(*v);
      } else if (c == 'a') {
        std::string all;
        char buf[4096];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, h->f)) > 0) all.append(buf, got);
        L->PushString(all);
      } else if (c == 'l') {
        std::string line;
        if (!ReadLine(h->f, &line)) {
          L->PushNil();
          return pushed + 1;
        }
        L->PushString(line);
      } else {
        L->ArgError(first + static_cast<int>(k), "invalid options:" + s);
      }
      pushed++;
    }
  }
  return pushed;
}

int WriteValues(LState* L, Handle* h, const LValue& self, int first) {
  if (!h->writable) return Fail(L, HandleName(h) + " is opened for only reading.");
  if (h->closed) L->ArgError(1, "file is closed");
  int top = L->GetTop();
  for (int i = first; i <= top; i++) {
    std::string s = L->CheckString(i);
    if (std::fwrite(s.data(), 1, s.size(), h->f) != s.size()) return Fail(L, std::strerror(errno));
  }
  if (h->standard) std::fflush(h->f);
  L->Push(self);
  return 1;
}

LValue DefaultFile(LState* L, const char* which) {
  return L->G->registry->RawGetString(std::string_view(which));
}

void SetDefault(LState* L, const char* which, const LValue& v) {
  L->G->registry->rawSetString(L->NewString(which), v);
}

int FileClose(LState* L) { return CloseHandle(L, CheckFile(L, 1)); }
int FileFlush(LState* L) {
  Handle* h = CheckFile(L, 1);
  if (!h->writable) return Fail(L, HandleName(h) + " is opened for only reading.");
  if (h->closed) L->ArgError(1, "file is closed");
  std::fflush(h->f);
  L->Push(L->Get(1));
  return 1;
}
int FileRead(LState* L) { return ReadFormats(L, CheckFile(L, 1), 2); }
int FileWrite(LState* L) {
  Handle* h = CheckFile(L, 1);
  return WriteValues(L, h, L->Get(1), 2);
}
int FileSeek(LState* L) {
  Handle* h = CheckFile(L, 1);
  if (h->process) {
    L->PushNil();
    L->PushString("can not seek a process.");
    return 2;
  }
  if (h->closed) L->ArgError(1, "file is closed");
  int whence = L->Get(2).IsNil() ? 1 : L->CheckOption(2, {"set", "cur", "end"});
  int64_t off = L->Get(3).IsNil() ? 0 : L->CheckInt64(3);
  int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
  if (std::fseek(h->f, off, w) != 0) return Fail(L, std::strerror(errno));
  L->PushNumber(static_cast<double>(std::ftell(h->f)));
  return 1;
}
int FileSetVBuf(LState* L) {
  Handle* h = CheckFile(L, 1);
  if (!h->writable) return Fail(L, HandleName(h) + " is opened for only reading.");
  int mode = L->CheckOption(2, {"no", "full", "line"});
  std::setvbuf(h->f, nullptr, mode == 0 ? _IONBF : (mode == 1 ? _IOFBF : _IOLBF), 4096);
  L->PushBool(true);
  return 1;
}
int FileLinesIter(LState* L) {
  LValue hv = L->Get(kGlobalsPseudoIndex - 1);
  Handle* h = ToHandle(hv);
  if (h == nullptr || h->closed) return 0;
  std::string line;
  if (!ReadLine(h->f, &line)) return 0;
  L->PushString(line);
  return 1;
}
int FileLines(LState* L) {
  Handle* h = CheckFile(L, 1);
  if (!h->readable) return 0;
  L->Push(LValue::Object(L->NewClosure(FileLinesIter, {L->Get(1)})));
  return 1;
}
int FileToString(LState* L) {
  Handle* h = CheckFile(L, 1);
  std::string s = h->process ? "process" : "file";
  if (h->closed) s += " (closed)";
  L->PushString(s);
  return 1;
}

bool ModeFlags(const std::string& mode, const char** cmode, bool* r, bool* w) {
  static const struct {
    const char* m;
    const char* c;
    bool r, w;
  } kModes[] = {{"r", "r", true, false},    {"rb", "rb", true, false},  {"w", "w", false, true},
                {"wb", "wb", false, true},  {"a", "a", true, true},     {"ab", "ab", true, true},
                {"r+", "r+", true, true},   {"rb+", "rb+", true, true}, {"w+", "w+", true, true},
                {"wb+", "wb+", true, true}, {"a+", "a+", true, true},   {"ab+", "ab+", true, true}};
  for (const auto& e : kModes) {
    if (mode == e.m) {
      *cmode = e.c;
      *r = e.r;
      *w = e.w;
      return true;
    }
  }
  return false;
}

int IoOpen(LState* L) {
  std::string name = L->CheckString(1);
  std::string mode = "r";
  if (L->GetTop() >= 2) {
    int i =
        L->CheckOption(2, {"r", "rb", "w", "wb", "a", "ab", "r+", "rb+", "w+", "wb+", "a+", "ab+"});
    static const char* const kM[] = {"r",  "rb",  "w",  "wb",  "a",  "ab",
                                     "r+", "rb+", "w+", "wb+", "a+", "ab+"};
    mode = kM[i];
  }
  const char* cmode;
  bool r, w;
  ModeFlags(mode, &cmode, &r, &w);
  std::FILE* f = std::fopen(name.c_str(), cmode);
  if (f == nullptr) return Fail(L, name + ": " + std::strerror(errno));
  L->Push(NewHandle(L, f, name, r, w));
  return 1;
}

int IoPopen(LState* L) {
  std::string cmd = L->CheckString(1);
  int mode = L->Get(2).IsNil() ? 0 : L->CheckOption(2, {"r", "w"});
  std::fflush(nullptr);
  std::FILE* f = popen(cmd.c_str(), mode == 0 ? "r" : "w");
  if (f == nullptr) return Fail(L, std::strerror(errno));
  L->Push(NewHandle(L, f, "/bin/sh", mode == 0, mode == 1, true));
  return 1;
}

int IoTmpfile(LState* L) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return Fail(L, std::strerror(errno));
  L->Push(NewHandle(L, f, "tmpfile", true, true));
  return 1;
}

int IoType(LState* L) {
  LValue v = L->CheckAny(1);
  Handle* h = ToHandle(v);
  if (h == nullptr || !RawEqual(v.AsUserData()->metatable, L->GetTypeMetatable(kFileMt))) {
    L->PushNil();
  } else {
    L->PushString(h->closed ? "closed file" : "file");
  }
  return 1;
}

int IoClose(LState* L) {
  if (L->GetTop() == 0) {
    LValue out = DefaultFile(L, "_IO_output");
    return CloseHandle(L, ToHandle(out));
  }
  return CloseHandle(L, CheckFile(L, 1));
}

int IoDefault(LState* L, const char* which, const char* mode) {
  if (L->GetTop() == 0 || L->Get(1).IsNil()) {
    L->Push(DefaultFile(L, which));
    return 1;
  }
  LValue a = L->Get(1);
  if (a.IsString()) {
    std::string name = a.AsString()->str();
    std::FILE* f = std::fopen(name.c_str(), mode);
    if (f == nullptr) L->RaiseErrorText(std::strerror(errno));
    LValue h = NewHandle(L, f, name, mode[0] == 'r', mode[0] == 'w');
    SetDefault(L, which, h);
    L->Push(h);
    return 1;
  }
  if (ToHandle(a) != nullptr) {
    SetDefault(L, which, a);
    L->Push(a);
    return 1;
  }
  L->ArgError(1, std::string("string or file expedted, but got ") + TypeName(a.Type()));
}

int IoInput(LState* L) { return IoDefault(L, "_IO_input", "r"); }
int IoOutput(LState* L) { return IoDefault(L, "_IO_output", "w"); }

int IoRead(LState* L) {
  Handle* h = ToHandle(DefaultFile(L, "_IO_input"));
  if (h == nullptr) L->RaiseErrorText("no default input");
  return ReadFormats(L, h, 1);
}

int IoWrite(LState* L) {
  LValue out = DefaultFile(L, "_IO_output");
  Handle* h = ToHandle(out);
  if (h == nullptr) L->RaiseErrorText("no default output");
  return WriteValues(L, h, out, 1);
}

int IoFlush(LState* L) {
  Handle* h = ToHandle(DefaultFile(L, "_IO_output"));
  if (h && h->f) std::fflush(h->f);
  return 0;
}

int IoLines(LState* L) {
  if (L->GetTop() == 0) {
    LValue in = DefaultFile(L, "_IO_input");
    L->Push(LValue::Object(L->NewClosure(FileLinesIter, {in})));
    return 1;
  }
  std::string name = L->CheckString(1);
  std::FILE* f = std::fopen(name.c_str(), "r");
  if (f == nullptr) L->RaiseErrorText(name + ": " + std::strerror(errno));
  LValue h = NewHandle(L, f, name, true, false);
  L->Push(LValue::Object(L->NewClosure(FileLinesIter, {h})));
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
  LValue mt = L->NewTypeMetatable(kFileMt);
  LTable* t = mt.AsTable();
  t->rawSetString(L->NewString("__index"), mt);
  L->SetFuncs(t, {{"close", FileClose},
                  {"flush", FileFlush},
                  {"lines", FileLines},
                  {"read", FileRead},
                  {"seek", FileSeek},
                  {"setvbuf", FileSetVBuf},
                  {"write", FileWrite},
                  {"__tostring", FileToString}});
  LValue in = NewHandle(L, stdin, "/dev/stdin", true, false, false, true);
  LValue out = NewHandle(L, stdout, "/dev/stdout", false, true, false, true);
  LValue err = NewHandle(L, stderr, "/dev/stderr", false, true, false, true);
  m.AsTable()->rawSetString(L->NewString("stdin"), in);
  m.AsTable()->rawSetString(L->NewString("stdout"), out);
  m.AsTable()->rawSetString(L->NewString("stderr"), err);
  SetDefault(L, "_IO_input", in);
  SetDefault(L, "_IO_output", out);
  L->Push(m);
  return 1;
}

}  // namespace lua
