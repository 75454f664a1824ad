/*
 * Runs the ACL command's subcommands: RunAclSubcommand picks a handler by name, and the handler
 * checks its arguments, calls the Manager and writes the reply. Refusals go through fail, which
 * also marks an open transaction as failed, while errors from saving the ACL file are written
 * directly because the change itself has taken effect. SETUSER is the longest path: parseRules
 * gathers the rules into a ChangeSet, Manager::Apply puts them into force, and the hooks then end
 * subscriptions the user has lost. DELUSER calls hooks as well, so a handler that takes rights
 * away must keep doing so.
 */
#include "kv/acls/command.h"

#include <charconv>

#include "absl/strings/ascii.h"
#include "absl/strings/str_join.h"
#include "base/ascii.h"
#include "kv/acls/categories.h"
#include "kv/acls/digest.h"
#include "kv/acls/password_strength.h"
#include "kv/commands/table.h"
#include "kv/errors/errors.h"
#include "kv/shared/strutil/names.h"

namespace kv::acls {

namespace {

using clients::Args;
using clients::Client;
using clients::Context;

constexpr std::string_view kCannotRemove = "ERR The 'default' user cannot be removed";
constexpr std::string_view kGenPassRange =
    "ERR ACL GENPASS argument must be the number of bits for the output password, a positive "
    "number up to 4096";
constexpr std::string_view kRestTokenUsage =
    "ERR invalid syntax. Usage: ACL RESTTOKEN username password";
constexpr std::string_view kGenTokenUsage =
    "ERR invalid syntax. Usage: ACL GENTOKEN username [password]";
// Passed to GeneratePass when GENTOKEN is given no password.
constexpr size_t kGeneratedPasswordBytes = 64;

base::Error E(std::string text) { return base::Error(std::move(text)); }

// Inside a started transaction the refusal is also recorded in Txn.Failed. An error written with
// c.WriteError alone leaves the transaction's state as it was.
void fail(Client& c, Context& ctx, const base::Error& e) {
  if (ctx.Txn.Started) ctx.Txn.Failed = true;
  c.WriteError(e);
}

void wrongArity(Client& c, Context& ctx) { fail(c, ctx, errors::WrongArgNumber("acl")); }

// The whole text must be a number: "12x", "+5" and values beyond int64 are refused. *out may have
// been written even on failure ("12x" leaves 12), so it counts only when the result is true.
bool parseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

base::Error modifierError(std::string_view rule, std::string_view what) {
  return E("ERR Error in ACL SETUSER modifier '" + std::string(rule) + "': " + std::string(what));
}

// A save failure is reported as such; the change it follows is in effect.
base::Error saveError(const base::Error& e) { return E("ERR " + e.ToString()); }

void writeStrings(Client& c, const std::vector<std::string>& v) {
  c.BeginArray(int64_t(v.size()));
  for (const auto& s : v) c.WriteBlob(s);
}

void cmdCat(Client& c, Context& ctx, Args a) {
  if (a.size() > 1) return wrongArity(c, ctx);
  if (a.empty()) {
    auto names = Categories::Get().Names();
    c.BeginArray(int64_t(names.size()));
    for (std::string_view n : names) c.WriteBlob(n);
    return;
  }
  // The lookup is case-insensitive, but the error quotes the category as the client typed it.
  auto cmds = CategoryCommands(base::AsciiStrToLower(a[0]));
  if (!cmds) return fail(c, ctx, E("ERR Unknown category '" + a[0] + "'"));
  for (auto& s : *cmds) s = base::AsciiStrToLower(s);
  writeStrings(c, *cmds);
}

void cmdDelUser(Manager& m, Client& c, Context& ctx, Args a, const AclCommandHooks& hooks) {
  if (a.empty()) return wrongArity(c, ctx);
  // All names are checked before the first deletion, so "DELUSER bob default" is refused with bob
  // still in place.
  for (const auto& n : a) {
    if (n == kDefaultUser || n == kReadonlyUser) return fail(c, ctx, E(std::string(kCannotRemove)));
  }
  int64_t count = 0;
  std::optional<base::Error> save_failure;
  for (const auto& n : a) {
    auto [existed, saved] = m.Delete(n);
    // A failed save does not stop the loop: the remaining names are still deleted, and the last
    // such error is the one reported.
    if (!saved) save_failure = saved.error();
    if (!existed) continue;
    ++count;
    if (hooks.DropSubscriptions) hooks.DropSubscriptions(n);
  }
  // Called once for the whole command, after the last deletion, and not at all when no name
  // existed.
  if (count > 0 && hooks.UsersDeleted) hooks.UsersDeleted();
  // The error takes the place of the count, though the users counted are gone and their hooks have
  // run.
  if (save_failure) return c.WriteError(saveError(*save_failure));
  c.WriteInt(count);
}

void cmdGenPass(Client& c, Context& ctx, Args a) {
  if (a.size() > 1) return wrongArity(c, ctx);
  int64_t bits = 256;
  if (!a.empty()) {
    if (!parseInt(a[0], &bits)) return fail(c, ctx, errors::kNotInteger);
    if (bits < 1 || bits > 4096) return fail(c, ctx, E(std::string(kGenPassRange)));
  }
  // One hex digit carries four bits, rounded up, and two digits need one byte. So 256 bits give 64
  // digits from 32 bytes, and 9 bits give 3 digits: 2 bytes are requested and the fourth digit is
  // cut off.
  size_t digits = size_t((bits + 3) / 4);
  c.WriteBlob(GeneratePass((digits + 1) / 2, true).substr(0, digits));
}

void cmdGenToken(Manager& m, Client& c, Context& ctx, Args a) {
  if (a.empty() || a.size() > 2) return fail(c, ctx, E(std::string(kGenTokenUsage)));
  std::string password;
  if (a.size() == 2) {
    // Only a password chosen by the client is judged for strength; a generated one goes straight
    // to NewRestToken.
    if (auto weak = CheckPasswordStrength(a[1]))
      return fail(c, ctx, E("ERR weak password: " + *weak));
    password = a[1];
  } else {
    password = GeneratePass(kGeneratedPasswordBytes, false);
  }
  auto t = m.NewRestToken(a[0], password);
  if (!t) return fail(c, ctx, E("ERR " + t.error().ToString()));
  c.WriteBlob(*t);
}

void cmdGetUser(Manager& m, Client& c, Context& ctx, Args a) {
  if (a.size() != 1) return wrongArity(c, ctx);
  auto d = m.GetDefinition(a[0]);
  // An unknown user is answered with null, not with an error, so a transaction is not marked as
  // failed.
  if (!d) return c.WriteNull();
  std::vector<std::string> flags{d->Enabled ? "on" : "off"};
  if (d->AllCommands) flags.push_back("allcommands");
  if (d->AllKeys) flags.push_back("allkeys");
  if (d->AllChannels) flags.push_back("allchannels");
  // The count must equal the number of key and value pairs written below; a field added there has
  // to raise it, or the client misreads the reply.
  c.BeginMap(5);
  c.WriteBlob("flags");
  c.BeginSet(int64_t(flags.size()));
  for (const auto& f : flags) c.WriteBlob(f);
  c.WriteBlob("passwords");
  writeStrings(c, d->Changes.Passwords);
  c.WriteBlob("commands");
  c.WriteBlob(absl::StrJoin(d->Changes.Commands, " "));
  c.WriteBlob("keys");
  writeStrings(c, d->Changes.KeyPatterns);
  c.WriteBlob("channels");
  writeStrings(c, d->Changes.ChannelPatterns);
}

void cmdList(Manager& m, Client& c, Context& ctx, Args a) {
  if (!a.empty()) return wrongArity(c, ctx);
  auto [defs, ts] = m.AllDefinitions();
  c.BeginArray(int64_t(defs.size()));
  std::string line;
  for (const auto& d : defs) {
    // The buffer is reused between users, so it is emptied before WriteTo fills it again.
    line.clear();
    d.WriteTo(line);
    c.WriteBlob(line);
  }
}

void cmdLog(Client& c, Context& ctx, Args a) {
  if (a.size() > 1) return wrongArity(c, ctx);
  int64_t n = 0;
  // The number is parsed only to tell a count from RESET or other text; its value, even a negative
  // one, does not affect the reply.
  if (a.empty() || parseInt(a[0], &n)) return c.BeginArray(0);
  if (base::AsciiStrToLower(a[0]) == "reset") return c.WriteOK();
  fail(c, ctx, errors::kNotInteger);
}

void cmdRestToken(Manager& m, Client& c, Context& ctx, Args a) {
  if (a.size() != 2) return fail(c, ctx, E(std::string(kRestTokenUsage)));
  // The second argument is tried as the password first and as a token only after that. When both
  // fail, one message covers a wrong password and an unknown user, so the reply does not tell
  // which it was.
  if (auto t = m.UserRestToken(a[0], a[1])) return c.WriteBlob(*t);
  // A token the user holds serves as its password here.
  if (auto pass = m.TokenPassword(a[0], a[1])) {
    if (auto t = m.UserRestToken(a[0], *pass)) return c.WriteBlob(*t);
  }
  fail(c, ctx, E("ERR Wrong password or user " + errors::Quote(a[0]) + " does not exist"));
}

void cmdWhoAmI(Client& c, Context& ctx, Args a) {
  if (!a.empty()) return wrongArity(c, ctx);
  // Both conditions are needed: the ACL pointer is read only when it is set, and its name is given
  // only to a connection that has logged in.
  if (ctx.Auth.Authenticated && ctx.Auth.ACL) return c.WriteBlob(ctx.Auth.ACL->Username());
  c.WriteError(errors::AuthRequired());
}

// Parses SETUSER's rules into a change set; the error reply when a rule is refused.
std::optional<base::Error> parseRules(Manager& m, std::string_view user, Args rules,
                                      ChangeSet& cs) {
  const Categories& cats = Categories::Get();
  // Rules are taken from left to right up to the first refused one, and cs keeps what was gathered
  // before it. cmdSetUser relies on that to see whether a "reset" came earlier.
  for (const std::string& r : rules) {
    // Keywords, commands and categories are case-insensitive and use this copy; patterns, hashes
    // and tokens are taken from r, where case matters.
    std::string word = base::AsciiStrToLower(r);
    if (word == "on") {
      // The field holds one value, so the last of several "on" and "off" rules wins.
      cs.OnOff = 1;
    } else if (word == "off") {
      cs.OnOff = -1;
    } else if (word == "reset") {
      // Drops what earlier rules gathered, so order matters: "+get reset on" leaves only the reset
      // and "on".
      cs = ChangeSet{};
      cs.Reset = true;
    } else if (word == "nopass") {
      return errors::kNoPassNotSupported;
    } else if (word == "allkeys" || word == "resetkeys") {
      cs.KeyPatterns.push_back(word);
    } else if (word == "resetpass") {
      cs.Passwords.push_back(word);
    } else if (word == "allcommands" || word == "nocommands") {
      cs.Commands.push_back(word);
    } else if (word == "allchannels" || word == "resetchannels") {
      cs.ChannelPatterns.push_back(word);
    } else if (r.empty() || (r.size() == 1 && r[0] != '~')) {
      return modifierError(r, "Syntax error");
    } else if (r[0] == '!') {
      if (!IsDigestHex(std::string_view(r).substr(1))) {
        return modifierError(r,
                             "The password hash must be exactly 64 characters and contain only "
                             "lowercase hexadecimal characters");
      }
      cs.Passwords.push_back(r);
    } else if (r[0] == '#') {
      return modifierError(r,
                           "Adding passwords with hash is not supported. Use > with the password "
                           "generated with ACL GENTOKEN command instead");
    } else if (r[0] == '&') {
      cs.ChannelPatterns.push_back(r);
    } else if (r[0] == '~') {
      cs.KeyPatterns.push_back(r);
    } else if (r[0] == '+' || r[0] == '-') {
      bool found;
      // Needs at least one character after "+@"; a bare "+@" falls through to the command lookup
      // below.
      if (r.size() > 2 && r[1] == '@') {
        found = cats.Find(base::AsciiStrToLower(std::string_view(r).substr(2))) != nullptr;
      } else if (r.find('|') != std::string::npos) {
        return E("ERR Error in ACL SETUSER, subcommands modifier '|' is not supported: '" + r +
                 "'");
      } else {
        commands::Command w =
            commands::Lookup(base::AsciiStrToUpper(std::string_view(r).substr(1)));
        // The lookup must yield an entry that also has a real type; one of type kNone is refused
        // like an unknown name.
        found = !w.IsZero() && w.Type() != commands::CommandType::kNone;
      }
      if (!found) return modifierError(r, "Unknown command or category name in ACL");
      // Stored in lower case, so "+GET" and "+get" give the same rule.
      cs.Commands.push_back(word);
    } else if (r[0] == '>' || r[0] == '<') {
      std::string_view rest = std::string_view(r).substr(1);
      if (rest.size() > 255) {
        return modifierError(r, "The password length must be less than 256 characters");
      }
      // Both adding and removing a password take a token issued for this user, not the password
      // itself. The change set then gets the password recovered from it, with the sign kept:
      // ">token" becomes ">" and that password.
      auto pass = m.ValidateUserRestToken(user, rest);
      if (!pass) {
        return modifierError(r, "The password must be generated with the ACL GENTOKEN command");
      }
      cs.Passwords.push_back(std::string(1, r[0]) + *pass);
    } else {
      return modifierError(r, "Syntax error");
    }
  }
  return std::nullopt;
}

// A "reset" that a SETUSER met before a refused rule stays done, though the rest of the change
// set is dropped: the operator asked for the user's old rights to go, and a typo further on must
// not leave them in place. A reset user has no channels, so its subscriptions end too. The
// refusal is what the client hears; a failed save of the ACL file is the manager's to log.
void keepReset(Manager& m, const std::string& user, const AclCommandHooks& hooks) {
  (void)m.Reset(user);
  if (hooks.DropSubscriptions) hooks.DropSubscriptions(user);
}

// The name checks come before any rule is read, so a refused name changes nothing, not even with
// "reset" among the rules.
void cmdSetUser(Manager& m, Client& c, Context& ctx, Args a, const AclCommandHooks& hooks) {
  if (a.empty()) return wrongArity(c, ctx);
  const std::string& user = a[0];
  if (user == kDefaultUser || user == kReadonlyUser) {
    return fail(c, ctx, E(std::string(kErrDefaultModified)));
  }
  if (user.size() > 255) {
    return fail(c, ctx,
                modifierError(user, "The username length must be less than 256 characters"));
  }
  if (user.empty() || !shared::strutil::IsPlainName(user)) {
    return fail(c, ctx, E(std::string(kErrBadUsername)));
  }
  ChangeSet cs;
  // The span starts after the username. With no rules at all the change set stays empty and is
  // still passed to Apply.
  if (auto refused = parseRules(m, user, a.subspan(1), cs)) {
    if (cs.Reset) keepReset(m, user, hooks);
    return fail(c, ctx, *refused);
  }
  base::Status st = m.Apply(user, cs);
  // ErrNotSaved means the new rights are in force and only the file write failed, so it must not
  // end the command here: the subscriptions below still have to follow the new rights. Any other
  // error means that the rules were refused.
  if (!st && !st.error().Is(ErrNotSaved())) {
    if (cs.Reset) keepReset(m, user, hooks);
    return fail(c, ctx, E("ERR Error in ACL SETUSER modifier: " + st.error().ToString()));
  }
  // Read back from the manager because cs holds only this command's rules, not the user's
  // resulting channel patterns. With none left all subscriptions end; otherwise the second hook
  // handles only the refused ones.
  auto d = m.GetDefinition(user);
  if (d && d->Changes.ChannelPatterns.empty()) {
    if (hooks.DropSubscriptions) hooks.DropSubscriptions(user);
  } else if (hooks.DropRefusedSubscriptions) {
    hooks.DropRefusedSubscriptions(user);
  }
  // Reported only after the hooks have run, so a failed save does not keep old subscriptions
  // alive.
  if (!st) return c.WriteError(saveError(st.error()));
  c.WriteOK();
}

}  // namespace

// HELP sends one reply element per entry and takes the array length from this vector, so lines can
// be added or removed here alone.
const std::vector<std::string_view>& AclHelpLines() {
  static const std::vector<std::string_view> lines = {
      "ACL <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
      "CAT [<category>]",
      "    List all commands that belong to <category>, or all command categories",
      "    when no category is specified.",
      "DELUSER <username> [<username> ...]",
      "    Delete a list of users.",
      "GETUSER <username>",
      "    Get the user's details.",
      "GENPASS [<bits>]",
      "    Generate a secure 256-bit user password. The optional 'bits' argument can",
      "    be used to specify a different size.",
      "LIST",
      "    Show users details in config file format.",
      "LOG [<count> | RESET]",
      "    Show the ACL log entries.",
      "RESTTOKEN <username> <password>",
      "    Generate a REST token for the specified username & password. Token will have the "
      "same ",
      "    permissions with the user.",
      "GENTOKEN <username> [<password>]",
      "    Generate a REST token for the specified username & password that can be used",
      "    as a password in the SETUSER command. When no password is provided, a secure",
      "    256-bit password will be used instead.",
      "SETUSER <username> <attribute> [<attribute> ...]",
      "    Create or modify a user with the specified attributes.",
      "USERS",
      "    List all the registered usernames.",
      "WHOAMI",
      "    Return the current connection username.",
      "HELP",
      "    Prints this help.",
  };
  return lines;
}

void RunAclSubcommand(Manager& m, Client& c, Context& ctx, std::string_view name, Args args,
                      const AclCommandHooks& hooks) {
  // The caller must pass at least the subcommand: args[0] is read without a check. Handlers get
  // the arguments after it, so their a[0] is the first real argument.
  const std::string sub = base::AsciiStrToUpper(args[0]);
  Args a = args.subspan(1);
  if (sub == "CAT") return cmdCat(c, ctx, a);
  if (sub == "DELUSER") return cmdDelUser(m, c, ctx, a, hooks);
  if (sub == "GENPASS") return cmdGenPass(c, ctx, a);
  if (sub == "GENTOKEN") return cmdGenToken(m, c, ctx, a);
  if (sub == "GETUSER") return cmdGetUser(m, c, ctx, a);
  if (sub == "HELP") {
    if (!a.empty()) return wrongArity(c, ctx);
    c.BeginArray(int64_t(AclHelpLines().size()));
    for (std::string_view l : AclHelpLines()) c.WriteInline(l);
    return;
  }
  if (sub == "LIST") return cmdList(m, c, ctx, a);
  if (sub == "LOAD") {
    if (!a.empty()) return wrongArity(c, ctx);
    return c.WriteOK();
  }
  if (sub == "SAVE") {
    if (!a.empty()) return wrongArity(c, ctx);
    base::Status st = m.Save();
    // Written directly and not through fail, so a failed save inside a transaction does not mark
    // it as failed.
    if (!st) return c.WriteError(saveError(st.error()));
    return c.WriteOK();
  }
  if (sub == "LOG") return cmdLog(c, ctx, a);
  if (sub == "RESTTOKEN") return cmdRestToken(m, c, ctx, a);
  if (sub == "SETUSER") return cmdSetUser(m, c, ctx, a, hooks);
  if (sub == "USERS") {
    if (!a.empty()) return wrongArity(c, ctx);
    return writeStrings(c, m.Usernames());
  }
  if (sub == "WHOAMI") return cmdWhoAmI(c, ctx, a);
  // The name parameter serves only this message; the subcommand is quoted as typed, not in upper
  // case.
  fail(c, ctx, E("ERR unknown command: " + std::string(name) + " " + args[0]));
}

}  // namespace kv::acls
