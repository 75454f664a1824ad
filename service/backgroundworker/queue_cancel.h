// The parts of a deleted queue's cancellation that other code may use: acknowledging one
// entry of an ordered-queue stream, and where entries that do not decode are kept.
//
// Stateless; call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "service/database/database.h"
#include "service/logging/logger.h"
#include "service/types/event.h"
#include "service/util/context/context.h"

namespace zolvex::backgroundworker {

inline constexpr char kLogAckFailed[] = "error while acking message";
inline constexpr char kLogAckNothing[] = "could not ack task, it might have been already acked";

// "zolvex:users:<user>:undecodableQueueEntries": a stream of the entries of deleted queues whose
// "message" field did not decode, each with the fields "queue" (the stream key), "id" (the
// entry id) and "message" (the raw bytes). Such an entry names no message that could be
// cancelled; it is kept here for an operator instead of blocking the queue's cancellation.
std::string UndecodableQueueEntriesKey(std::string_view user_id);

// XACK of the entry in the queue's group; a failure is logged at error level, an entry that
// was not pending (or a stream that is gone) at warn level.
void ackTask(const util::context::Context& ctx, database::Database& db, const std::string& key,
             const std::string& id, const types::StreamFields& fields, const logging::Logger& log);

}  // namespace zolvex::backgroundworker
