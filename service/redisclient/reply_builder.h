// Has the protocol library's reply reader build each reply straight in our own form (Reply),
// instead of building its own objects that are then copied into ours and freed: every bulk text
// is copied once, from the read buffer into its Reply, and nothing else is allocated but the
// arrays' element lists.
//
// A reader set up so is used as before (feed it, ask it for the next reply); a reply it hands
// out is the slot given here, to be moved from before the next one is asked for. The slot
// belongs to the reader's user: one thread at a time.
#pragma once

#include "service/redisclient/reply.h"

struct redisReader;

namespace zolvex::redis {

// Makes `reader` build its replies in `*slot`. REQUIRES: `slot` outlives the reader.
void BuildRepliesInto(redisReader* reader, Reply* slot);

}  // namespace zolvex::redis
