// The service's scripts in the key-value server's sandboxed state, with redis.call and
// redis.pcall answering canned replies: the interpreter's share of an EVALSHA (building KEYS and
// ARGV, running the chunk, its commands' argument and reply values, the result walk, the
// state's return to its pool) without the commands themselves.
//
//   scripts_bench                   Google Benchmark timings
//   scripts_bench --runs N <name>   runs one workload N times (for callgrind and perf)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kv/scripting/registry.h"
#include "kv/scripting/sandbox.h"
#include "lua/state.h"
#include "lua/table.h"
#include "service/util/lua/flow_scripts.h"
#include "service/util/lua/pieces.h"

namespace {

using lua::LState;
using lua::LTable;
using lua::LValue;

void varint(std::string* out, uint64_t v) {
  while (v >= 128) {
    out->push_back(static_cast<char>(v % 128 + 128));
    v /= 128;
  }
  out->push_back(static_cast<char>(v));
}

void field(std::string* out, int number, std::string_view s) {
  varint(out, number * 8 + 2);
  varint(out, s.size());
  out->append(s);
}

// The stored form of the i-th due delivery task (message, user, not-before, retries).
std::string encodedTask(int64_t i) {
  std::string out;
  field(&out, 1, "msg_" + std::to_string(1000000 + i));
  field(&out, 2, "user" + std::to_string(i % 3));
  varint(&out, 3 * 8);
  varint(&out, 1766160000000 + i);
  varint(&out, 4 * 8);
  varint(&out, i % 4);
  return out;
}

// A canned reply per command name, shaped as the server's reply conversion shapes them:
// integers as numbers, bulk strings as strings, nil as false, arrays as tables.
int cannedCall(LState* L) {
  int n = L->GetTop();
  if (n < 1) L->RaiseError("Please specify at least one argument for this redis lib call");
  std::string_view cmd = L->CheckLString(1)->view();
  auto is = [&](const char* c) {
    return cmd.size() == std::strlen(c) && strcasecmp(cmd.data(), c) == 0;
  };
  if (is("HMGET")) {
    LTable* t = L->CreateTable(n - 2, 0);
    for (int i = 3; i <= n; i++) t->rawSetInt(i - 2, L->Str("1"));
    L->Push(LValue::Object(t));
  } else if (is("GET")) {
    // Counters read as a count below their limit, other keys as a message record.
    std::string_view key = n >= 2 && L->Get(2).IsString() ? L->Get(2).AsString()->view() : "";
    if (key.find("Count") != std::string_view::npos) {
      L->Push(L->Str("5"));
    } else if (key.find("Max") != std::string_view::npos) {
      L->Push(L->Str("1000"));
    } else {
      L->Push(L->Str(std::string(200, 'r')));
    }
  } else if (is("TIME")) {
    LTable* t = L->CreateTable(2, 0);
    t->rawSetInt(1, L->Str("1766160000"));
    t->rawSetInt(2, L->Str("123456"));
    L->Push(LValue::Object(t));
  } else if (is("ZRANGEBYSCORE")) {
    int64_t limit = static_cast<int64_t>(L->CheckNumber(n));
    LTable* t = L->CreateTable(static_cast<int>(limit), 0);
    for (int64_t i = 1; i <= limit; i++) t->rawSetInt(i, L->Str(encodedTask(i)));
    L->Push(LValue::Object(t));
  } else if (is("ZRANGE")) {
    // No waiters (the drain's case).
    L->Push(LValue::Object(L->CreateTable(0, 0)));
  } else if (is("DECRBY") || is("INCR") || is("INCRBY")) {
    L->Push(LValue(7.0));
  } else if (is("EXISTS") || is("DEL") || is("HDEL")) {
    L->Push(LValue(static_cast<double>(n - 2)));
  } else {
    L->Push(LValue(1.0));
  }
  return 1;
}

struct Workload {
  const char* name;
  std::string body;
  std::vector<std::string> keys;
  std::vector<std::string> args;
};

// The acknowledgement of `tasks` tasks in one run, spread over a few users and keys.
Workload ackMany(int tasks) {
  Workload w{"ack_many",
             zolvex::lua::AckManyScript().Text(),
             {"zolvex:pel:0007", "zolvex:waker:0007"},
             {"7", "64"}};
  for (int j = 0; j < tasks; j++) {
    std::string u = "user" + std::to_string(j % 3);
    w.args.push_back("task-bytes-" + std::to_string(j));
    w.args.push_back(u);
    w.args.push_back(j % 2 == 0 ? "orders" : "");
    w.args.push_back("zolvex:users:" + u + ":messages:msg_" + std::to_string(j));
    w.args.push_back("zolvex:users:" + u + ":canceledMessages:msg_" + std::to_string(j));
    w.args.push_back("zolvex:users:" + u + ":globalWaiters");
  }
  return w;
}

Workload ackOne() {
  return {"ack",
          zolvex::lua::AckScript().Text(),
          {"zolvex:pel:0007", "zolvex:waker:0007", "zolvex:users:u:messages:m1",
           "zolvex:users:u:canceledMessages:m1", "zolvex:users:u:globalWaiters"},
          {"task-bytes", "u", "orders", "7", "64"}};
}

// The claim's common case without its commands: the due tasks a range read returned decoded,
// each user's limit and counter read once as numbers, the PEL entries and removals gathered and
// written with unpack, a waker set named by the flow-control key's hash, and the answer list of
// each task and its record.
const char* const kClaimBody = R"lua(
local nowS, nowMs = nowTime()
local raw = command("ZRANGEBYSCORE", KEYS[1], "-inf", istr(nowMs), "LIMIT", 0, tonumber(ARGV[1]))
local wakers = string.format("zolvex:waker:%04d", fnv1a_64_mod("orders", 64))
local unbound, unboundUsers = {}, {}
local pelAdds, drops, result = {}, {}, {}
for _, b in ipairs(raw) do
  local t = protobufDecode(b, "Task", taskSchema)
  if isDelivery(t) and (t.flowControlKey or "") == "" then
    local u = t.userId or ""
    local st = unbound[u]
    if st == nil then
      st = {max = num(parMaxKey(u, "$")), count = num(parCountKey(u, "$")) or 0}
      unbound[u] = st
      unboundUsers[#unboundUsers + 1] = u
    end
    local limit = st.max or 1000
    if limit < 0 then limit = -limit end
    if limit > st.count then
      st.count = st.count + 1
      st.dirty = true
      pelAdds[#pelAdds + 1] = b
      pelAdds[#pelAdds + 1] = istr(nowMs)
      drops[#drops + 1] = b
      result[#result + 1] = {b = b, t = t}
    end
  end
end
for _, u in ipairs(unboundUsers) do
  local st = unbound[u]
  if st.dirty then command("SET", parCountKey(u, "$"), istr(st.count)) end
end
if #pelAdds > 0 then command("HSET", KEYS[2], unpack(pelAdds)) end
if #drops > 0 then command("ZREM", KEYS[1], unpack(drops)) end
local out = {0}
for _, r in ipairs(result) do
  out[#out + 1] = r.b
  out[#out + 1] = command("GET", messageKey(r.t.userId, r.t.messageId)) or ""
end
if #result == 0 then command("ZADD", wakers, "NX", istr(nowS), wakerBytes("u", "orders")) end
return out)lua";

Workload claim(int tasks) {
  std::string body;
  for (std::string_view piece :
       {zolvex::lua::kBitOps, zolvex::lua::kKeyHash, zolvex::lua::kProtobufReader,
        zolvex::lua::kProtobufWriter, zolvex::lua::kTaskSchema, zolvex::lua::kCommandWrapper}) {
    body.append(piece);
    body.push_back('\n');
  }
  // The helpers the claim uses, as the flow scripts define them.
  body += zolvex::lua::kFlowHelpers;
  body.push_back('\n');
  body += kClaimBody;
  return {"claim", body, {"zolvex:partition:0007", "zolvex:pel:0007"}, {std::to_string(tasks)}};
}

// The key-value bench's script: a GET and an INCR of one declared key.
Workload getIncr() {
  return {
      "get_incr", "redis.call('GET', KEYS[1]) return redis.call('INCR', KEYS[1])", {"counter"}, {}};
}

std::vector<Workload> all() { return {ackMany(20), ackOne(), claim(40), getIncr()}; }

std::string withoutHeader(const std::string& body) {
  if (body.rfind("#!", 0) != 0) return body;
  size_t nl = body.find('\n');
  return nl == std::string::npos ? std::string() : body.substr(nl);
}

// One pooled state running one compiled script, as the server's EVALSHA does.
class Runner {
 public:
  explicit Runner(const Workload& w) : w_(w) {
    kv::scripting::FunctionSet run = {{"call", cannedCall}, {"pcall", cannedCall}};
    auto L = kv::scripting::NewLuaState(run, run, 0);
    if (!L.ok()) {
      std::fprintf(stderr, "state: %s\n", L.error().ToString().c_str());
      std::abort();
    }
    L_ = std::move(*L);
    auto proto = kv::scripting::Compile(withoutHeader(w.body));
    if (!proto.ok()) {
      std::fprintf(stderr, "%s: %s\n", w.name, proto.error().ToString().c_str());
      std::abort();
    }
    proto_ = *proto;
  }

  LState* state() { return L_.get(); }

  // Returns the number of values in the result (walked as the reply conversion walks it).
  int64_t Run() {
    LState* L = L_.get();
    LTable* keys = strings(w_.keys);
    LTable* argv = strings(w_.args);
    (void)kv::scripting::setEnvGlobal(L, kv::scripting::kRunEnvKey, "KEYS", LValue::Object(keys));
    (void)kv::scripting::setEnvGlobal(L, kv::scripting::kRunEnvKey, "ARGV", LValue::Object(argv));
    L->Push(LValue::Object(L->newLFunctionL(proto_, L->G->global, 0)));
    auto err = L->PCall(0, lua::kAllResults);
    if (err) {
      std::fprintf(stderr, "%s: %s\n", w_.name, err->Error().c_str());
      std::abort();
    }
    int64_t n = 0;
    LValue r = L->GetTop() >= 1 ? L->Get(1) : lua::kNil;
    if (r.IsTable()) {
      LTable* t = r.AsTable();
      for (int64_t i = 1, len = t->Len(); i <= len; i++) n += t->RawGetInt(i).IsNil() ? 0 : 1;
    } else {
      n = 1;
    }
    // As the registry does when the state goes back to its pool.
    L->SetTop(0);
    (void)kv::scripting::ClearRunGlobals(L, {"KEYS", "ARGV"});
    if (L->HeapBytes() > (64u << 20)) L->CollectGarbage();
    L->ResetMemoryUsage();
    return n;
  }

 private:
  LTable* strings(const std::vector<std::string>& items) {
    LTable* t = L_->CreateTable(static_cast<int>(items.size()), 0);
    for (size_t i = 0; i < items.size(); ++i) {
      t->RawSetInt(static_cast<int64_t>(i + 1), L_->Str(items[i]));
    }
    return t;
  }

  const Workload& w_;
  std::unique_ptr<LState> L_;
  std::shared_ptr<lua::FunctionProto> proto_;
};

void BM_Script(benchmark::State& state, int index) {
  static const std::vector<Workload> ws = all();
  Runner r(ws[index]);
  int64_t n = 0;
  for (auto _ : state) n += r.Run();
  benchmark::DoNotOptimize(n);
}

BENCHMARK_CAPTURE(BM_Script, ack_many_20, 0);
BENCHMARK_CAPTURE(BM_Script, ack, 1);
BENCHMARK_CAPTURE(BM_Script, claim_40, 2);
BENCHMARK_CAPTURE(BM_Script, get_incr, 3);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--runs") == 0) {
    long runs = std::strtol(argv[2], nullptr, 10);
    for (const Workload& w : all()) {
      if (w.name != std::string_view(argv[3])) continue;
      Runner r(w);
      int64_t n = 0;
      for (long i = 0; i < runs; i++) n += r.Run();
      r.state()->CollectGarbage();
      std::printf("%s: %ld runs, %lld values; live after a collection: %zu objects, %zu bytes\n",
                  w.name, runs, static_cast<long long>(n), r.state()->HeapObjects(),
                  r.state()->HeapBytes());
      return 0;
    }
    std::fprintf(stderr, "unknown workload %s\n", argv[3]);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
