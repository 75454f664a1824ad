// Connection commands: PING, ECHO, AUTH, HELLO, RESET, SELECT, QUIT, CLIENT and __PRAGMA__.
#include <spdlog/spdlog.h>

#include <charconv>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "kv/engine/engine.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/shared/protocol/reader.h"
#include "kv/shared/strutil/names.h"

namespace kv::engine {

namespace {

constexpr std::string_view kHelloNoAuth =
    "NOAUTH HELLO must be called with the client already authenticated, otherwise the HELLO "
    "AUTH <user> <pass> option can be used to authenticate the client and select the RESP "
    "protocol version at the same time";

// Names end up in CLIENT LIST lines: a space, CR or LF in one would forge fields or lines.
constexpr std::string_view kBadClientName =
    "ERR Client names cannot contain spaces, newlines or special characters.";
constexpr std::string_view kBadInfoFormat =
    "ERR %s cannot contain spaces, newlines or special characters.";

// Refuses a call with a bad argument count. Inside an open MULTI it first marks the transaction
// failed, so the reply and the transaction state agree on the refusal. The command name is
// lower-cased for the error text.
void wrongArgs(Client& client, std::string_view name) {
  Context& ctx = clients::GetContext(client);
  if (ctx.Txn.Started) ctx.Txn.Failed = true;
  client.WriteError(errors::WrongArgNumber(absl::AsciiStrToLower(std::string(name))));
}

// Accepts the text only if all of it is one integer: "12x" fails because parsing stops at the x,
// and a value beyond 64 bits fails through ec. A leading plus sign or space is refused too. After
// a failure *out may still have been written ("12x" leaves 12 there), so read it only when the
// result is true.
bool ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Checks a user's password; on failure counts it and flags the connection.
std::shared_ptr<const clients::ACL> checkPassword(RedisEngine& e, Client& client,
                                                  std::string_view user,
                                                  std::string_view password) {
  // A null result means the error reply has already been written, so callers just return and must
  // not reply again.
  if (auto acl = e.AclManager().Authenticate(user, password)) return acl;
  // A plain tally that orders no other memory access, hence the relaxed increment.
  e.Metrics().authFailures.fetch_add(1, std::memory_order_relaxed);
  client.WriteError(errors::kWrongPass);
  client.Blacklist(true);
  return nullptr;
}

// Completes an authentication that checkPassword accepted, for both AUTH and HELLO. It clears the
// flag an earlier wrong password may have left on the connection, then moves the ACL into the
// context; the caller's pointer is empty afterwards.
void login(RedisEngine& e, Client& client, std::string_view user,
           std::shared_ptr<const clients::ACL> acl) {
  Context& ctx = clients::GetContext(client);
  e.AclManager().OnAuth(user);
  client.Blacklist(false);
  ctx.Auth.Login(std::move(acl));
}

void cmdPing(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() > 1) return wrongArgs(client, name);
  // The closure captures its own copy of the message rather than a view of args, so it does not
  // depend on how long the arguments live.
  std::string msg = args.empty() ? std::string() : args[0];
  // Kept apart from msg because an empty message is still a message: PING with "" answers an empty
  // blob, while PING alone answers PONG.
  bool has_msg = !args.empty();
  e.ExecuteGeneric(
      client, name,
      [msg, has_msg](Client& c, store::Keys&, Context& ctx) {
        // A subscribed RESP2 connection gets the two-element form, with an empty second element
        // when no message was given. RESP3 connections and calls nested in a script take the
        // ordinary replies below.
        if (ctx.Async.PubSubEnabled && !ctx.Script.Nested && c.ProtoVersion() == 2) {
          c.BeginArray(2);
          c.WriteBlob("pong");
          c.WriteBlob(msg);
        } else if (has_msg) {
          c.WriteBlob(msg);
        } else {
          c.WriteInline("PONG");
        }
      },
      true);
}

void cmdEcho(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  std::string msg = args[0];
  e.ExecuteGeneric(
      client, name, [msg](Client& c, store::Keys&, Context&) { c.WriteBlob(msg); }, true);
}

void cmdAuth(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.empty() || args.size() > 2) return wrongArgs(client, name);
  // With one argument that argument is the password and the user is "default"; with two, the user
  // comes first. "AUTH s" thus checks s for the default user.
  std::string user = args.size() == 1 ? "default" : args[0];
  std::string password = args.size() == 1 ? args[0] : args[1];
  // The argument list is logged empty and only the user name is passed on, which keeps the
  // password out of the audit entry.
  e.AddAuditLog(client, name, {}, user);
  e.ExecuteGeneric(
      client, name,
      [&e, user, password](Client& c, store::Keys&, Context&) {
        auto acl = checkPassword(e, c, user, password);
        if (!acl) return;
        login(e, c, user, std::move(acl));
        c.WriteOK();
      },
      false);
}

void cmdHello(RedisEngine& e, Client& client, std::string_view name, Args args) {
  // Zero stands for "no version given" and later leaves the connection's current protocol alone.
  int proto = 0;
  if (!args.empty()) {
    auto v = shared::protocol::ParseVersion(args[0]);
    if (!v.ok()) {
      client.WriteError(v.error());
      return;
    }
    proto = *v;
  }
  std::optional<std::pair<std::string, std::string>> auth;
  std::string setname;
  // Each branch advances i past what it consumed. An option without all its values, such as a
  // final AUTH with only a user, fails the bounds test and ends as a syntax error. A repeated
  // option replaces the earlier value.
  for (size_t i = 1; i < args.size();) {
    if (absl::EqualsIgnoreCase(args[i], "AUTH") && i + 2 < args.size()) {
      auth.emplace(args[i + 1], args[i + 2]);
      i += 3;
    } else if (absl::EqualsIgnoreCase(args[i], "SETNAME") && i + 1 < args.size()) {
      setname = args[i + 1];
      i += 2;
      // Checked while parsing, so a bad name refuses the whole command before any login is tried
      // or any state of the connection changes.
      if (!shared::strutil::IsPlainName(setname)) {
        client.WriteError(base::Error(std::string(kBadClientName)));
        return;
      }
    } else {
      client.WriteError(errors::kSyntax);
      return;
    }
  }
  e.AddAuditLog(client, name, {}, auth ? std::string_view(auth->first) : std::string_view());
  e.ExecuteGeneric(
      client, name,
      [&e, proto, auth, setname](Client& c, store::Keys&, Context& ctx) {
        // Login comes before the authentication test below, which lets HELLO with AUTH succeed on
        // a connection that was not yet authenticated. A wrong password ends here with the name
        // and protocol unchanged.
        if (auth) {
          auto acl = checkPassword(e, c, auth->first, auth->second);
          if (!acl) return;
          login(e, c, auth->first, std::move(acl));
        }
        if (!ctx.Auth.Authenticated) {
          c.WriteError(base::Error(std::string(kHelloNoAuth)));
          return;
        }
        if (!setname.empty()) c.SetName(setname);
        // The switch happens before the reply is begun, so the map below is already written in the
        // newly chosen protocol and "proto" reports the new version.
        if (proto != 0) c.SetProtoVersion(static_cast<unsigned>(proto));
        // The count must match the key and value pairs written below: server, version, proto, id,
        // mode, role and modules make seven.
        c.BeginMap(7);
        c.WriteBlob("server");
        c.WriteBlob("redis");
        c.WriteBlob("version");
        c.WriteBlob("8.4.0");
        c.WriteBlob("proto");
        c.WriteInt(c.ProtoVersion());
        c.WriteBlob("id");
        c.WriteInt(1);
        c.WriteBlob("mode");
        c.WriteBlob("standalone");
        c.WriteBlob("role");
        c.WriteBlob("master");
        c.WriteBlob("modules");
        c.BeginArray(0);
      },
      false);
}

void cmdReset(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (!args.empty()) return wrongArgs(client, name);
  e.AddAuditLog(client, name, {});
  // A BaseClient can be put back to its starting state and stay open. Other clients take the path
  // below, which answers and then closes them.
  if (auto* base = dynamic_cast<clients::BaseClient*>(&client)) {
    // The close hooks run while the context still holds the connection's state; Reset comes after
    // them. The protocol is set back to 2 before the reply, so RESET is answered in RESP2.
    base->RunCloseHooks();
    clients::GetContext(client).Reset();
    client.SetProtoVersion(2);
    client.WriteInline("RESET");
    return;
  }
  client.WriteInline("RESET");
  client.Close();
}

void cmdSelect(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  int64_t index;
  if (!ParseInt64(args[0], &index)) {
    client.WriteError(errors::kNotInteger);
    return;
  }
  // The text as received is kept beside the number for the audit entry and the error, so "SELECT
  // 05" is refused with "05" in the message, while "00" parses to 0 and is accepted.
  std::string text = args[0];
  e.AddAuditLog(client, name, std::span<const std::string>(&text, 1));
  e.ExecuteGeneric(
      client, name,
      [index, text](Client& c, store::Keys&, Context&) {
        if (index == 0) {
          c.WriteOK();
        } else {
          c.WriteError(base::Error("ERR Only 0th database is supported! Selected DB: " + text));
        }
      },
      false);
}

void cmdQuit(RedisEngine& e, Client& client, std::string_view name, Args) {
  e.AddAuditLog(client, name, {});
  // The reply has to be written before Close.
  client.WriteOK();
  client.Close();
}

void clientList(RedisEngine& e, Client& c, Args rest, std::string_view name) {
  std::vector<std::string> lines;
  bool by_id = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (absl::EqualsIgnoreCase(rest[i], "ID")) {
      if (i + 1 >= rest.size()) return wrongArgs(c, name);
      by_id = true;
      std::vector<int64_t> ids;
      // ID takes all remaining words as ids. They are all parsed before the first lookup, so one
      // bad id yields a lone error and no partial list.
      for (size_t k = i + 1; k < rest.size(); ++k) {
        int64_t id;
        if (!ParseInt64(rest[k], &id)) {
          c.WriteError(errors::kNotInteger);
          return;
        }
        ids.push_back(id);
      }
      for (int64_t id : ids) {
        std::string info = e.RuntimeInfo().ClientInfo(id);
        // An id without client information is left out: for ids 4 and 999 with only 4 known, the
        // reply has one line. An id given twice is listed twice.
        if (!info.empty()) lines.push_back(std::move(info));
      }
      break;
    } else if (absl::EqualsIgnoreCase(rest[i], "TYPE")) {
      if (i + 1 >= rest.size()) return wrongArgs(c, name);
      ++i;
    } else {
      c.WriteError(errors::kSyntax);
      return;
    }
  }
  // Tests the flag and not whether lines is empty; otherwise asking only for unknown ids would
  // return the list of all clients.
  if (!by_id) lines = e.RuntimeInfo().ClientInfos();
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += "\n";
  }
  c.WriteBlob(out);
}

void cmdClient(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  std::string sub = absl::AsciiStrToUpper(std::string(args[0]));
  // Only the subcommand is logged, not the words after it.
  e.AddAuditLog(client, name, std::span<const std::string>(&sub, 1));
  // The closure owns copies of the remaining words and the command name. It is mutable because
  // Args is a span over modifiable strings.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  std::string cmd(name);
  e.ExecuteGeneric(
      client, name,
      [&e, sub, rest, cmd](Client& c, store::Keys&, Context&) mutable {
        Args r(rest.data(), rest.size());
        if (sub == "ID") {
          if (!rest.empty())
            return c.WriteError(errors::WrongArgNumber(absl::AsciiStrToLower(std::string(cmd))));
          c.WriteInt(c.Id());
        } else if (sub == "INFO") {
          c.WriteBlob(e.RuntimeInfo().ClientInfo(c.Id()) + "\n");
        } else if (sub == "LIST") {
          clientList(e, c, r, cmd);
        } else if (sub == "GETNAME") {
          if (!rest.empty())
            return c.WriteError(errors::WrongArgNumber(absl::AsciiStrToLower(std::string(cmd))));
          // An unset name is answered as null, not as an empty blob.
          if (c.Name().empty()) {
            c.WriteNull();
          } else {
            c.WriteBlob(c.Name());
          }
        } else if (sub == "SETNAME") {
          if (rest.size() != 1) {
            return c.WriteError(errors::WrongArgNumber(absl::AsciiStrToLower(std::string(cmd))));
          }
          if (!shared::strutil::IsPlainName(rest[0])) {
            return c.WriteError(base::Error(std::string(kBadClientName)));
          }
          c.SetName(rest[0]);
          c.WriteOK();
        } else if (sub == "SETINFO") {
          if (rest.size() != 2) {
            return c.WriteError(errors::WrongArgNumber(cmd + " " + sub));
          }
          // Only the two known attributes have their value checked; an unknown attribute skips the
          // check and gets the "cannot set" error below, whatever its value.
          const bool known = absl::EqualsIgnoreCase(rest[0], "LIB-VER") ||
                             absl::EqualsIgnoreCase(rest[0], "LIB-NAME");
          if (known && !shared::strutil::IsPlainName(rest[1])) {
            std::string msg(kBadInfoFormat);
            msg.replace(msg.find("%s"), 2, absl::AsciiStrToLower(rest[0]));
            return c.WriteError(base::Error(msg));
          }
          if (absl::EqualsIgnoreCase(rest[0], "LIB-VER")) {
            c.SetLibVer(rest[1]);
          } else if (absl::EqualsIgnoreCase(rest[0], "LIB-NAME")) {
            c.SetLibName(rest[1]);
          } else {
            return c.WriteError(base::Error("ERR cannot set the info attribute '" + rest[0] + "'"));
          }
          c.WriteOK();
        } else {
          c.WriteError(errors::CommandNotAvailable(cmd + " " + sub));
        }
      },
      false);
}

// __PRAGMA__ CLIENTSETADDR lets a trusted front end (the REST path, an in-process client)
// say which address it serves. It only ever fills in a placeholder address: a network
// connection already carries its real peer address, which stays what throttling and audit see.
void cmdPragma(RedisEngine&, Client& client, std::string_view name, Args args) {
  if (args.empty()) {
    client.WriteError(errors::CommandNotAvailable(name));
    return;
  }
  std::string sub = absl::AsciiStrToUpper(std::string(args[0]));
  // Refusals after this point share one reply, the same one an unavailable command gets.
  auto refuse = [&] {
    client.WriteError(errors::CommandNotAvailable(std::string(name) + " " + sub));
  };
  if (sub != "CLIENTSETADDR" || args.size() != 3) return refuse();
  // The address can be set only before login; once the connection is authenticated it stays fixed.
  if (clients::GetContext(client).Auth.Authenticated) return refuse();
  if (!client.SetAddr(args[1]) || !client.SetLAddr(args[2])) return refuse();
}

}  // namespace

void RegisterConnectionCommands() {
  RegisterCmd("AUTH", cmdAuth);
  RegisterCmd("RESET", cmdReset);
  RegisterCmd("HELLO", cmdHello);
  RegisterCmd("CLIENT", cmdClient);
  RegisterCmd("ECHO", cmdEcho);
  RegisterCmd("PING", cmdPing);
  RegisterCmd("SELECT", cmdSelect);
  RegisterCmd("QUIT", cmdQuit);
  RegisterCmd("__PRAGMA__", cmdPragma);
}

}  // namespace kv::engine
