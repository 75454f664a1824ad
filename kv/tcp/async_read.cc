// Async read mode: a second thread reads requests while the loop delivers pushes (subscribed
// and monitoring connections).
#include "kv/clients/context.h"
#include "kv/commands/table.h"
#include "kv/shared/async/spawn.h"
#include "kv/tcp/net_client.h"
#include "kv/tcp/server.h"
#include "kv/tcp/server_internal.h"

namespace kv::tcp {

using namespace std::chrono_literals;
using namespace internal;
using shared::protocol::Reader;

void Server::EnableAsyncReadMode(NetClient& c, Reader& reader) {
  c.mailbox = std::make_unique<AsyncMailbox>();
  c.async.store(true);
  AsyncMailbox* box = c.mailbox.get();
  c.async_reader = shared::async::Spawn(uid_, [this, &c, &reader, box] {
    shared::async::RecoverPanic(
        [&](const std::string& value, const std::string& trace) {
          LogError("panic while in async read mode: " + value + "\n" + trace);
          AsyncRequest r;
          r.err = base::Error(value);
          box->Put(std::move(r));
        },
        [&] {
          shared::protocol::Request req;
          while (c.async.load()) {
            const bool authed = c.Context() != nullptr && c.Context()->Auth.Authenticated;
            auto st = shared::protocol::ReadRequest(reader, c.MaxRequestSize(), authed,
                                                    &commands::Canonical, &req);
            AsyncRequest r;
            r.size = req.size;
            if (st.ok()) {
              r.args = std::move(req.args);
            } else {
              r.err = st.error();
            }
            const bool failed = !st.ok();
            box->Put(std::move(r));
            if (failed && !c.async.load()) break;
            if (failed) {
              // A failed stream stays failed: hand the error once and stop reading.
              break;
            }
          }
        });
    box->Close();
  });
}

bool Server::DisableAsyncReadMode(NetClient& c) {
  c.async.store(false);
  c.MarkReplyEnd();
  WriteResponse(c, 1);
  AsyncRequest r;
  auto t = c.mailbox->WaitTake(&r);
  if (t == AsyncMailbox::Take::kClosed) {
    c.async_reader = std::jthread();
    return true;
  }
  // The reading thread had read one more request; it sees the cleared flag and ends.
  AsyncRequest rest;
  (void)c.mailbox->WaitTake(&rest);
  if (c.async_reader.joinable()) c.async_reader.join();
  if (r.err) {
    OnClientReadError(c, r.size, *r.err);
    return false;
  }
  ProcessRequest(c, r.args[0], clients::Args(r.args).subspan(1), r.size);
  c.MarkReplyEnd();
  PauseIfBlacklisted(c);
  return WriteResponse(c, 1);
}

void Server::TerminateAsyncRequestReader(NetClient& c) {
  if (!c.async.exchange(false)) {
    if (c.async_reader.joinable()) c.async_reader.join();
    return;
  }
  c.conn().SetReadDeadline(kPastDeadline);
  AsyncRequest r;
  // The past deadline ends the reader's read: these takes free it from its last two hand-overs
  // (a request it had read, then the read error) so that it can see the cleared flag and end.
  // What they hold is dropped with the asynchronous mode.
  (void)c.mailbox->WaitTake(&r);
  (void)c.mailbox->WaitTake(&r);
  if (c.async_reader.joinable()) c.async_reader.join();
  c.conn().SetReadDeadline(kNoDeadline);
}
}  // namespace kv::tcp
