/*
 * Holds Lua texts that run inside the key-value server and builds a Script from each on first use.
 * A claim moves due tasks from a partition's ready or overflow sets into a pending hash, the PEL,
 * or parks them in a wait list when a limit is reached. An acknowledgement removes the PEL entry,
 * gives the room back and sets a waker, which leads a later claim to the waiting tasks. Two
 * conventions bind the scripts: a negative stored limit is pinned, so a task's own limit does not
 * replace it, and waker scores are seconds while ready scores are milliseconds.
 */
#include "service/util/lua/flow_scripts.h"

#include "service/util/lua/pieces.h"

namespace zolvex::lua {

// The library reads with redis.call: it precedes the main body and its command wrapper.
const std::string_view kGlobalWaiters =
    R"lua(local function gw_istr(n) return string.format("%.0f", n) end
local function gw_num(key)
  local v = redis.call("GET", key)
  if v then return tonumber(v) end
  return nil
end
local function globalLimit(u)
  local v = gw_num("zolvex:users:" .. u .. ":parallelismMax:$")
  if v == nil then return 1000 end
  if v < 0 then return -v end
  return v
end
local function globalCount(u)
  return gw_num("zolvex:users:" .. u .. ":parallelismCount:$") or 0
end
local function hasGlobalRoom(u) return globalLimit(u) > globalCount(u) end
local gw_waker = taskWaker
local function addWakerToBeginning(wakerSet, u, k)
  redis.call("ZADD", wakerSet, 0, gw_waker(u, k))
end
local function gw_waker_set(k, c)
  if k == "$" then return "zolvex:waker:global" end
  return string.format("zolvex:waker:%04d", fnv1a_64_mod(k, c))
end
local function wakeNextGlobalWaiter(u, globalWaiters, c)
  local first = redis.call("ZRANGE", globalWaiters, 0, 0)
  if #first == 0 then return end
  if not hasGlobalRoom(u) then return end
  addWakerToBeginning(gw_waker_set(first[1], c), u, first[1])
end
local function addGlobalWaiter(globalWaiters, k, moveToBack, nowMs)
  if moveToBack then
    redis.call("ZADD", globalWaiters, gw_istr(nowMs), k)
  else
    redis.call("ZADD", globalWaiters, "NX", gw_istr(nowMs), k)
  end
end
local function removeGlobalWaiter(globalWaiters, k)
  redis.call("ZREM", globalWaiters, k)
end)lua";

// The server reads script flags from a "#!lua" line that must be the very first of the text. It is
// therefore passed to Script::Link as a header of its own, ahead of the library pieces, and is not
// part of a body. Scripts kept as one whole text carry their own first line instead, and the
// survey's adds no-writes, so a write command put into it would be refused. Two linked scripts,
// MovePendingEntryListScript and ResetParallelismCountersScript, pass an empty header, and
// kOldEntriesText has no such line either.
const std::string_view kKeyLocking = "#!lua flags=allow-key-locking";

namespace {

// Key names and small readers every main body uses after its command wrapper.
constexpr std::string_view kHelpers =
    R"lua(local function istr(n) return string.format("%.0f", n) end
local function ukey(u, part) return "zolvex:users:" .. u .. ":" .. part end
local function rateMaxKey(u, k) return ukey(u, "rateMax:" .. k) end
local function ratePeriodKey(u, k) return ukey(u, "ratePeriod:" .. k) end
local function rateCountKey(u, k) return ukey(u, "rateCount:" .. k) end
local function ratePeriodStartKey(u, k) return ukey(u, "ratePeriodStart:" .. k) end
local function parMaxKey(u, k) return ukey(u, "parallelismMax:" .. k) end
local function parCountKey(u, k) return ukey(u, "parallelismCount:" .. k) end
local function pausedKey(u, k) return ukey(u, "flowPaused:" .. k) end
local function registryKey(u) return ukey(u, "flowControlRegistry") end
local function waitListsKey(u) return ukey(u, "waitlists") end
local function globalWaitersKey(u) return ukey(u, "globalWaiters") end
-- Made in one concatenation each: a claim or an acknowledgement makes one per task.
local function messageKey(u, id) return "zolvex:users:" .. u .. ":messages:" .. id end
local function canceledKey(u, id) return "zolvex:users:" .. u .. ":canceledMessages:" .. id end
local function waitListKey(p, u, k)
  return "zolvex:partition:waitlist:" .. string.format("%04d", p) .. ":" .. u .. ":" .. k
end
local function unboundWaitList(u) return waitListKey(51, u, "$") end
-- The spill of a wait list (see the claim): its hash, and its n-th list.
local function spillKey(wl) return "zolvex:partition:waitspill:" .. string.sub(wl, 27) end
local function spillList(wl, n) return spillKey(wl) .. ":" .. istr(n) end
local function wakerKey(p) return "zolvex:waker:" .. string.format("%04d", p) end
local GLOBAL_WAKER = "zolvex:waker:global"
local ASSERT_KEY = "zolvex:assert"
local function num(key)
  local v = command("GET", key)
  if v then return tonumber(v) end
  return nil
end
local function nowTime()
  local t = redis.call("TIME")
  local s = tonumber(t[1])
  return s, s * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local wakerBytes = taskWaker
local function limitOf(v)
  if v == nil then return nil, false end
  if v < 0 then return -v, true end
  return v, false
end
local function isDelivery(t)
  return (t.scheduleId or "") == "" and (t.waiterId or "") == ""
end)lua";

// The claim of due tasks. Runs under its keys' locks: the caller names, besides the first four,
// every key it found the tasks and wakers due now reach (from ReadyTaskSurveyScript). A waker, a
// due task or a wait-list head whose keys were not named is left where it is, the due tasks
// behind it too (their order holds), and the answer's first element is 1 so that the caller
// surveys again; else 0. Each task taken follows it with its message record, read as the task is
// taken ("" for a task without one, or a record past 64 KB, which the caller reads itself).
//
// ARGV n, p, c, the wait lists' capacity, then optionally the number of tasks the caller decoded
// and, for each, eight texts: its stored bytes, user id, message id, flow-control key, global
// parallelism, rate, period and parallelism ("" for an absent field). The caller gives them only
// for delivery tasks whose bytes are exactly the encoding of those fields (no other field
// differs in what the claim reads); a task is found by its bytes, so one changed or added since
// the caller read it is not found and is decoded here.
constexpr std::string_view kReadyHead =
    R"lua(local readySet, pel, wakerSet, overflow = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
local n = tonumber(ARGV[1])
local p = tonumber(ARGV[2])
local c = tonumber(ARGV[3])
local WCAP = tonumber(ARGV[4])
local nowS, nowMs = nowTime()
-- The PEL entries' value: every task the run takes gets the same one.
local nowMsText = istr(nowMs)
local A = ARGV
local factAt = {}
for i = 1, tonumber(A[5]) or 0 do
  local j = 6 + (i - 1) * 8
  factAt[A[j]] = j
end
-- The task stored as b, as decodeTask gives the fields the claim reads.
local function taskOf(b)
  local j = factAt[b]
  if j == nil then return decodeTask(b) end
  local t = {}
  local v = A[j + 1]
  if v ~= "" then t.userId = v end
  v = A[j + 2]
  if v ~= "" then t.messageId = v end
  v = A[j + 3]
  if v ~= "" then t.flowControlKey = v end
  v = A[j + 4]
  if v ~= "" then t.globalParallelism = tonumber(v) end
  v = A[j + 5]
  if v ~= "" then t.rate = tonumber(v) end
  v = A[j + 6]
  if v ~= "" then t.period = tonumber(v) end
  v = A[j + 7]
  if v ~= "" then t.parallelism = tonumber(v) end
  return t
end
local declared = {}
for _, key in ipairs(KEYS) do declared[key] = true end
local function named(key) return declared[key] end
local again = false
local records = {}
-- The records of the tasks taken are read together when the claim answers (nothing in the claim
-- writes a message key); `rec`, when given, is one read already.
local recordKeys, recordAt = {}, {}
local function take(out, b, t, rec)
  out[#out + 1] = b
  if rec ~= nil then
    if #rec > 65536 then rec = "" end
    records[#out] = rec
    return
  end
  records[#out] = ""
  if isDelivery(t) then
    local key = messageKey(t.userId or "", t.messageId or "")
    if declared[key] then
      recordKeys[#recordKeys + 1] = key
      recordAt[#recordKeys] = #out
    end
  end
end
local function readRecords()
  if #recordKeys == 0 then return end
  local got = command("MGET", unpack(recordKeys))
  for i = 1, #recordKeys do
    local rec = got[i] or ""
    if #rec > 65536 then rec = "" end
    records[recordAt[i]] = rec
  end
  recordKeys, recordAt = {}, {}
end
-- Whether the run named the key; one not named has the caller survey again. The claim asks once
-- or twice per task, so this takes no variable arguments; known asks it of every key given.
local function knownKey(key)
  if declared[key] then return true end
  again = true
  return false
end
local function known(...)
  for i = 1, select("#", ...) do
    if not knownKey(select(i, ...)) then return false end
  end
  return true
end
-- Whether a user's and a flow-control key's keys were named, worked out once per run (a claim
-- asks for every task it looks at).
local usersKnown, flowsKnown = {}, {}
local function userKnown(u)
  local v = usersKnown[u]
  if v == nil then
    v = known(parMaxKey(u, "$"), parCountKey(u, "$"), globalWaitersKey(u), unboundWaitList(u),
      spillKey(unboundWaitList(u)), waitListsKey(u), registryKey(u))
    usersKnown[u] = v
  end
  if not v then again = true end
  return v
end
local function flowKnown(u, k)
  local f = u .. "\n" .. k
  local v = flowsKnown[f]
  if v == nil then
    v = known(rateMaxKey(u, k), ratePeriodKey(u, k), rateCountKey(u, k),
      ratePeriodStartKey(u, k), parMaxKey(u, k), parCountKey(u, k), pausedKey(u, k),
      waitListKey(p, u, k), spillKey(waitListKey(p, u, k)))
    flowsKnown[f] = v
  end
  if not v then again = true end
  return v
end

-- A wait list holds at most WCAP tasks (the key-value server refuses any access to a record past
-- its size limit); the tasks behind those wait in its spill, numbered lists filled and emptied in
-- order, under a hash that keeps the first and last numbers and how many tasks they hold. Tasks
-- move from the front of the spill to the back of the wait list as it empties, so the wait list
-- holds tasks whenever its spill does and holds the oldest ones. Only the spill lists the caller
-- named are touched: where one more is needed the claim stops and surveys again.
local CHUNK = 1000
local spills = {}
-- The spill of wl as this run knows it: first and last numbers and how many tasks it holds. An
-- emptied spill keeps its numbers for the rest of the run (the lists named are those).
local function spillOf(wl)
  local s = spills[wl]
  if s == nil then
    local v = command("HMGET", spillKey(wl), "head", "tail", "count")
    s = {head = tonumber(v[1]) or 1, tail = tonumber(v[2]) or 1, count = tonumber(v[3]) or 0}
    spills[wl] = s
  end
  return s
end
local function saveSpill(wl, s)
  if s.count <= 0 then
    command("DEL", spillKey(wl))
  else
    command("HSET", spillKey(wl), "head", istr(s.head), "tail", istr(s.tail), "count",
      istr(s.count))
  end
end
local function rpushAll(key, items, from, to)
  for i = from, to, CHUNK do command("RPUSH", key, unpack(items, i, math.min(to, i + CHUNK - 1))) end
end
-- How many tasks wl takes in this run: up to WCAP in the list itself while its spill is empty,
-- then in the spill's last list and the one after it, when they were named.
local parkRooms, parked = {}, {}
local function parkRoom(wl)
  local r = parkRooms[wl]
  if r ~= nil then return r end
  local s = spillOf(wl)
  r = 0
  if s.count == 0 then r = math.max(0, WCAP - command("LLEN", wl)) end
  for i = s.tail, s.tail + 1 do
    local l = spillList(wl, i)
    if not declared[l] then break end
    r = r + math.max(0, WCAP - command("LLEN", l))
  end
  parkRooms[wl] = r
  return r
end
-- Room for one more task in wl, taken; false (and the claim surveys again) when there is none.
local function reservePark(wl)
  local used = parked[wl] or 0
  if used >= parkRoom(wl) then
    again = true
    return false
  end
  parked[wl] = used + 1
  return true
end
-- Appends items, in order, to wl or, past its capacity, to its spill (room was reserved).
local function parkAll(wl, items)
  local s = spillOf(wl)
  local at = 1
  if s.count == 0 then
    local k = math.min(#items, math.max(0, WCAP - command("LLEN", wl)))
    rpushAll(wl, items, 1, k)
    at = k + 1
    if at > #items then return end
    s.head = s.tail
  end
  while at <= #items do
    local l = spillList(wl, s.tail)
    local k = math.min(#items - at + 1, WCAP - command("LLEN", l))
    if k <= 0 then
      s.tail = s.tail + 1
    else
      rpushAll(l, items, at, at + k - 1)
      at, s.count = at + k, s.count + k
    end
  end
  saveSpill(wl, s)
end
-- Moves up to `most` tasks from the front of wl's spill to the back of wl, as far as WCAP and
-- the spill lists named allow.
local function refill(wl, most)
  local s = spillOf(wl)
  if s.count == 0 then return end
  local want = math.min(most, WCAP - command("LLEN", wl))
  local changed = false
  while want > 0 and s.count > 0 do
    local l = spillList(wl, s.head)
    if not declared[l] then break end
    local items = command("LRANGE", l, 0, math.min(want, CHUNK) - 1)
    if #items == 0 then
      if s.head >= s.tail then s.count = 0 else s.head = s.head + 1 end
    else
      command("LTRIM", l, #items, -1)
      rpushAll(wl, items, 1, #items)
      want, s.count = want - #items, s.count - #items
    end
    changed = true
  end
  if changed then saveSpill(wl, s) end
end

local function touchRegistry(u, k)
  local key = registryKey(u)
  local r = command("HSETEX", key, "EX", 604800, "FIELDS", 1, k, istr(nowS))
  if r ~= 1 then command("HSET", key, k, istr(nowS)) end
end

-- Answers the tasks taken and whether it stopped at a head whose keys were not named. The heads
-- are read and taken in groups: the entries of a group up to the first one whose message key
-- was not named, their messages read together; an entry whose message is gone is dropped with
-- its marker and does not count, and stops the group when the marker was not named. The list
-- is refilled from its spill as it goes; while the spill holds tasks and cannot be read (its
-- lists were not named), the list keeps its last task.
local function wakerPopTasks(waitList, room, u, k, out)
  local taken = 0
  if room <= 0 then return 0, false end
  while taken < room do
    refill(waitList, room - taken + CHUNK)
    local want = room - taken
    if spillOf(waitList).count > 0 then
      want = math.min(want, command("LLEN", waitList) - 1)
      if want <= 0 then
        again = true
        return taken, true
      end
    end
    local heads = command("LRANGE", waitList, 0, want - 1)
    if #heads == 0 then break end
    -- The group's tasks as bytes and as read, side by side (no table per task).
    local groupB, groupT, keys, stopped = {}, {}, {}, false
    local count = 0
    for _, b in ipairs(heads) do
      local t = taskOf(b)
      local key = messageKey(t.userId or "", t.messageId or "")
      if not knownKey(key) then
        stopped = true
        break
      end
      count = count + 1
      groupB[count], groupT[count], keys[count] = b, t, key
    end
    local recs = {}
    if count > 0 then recs = command("MGET", unpack(keys)) end
    -- A task whose record is gone has its cancel marker dropped, so that key must be named too;
    -- the tasks from the first one without it stay at the head.
    for i = 1, count do
      local t = groupT[i]
      if not recs[i] and not knownKey(canceledKey(t.userId or "", t.messageId or "")) then
        count = i - 1
        stopped = true
        break
      end
    end
    if count > 0 then
      command("LTRIM", waitList, count, -1)
      local fields = {}
      for i = 1, count do
        local b, t = groupB[i], groupT[i]
        if recs[i] then
          fields[#fields + 1] = b
          fields[#fields + 1] = nowMsText
          take(out, b, t, recs[i])
          taken = taken + 1
        else
          command("DEL", canceledKey(t.userId or "", t.messageId or ""))
        end
      end
      if #fields > 0 then command("HSET", pel, unpack(fields)) end
    end
    if stopped then return taken, true end
    if #heads < want then break end
  end
  if command("EXISTS", waitList) == 0 then command("SREM", waitListsKey(u), k) end
  return taken, false
end

local function wakerCheckGlobal(out)
  local taken = 0
  local wakers = command("ZRANGE", GLOBAL_WAKER, 0, istr(nowS), "BYSCORE", "LIMIT", 0, n)
  for _, w in ipairs(wakers) do
    local wt = decodeTask(w)
    local u, k = wt.userId or "", wt.flowControlKey or ""
    if k ~= "$" then
      error("The tasks in global waker set only contains, $ as the flowControlKey : " .. k)
    end
    if userKnown(u) then
      local gcount = globalCount(u)
      local room = math.min(globalLimit(u) - gcount, n)
      local wl = unboundWaitList(u)
      local popped, stopped = wakerPopTasks(wl, room, u, "$", out)
      if popped > 0 then command("SET", parCountKey(u, "$"), istr(gcount + popped)) end
      taken = taken + popped
      local gw = globalWaitersKey(u)
      if command("EXISTS", wl) == 1 then
        addGlobalWaiter(gw, "$", popped > 0, nowMs)
      else
        removeGlobalWaiter(gw, "$")
      end
      -- Stopped short of the room: the waker stays due for the next claim.
      if not stopped then command("ZREM", GLOBAL_WAKER, w) end
      wakeNextGlobalWaiter(u, gw, c)
      if taken >= n then break end
    end
  end
  return taken
end

local function wakerCheckFlowControl(out)
  local taken = 0
  local wakers = command("ZRANGE", wakerSet, 0, istr(nowS), "BYSCORE", "LIMIT", 0, n)
  for _, w in ipairs(wakers) do
    local wt = decodeTask(w)
    local u, k = wt.userId or "", wt.flowControlKey or ""
    if userKnown(u) and flowKnown(u, k) then
      touchRegistry(u, k)
      local start = num(ratePeriodStartKey(u, k)) or 0
      local period = num(ratePeriodKey(u, k)) or 1
      local rateLimit, ratePinned = limitOf(num(rateMaxKey(u, k)))
      local nextStart
      if start + period <= nowS then
        if rateLimit ~= nil then
          local ex = istr(period + 86400)
          if not ratePinned then command("SET", rateMaxKey(u, k), istr(rateLimit), "EX", ex) end
          command("SET", ratePeriodKey(u, k), istr(period), "EX", ex)
          command("SET", ratePeriodStartKey(u, k), istr(nowS), "EX", ex)
        end
        command("DEL", rateCountKey(u, k))
        nextStart = nowS + period
      else
        nextStart = start + period
      end
      local gw = globalWaitersKey(u)
      if command("GET", pausedKey(u, k)) == "true" then
        removeGlobalWaiter(gw, k)
        wakeNextGlobalWaiter(u, gw, c)
        command("ZADD", wakerSet, istr(nextStart), w)
      else
        local rateCount = num(rateCountKey(u, k)) or 0
        local parLimit = limitOf(num(parMaxKey(u, k)))
        local parCount = num(parCountKey(u, k)) or 0
        local gLimit, gCount = globalLimit(u), globalCount(u)
        local room = math.min(n, gLimit - gCount)
        if rateLimit ~= nil then room = math.min(room, rateLimit - rateCount) end
        if parLimit ~= nil then room = math.min(room, parLimit - parCount) end
        local wl = waitListKey(p, u, k)
        local popped, stopped = wakerPopTasks(wl, room, u, k, out)
        if popped > 0 then
          if rateLimit ~= nil then
            command("SET", rateCountKey(u, k), istr(rateCount + popped), "EX", istr(period + 86400))
          end
          command("SET", parCountKey(u, k), istr(parCount + popped))
          command("SET", parCountKey(u, "$"), istr(gCount + popped))
        end
        taken = taken + popped
        if command("EXISTS", wl) == 0 then
          removeGlobalWaiter(gw, k)
          command("ZREM", wakerSet, w)
        elseif parLimit ~= nil and parLimit <= parCount + popped then
          removeGlobalWaiter(gw, k)
          command("ZREM", wakerSet, w)
        elseif rateLimit ~= nil and rateLimit <= rateCount + popped then
          removeGlobalWaiter(gw, k)
          command("ZADD", wakerSet, istr(nextStart), w)
        elseif gLimit <= gCount + popped then
          addGlobalWaiter(gw, k, popped > 0, nowMs)
          command("ZREM", wakerSet, w)
        elseif taken >= n or stopped then
          removeGlobalWaiter(gw, k)
          command("ZADD", wakerSet, istr(nowS), w)
        else
          removeGlobalWaiter(gw, k)
          command("ZREM", wakerSet, w)
          command("SADD", ASSERT_KEY, "all limits are allowed and there is wait list! " .. u .. k)
        end
      end
      wakeNextGlobalWaiter(u, gw, c)
      if taken >= n then break end
    end
  end
  return taken
end

local function wakerCheck(out)
  if wakerCheckGlobal(out) >= n then return end
  wakerCheckFlowControl(out)
end

-- Whether the keys that taking task t reaches were named.
local function claimable(t)
  if not isDelivery(t) then return true end
  local u, k = t.userId or "", t.flowControlKey or ""
  return userKnown(u) and (k == "" or flowKnown(u, k))
end

local function isAllowedToRun(b, score, from, t)
  if not isDelivery(t) then
    command("HSET", pel, b, score)
    command("ZREM", from, b)
    return true
  end
  local u, k = t.userId or "", t.flowControlKey or ""
  local gw = globalWaitersKey(u)
  local tgp = t.globalParallelism or 0
  if tgp > 0 then
    local stored = num(parMaxKey(u, "$"))
    if stored == nil or stored > 0 then
      command("SET", parMaxKey(u, "$"), istr(tgp))
      if (stored or 1000) < tgp then wakeNextGlobalWaiter(u, gw, c) end
    end
  end
  if k ~= "" then
    local trate, tpar = t.rate or 0, t.parallelism or 0
    local changed, wakerAdded = false, false
    if trate > 0 then
      local stored = num(rateMaxKey(u, k))
      if stored == nil or stored >= 0 then
        local tperiod = t.period or 0
        if tperiod == 0 then tperiod = 1 end
        local ex = istr(tperiod + 86400)
        local oldPeriod = command("SET", ratePeriodKey(u, k), istr(tperiod), "EX", ex, "GET")
        local oldRate = command("SET", rateMaxKey(u, k), istr(trate), "EX", ex, "GET")
        if oldPeriod and tonumber(oldPeriod) ~= tperiod then
          command("SET", ratePeriodStartKey(u, k), istr(nowS), "EX", ex)
          command("DEL", rateCountKey(u, k))
          changed = true
        end
        if oldRate and tonumber(oldRate) < trate then changed = true end
      end
    end
    if tpar > 0 then
      local stored = num(parMaxKey(u, k))
      if stored == nil or stored >= 0 then
        command("SET", parMaxKey(u, k), istr(tpar), "EX", 604800)
        if stored ~= nil and stored < tpar then changed = true end
      end
    end
    local wl = waitListKey(p, u, k)
    if changed and command("EXISTS", wl) == 1 then
      command("ZADD", wakerSet, istr(nowS), wakerBytes(u, k))
      wakerAdded = true
    end
    touchRegistry(u, k)
    local paused = command("GET", pausedKey(u, k)) == "true"
    local allowed = (not paused) and command("EXISTS", wl) == 0
    local rateApplies = false
    if allowed then
      local globalRoom = globalLimit(u) > globalCount(u)
      local storedPar = num(parMaxKey(u, k))
      local parLimit = nil
      if storedPar ~= nil and storedPar < 0 then
        parLimit = -storedPar
      elseif tpar > 0 then
        parLimit = tpar
      end
      local parRoom = parLimit == nil or parLimit > (num(parCountKey(u, k)) or 0)
      local storedRate = num(rateMaxKey(u, k))
      local rLimit = nil
      if storedRate ~= nil and storedRate < 0 then
        rLimit = -storedRate
      elseif trate > 0 then
        rLimit = trate
      end
      local rateRoom = true
      if rLimit ~= nil then
        rateApplies = true
        local period = num(ratePeriodKey(u, k)) or 1
        local start = num(ratePeriodStartKey(u, k)) or 0
        if start + period <= nowS then
          command("SET", ratePeriodStartKey(u, k), istr(nowS), "EX", istr(period + 86400))
          command("DEL", rateCountKey(u, k))
        else
          rateRoom = rLimit > (num(rateCountKey(u, k)) or 0)
          if not rateRoom and not wakerAdded then
            command("ZADD", wakerSet, istr(start + period), wakerBytes(u, k))
          end
        end
      end
      allowed = globalRoom and parRoom and rateRoom
      if not globalRoom and parRoom and rateRoom then addGlobalWaiter(gw, k, false, nowMs) end
    end
    if not allowed and paused then removeGlobalWaiter(gw, k) end
    if not allowed then
      -- No room to park it: it stays where it is, and so do the tasks behind it.
      if not reservePark(wl) then return nil end
      parkAll(wl, {b})
      command("SADD", waitListsKey(u), k)
      command("ZREM", from, b)
      return false
    end
    if rateApplies then command("INCR", rateCountKey(u, k)) end
    command("INCR", parCountKey(u, k))
  elseif globalLimit(u) <= globalCount(u) then
    if not reservePark(unboundWaitList(u)) then return nil end
    addGlobalWaiter(gw, "$", false, nowMs)
    parkAll(unboundWaitList(u), {b})
    command("SADD", waitListsKey(u), "$")
    command("ZREM", from, b)
    return false
  end
  command("INCR", parCountKey(u, "$"))
  command("HSET", pel, b, nowMsText)
  command("ZREM", from, b)
  return true
end

)lua";

// The due tasks of a partition; needs readySet, overflow, nowMs, command, istr and named (whether
// an overflow set was named in KEYS) before it.
constexpr std::string_view kDueTasks =
    R"lua(-- The due tasks, oldest score first, at most m: those of the ready set and of the overflow sets
-- whose earliest score (the overflow index) is due, merged. Equal scores keep the order of their
-- own set, the ready set's before the overflow sets' in index order. An overflow set is read only
-- while it can still give one of the m earliest, and only its tasks earlier than the m-th so far,
-- so a poll reads a few times m tasks however many sets there are. Answers one list of each
-- task's bytes followed by its score's text; the set each task is in (nil when all are in the
-- ready set, the common case, which then builds nothing per task); the overflow sets read; and
-- whether the index named a due set at all. A set that may give one of the m earliest but was
-- not named is not read: the tasks from its earliest score on are left out (the order holds) and
-- the last answer is "unnamed".
local function dueTasks(m)
  local due = command("ZRANGE", readySet, 0, istr(nowMs), "BYSCORE", "WITHSCORES", "LIMIT", 0, m)
  local from = nil
  local read = {}
  local heads = command("ZRANGE", overflow, 0, istr(nowMs), "BYSCORE", "WITHSCORES")
  for h = 1, #heads, 2 do
    local set, head = heads[h], tonumber(heads[h + 1])
    local upto = istr(nowMs)
    local count = #due / 2
    if count >= m then
      local last = tonumber(due[2 * m])
      if head >= last then break end
      upto = "(" .. istr(last)
    end
    if not named(set) then
      local keep = 0
      while keep < count and tonumber(due[2 * keep + 2]) < head do keep = keep + 1 end
      if keep < count then
        local kept, keptFrom = {}, from and {} or nil
        for i = 1, 2 * keep do kept[i] = due[i] end
        for i = 1, keptFrom and keep or 0 do keptFrom[i] = from[i] end
        due, from = kept, keptFrom
      end
      return due, from, read, "unnamed"
    end
    read[#read + 1] = set
    local got = command("ZRANGE", set, 0, upto, "BYSCORE", "WITHSCORES", "LIMIT", 0, m)
    -- Both lists are in order: merge them, the earlier lists first on equal scores, keeping m.
    if #got > 0 then
      if from == nil then
        from = {}
        for i = 1, count do from[i] = readySet end
      end
      local merged, mergedFrom, a, b = {}, {}, 1, 1
      while #mergedFrom < m and (a <= count or b < #got) do
        local s = b < #got and tonumber(got[b + 1]) or nil
        if a <= count and (s == nil or tonumber(due[2 * a]) <= s) then
          merged[#merged + 1] = due[2 * a - 1]
          merged[#merged + 1] = due[2 * a]
          mergedFrom[#mergedFrom + 1] = from[a]
          a = a + 1
        else
          merged[#merged + 1] = got[b]
          merged[#merged + 1] = got[b + 1]
          mergedFrom[#mergedFrom + 1] = set
          b = b + 2
        end
      end
      due, from = merged, mergedFrom
    end
  end
  return due, from, read, #heads > 0
end)lua";

// Waiting tasks go before newly due ones: wakerCheck runs first and the due tasks get the n -
// #result places left. It runs again at the end because the loop can itself set wakers, as when a
// task raises a limit. Example: a user has limit 1000, count 998 and three due tasks without a
// flow-control key. Two are taken and the third is parked, with one SET of 1000, one HSET of two
// entries and one ZREM of three members. A false result (parked) lets the loop go on; nil (no room
// named) ends it, which keeps the order of the tasks behind.
constexpr std::string_view kReadyRest =
    R"lua(-- Keeps each overflow set that was read indexed by its earliest score, or drops it when empty.
local function reindex(read)
  for _, set in ipairs(read) do
    local head = command("ZRANGE", set, 0, 0, "WITHSCORES")
    if #head == 0 then
      command("ZREM", overflow, set)
    else
      command("ZADD", overflow, head[2], set)
    end
  end
end

local result = {}
local function answer()
  readRecords()
  local out = {again and 1 or 0}
  for i, b in ipairs(result) do
    out[#out + 1] = b
    out[#out + 1] = records[i]
  end
  return out
end
wakerCheck(result)
if #result >= n then return answer() end
local due, dueFrom, read, spilled = dueTasks(n - #result)
if spilled == "unnamed" then again = true end
if #due == 0 then
  reindex(read)
  return answer()
end
-- Due delivery tasks without a flow-control key, the common kind, are claimed as
-- isAllowedToRun claims them, with their writes grouped: each user's global limit and counter
-- are read once and the counter written once, and the PEL entries, the wait-list entries and the
-- removals from the sets go in one command each. Everything is written out before any other
-- kind of task is looked at, so that the rules read what the tasks before it wrote.
local unbound, unboundUsers = {}, {}
local pelAdds, waitPush, waitUsers, drops, dropSets = {}, {}, {}, {}, {}
-- Appends v to lists[name], noting each name once in names, in the order first seen.
local function pushTo(lists, names, name, v)
  local l = lists[name]
  if l == nil then
    l = {}
    lists[name] = l
    names[#names + 1] = name
  end
  l[#l + 1] = v
end
local function dropLater(set, b) pushTo(drops, dropSets, set, b) end
local function flushUnbound()
  for _, u in ipairs(unboundUsers) do
    local st = unbound[u]
    if st.dirty then command("SET", parCountKey(u, "$"), istr(st.count)) end
  end
  unbound, unboundUsers = {}, {}
  if #pelAdds > 0 then command("HSET", pel, unpack(pelAdds)) end
  pelAdds = {}
  for _, u in ipairs(waitUsers) do parkAll(unboundWaitList(u), waitPush[u]) end
  waitPush, waitUsers = {}, {}
  for _, set in ipairs(dropSets) do command("ZREM", set, unpack(drops[set])) end
  drops, dropSets = {}, {}
end
local function claimUnbound(b, from, t)
  local u = t.userId or ""
  local st = unbound[u]
  if st == nil then
    -- The user's key names are made once per claim, not once per task.
    st = {max = num(parMaxKey(u, "$")), count = num(parCountKey(u, "$")) or 0,
      gw = globalWaitersKey(u), wl = unboundWaitList(u)}
    unbound[u] = st
    unboundUsers[#unboundUsers + 1] = u
  end
  local gw = st.gw
  local tgp = t.globalParallelism or 0
  if tgp > 0 and (st.max == nil or st.max > 0) and st.max ~= tgp then
    command("SET", parMaxKey(u, "$"), istr(tgp))
    local raised = (st.max or 1000) < tgp
    st.max = tgp
    if raised then
      -- The waiters read the counter: it is written first.
      if st.dirty then command("SET", parCountKey(u, "$"), istr(st.count)) end
      st.dirty = false
      wakeNextGlobalWaiter(u, gw, c)
    end
  end
  local limit = st.max
  if limit == nil then
    limit = 1000
  elseif limit < 0 then
    limit = -limit
  end
  if limit <= st.count then
    if not reservePark(st.wl) then return nil end
    if not st.waiting then
      addGlobalWaiter(gw, "$", false, nowMs)
      command("SADD", waitListsKey(u), "$")
      st.waiting = true
    end
    pushTo(waitPush, waitUsers, u, b)
    dropLater(from, b)
    return false
  end
  st.count = st.count + 1
  st.dirty = true
  pelAdds[#pelAdds + 1] = b
  pelAdds[#pelAdds + 1] = nowMsText
  dropLater(from, b)
  return true
end
for i = 1, #due, 2 do
  local b = due[i]
  local set = dueFrom and dueFrom[(i + 1) / 2] or readySet
  local t = taskOf(b)
  if not claimable(t) then break end
  local ok
  if isDelivery(t) and (t.flowControlKey or "") == "" then
    ok = claimUnbound(b, set, t)
  else
    flushUnbound()
    ok = isAllowedToRun(b, due[i + 1], set, t)
  end
  -- nil: its wait list has no room named for it; it and the tasks behind it stay.
  if ok == nil then break end
  if ok then take(result, b, t) end
end
flushUnbound()
reindex(read)
if #result >= n then return answer() end
wakerCheck(result)
return answer())lua";

// What a claim of at most n tasks may reach, read under the partition's own keys: KEYS ready set,
// waker set, overflow index, global waker set, the overflow sets named (every one, or none while
// nothing due has spilled), then wait lists to read the heads of, each followed by its spill's
// hash, then users' global limits, each followed by its counter; ARGV n, the number of overflow
// sets named, the number of wait lists (all keys after the overflow sets are wait lists when not
// given), and optionally a spare s followed by, per wait list, the place of its user among the
// users named (0: none): such a list's heads are read only as far as the user's global room
// (limit less counter, read as integers, else n) plus s, at most n. Answers the due global
// wakers, the due wakers of the partition, the due tasks (each one's bytes, then its score), the
// first tasks of each wait list named (as many as said) and the first and last numbers of each
// one's spill (nil when it has none), the limit and counter of each user named (nil when absent),
// and 1 when the overflow index names a due set, else 0. Without the overflow sets named, the due
// tasks stop short of the earliest due set's score.
constexpr std::string_view kSurveyHead =
    R"lua(#!lua flags=allow-key-locking,no-writes
local function command(name, ...) return redis.call(name, ...) end
local function istr(v) return string.format("%.0f", v) end
local readySet, wakerSet, overflow, globalWaker = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
local n = tonumber(ARGV[1])
local lists = 5 + tonumber(ARGV[2])
local namedSets = {}
for i = 5, lists - 1 do namedSets[KEYS[i]] = true end
local function named(set) return namedSets[set] end
local listsEnd = #KEYS
if ARGV[3] then listsEnd = lists + 2 * tonumber(ARGV[3]) - 1 end
local t = redis.call("TIME")
local nowS = tonumber(t[1])
local nowMs = nowS * 1000 + math.floor(tonumber(t[2]) / 1000))lua";

// The users' figures are read before the wait lists because headsFor needs them to bound each
// LRANGE. Example with n = 100 and a spare of 10: limit 50 and count 48 leave room 2, so 12 heads
// are read; a pinned limit of -50 gives the same through math.abs; count 60 leaves no room and
// still reads the 10 spare. A place of 0, or a figure that is no plain integer, falls back to n.
// The answer's last element is 1 for a due overflow set even when it was not named, since
// "unnamed" counts as true in Lua.
constexpr std::string_view kSurveyTail =
    R"lua(local due, _, _, spilled = dueTasks(n)
local heads, spills, rooms = {}, {}, {}
for i = listsEnd + 1, #KEYS, 2 do
  rooms[#rooms + 1] = redis.call("MGET", KEYS[i], KEYS[i + 1])
end
-- A figure as the caller reads it: the default when absent, none when not an integer.
local function figure(v, absent)
  if not v then return absent end
  if #v > 18 or not string.find(v, "^%-?%d+$") then return nil end
  return tonumber(v)
end
-- How many heads of the j-th wait list to read: all n, unless the caller gave the list's user
-- (ARGV[4 + j], its place among the users' figures) and the most heads a claim names beyond
-- the user's global room (ARGV[4]); then no more than the claim can name.
local spare = tonumber(ARGV[4] or "")
local function headsFor(j)
  if spare == nil then return n end
  local r = rooms[tonumber(ARGV[4 + j] or "") or 0]
  if r == nil then return n end
  local limit, count = figure(r[1], 1000), figure(r[2], 0)
  if limit == nil or count == nil then return n end
  return math.min(n, math.min(math.max(0, math.abs(limit) - count), n) + spare)
end
local j = 0
for i = lists, listsEnd, 2 do
  j = j + 1
  local want = headsFor(j)
  -- (LRANGE to -1 would read the whole list)
  if want > 0 then heads[j] = redis.call("LRANGE", KEYS[i], 0, want - 1) else heads[j] = {} end
  spills[j] = redis.call("HMGET", KEYS[i + 1], "head", "tail")
end
return {
  redis.call("ZRANGE", globalWaker, 0, istr(nowS), "BYSCORE", "LIMIT", 0, n),
  redis.call("ZRANGE", wakerSet, 0, istr(nowS), "BYSCORE", "LIMIT", 0, n),
  due, heads, spills, rooms, spilled and 1 or 0})lua";

// Inserts a task, with its message record first when a message key is given. The task goes to
// the ready set while that holds fewer than the capacity, else to its overflow set, which the
// overflow index then names with its earliest score. A task already held by either set stays
// there (its score updated), so a repeated insert never leaves two copies. Answers two texts,
// the message's and the task's error, empty when each was stored (a refused message leaves the
// task out), then the sizes of the ready set and of the overflow index when it could read them.
constexpr std::string_view kInsertText = R"lua(#!lua flags=allow-key-locking
local ready, spill, index = KEYS[1], KEYS[2], KEYS[3]
local score, b, capacity = ARGV[1], ARGV[2], tonumber(ARGV[3])
local function call(...)
  local r = redis.pcall(...)
  if type(r) == "table" and r.err ~= nil then return nil, r.err end
  return r
end
local _, err
if KEYS[4] ~= nil then
  _, err = call("SET", KEYS[4], ARGV[4])
  if err then return {err, "the message was not stored"} end
end
local set = ready
local held, size
held, err = call("ZSCORE", ready, b)
if err then return {"", err} end
if not held then
  held, err = call("ZSCORE", spill, b)
  if err then return {"", err} end
  if held then
    set = spill
  else
    size, err = call("ZCARD", ready)
    if err then return {"", err} end
    if size >= capacity then set = spill end
  end
end
local added
added, err = call("ZADD", set, score, b)
if err then return {"", err} end
if set == spill then
  _, err = call("ZADD", index, "LT", score, spill)
  if err then return {"", err} end
end
-- The sizes are a hint for the caller: one it cannot read leaves them out, not the stored task.
-- A new task's ready size is known from the count read before it and what its ZADD added.
local readySize
if size ~= nil then
  readySize = size
  if set == ready then readySize = size + added end
else
  readySize = call("ZCARD", ready)
end
local indexSize = call("ZCARD", index)
if readySize == nil or indexSize == nil then return {"", ""} end
return {"", "", readySize, indexSize})lua";

// KEYS the overflow index, then every overflow set of the partition: indexes each non-empty set
// by its earliest score and drops the empty ones. Answers the number of sets indexed.
constexpr std::string_view kReindexOverflowText = R"lua(#!lua flags=allow-key-locking
local indexed = 0
for i = 2, #KEYS do
  local head = redis.call("ZRANGE", KEYS[i], 0, 0, "WITHSCORES")
  if #head == 0 then
    redis.call("ZREM", KEYS[1], KEYS[i])
  else
    redis.call("ZADD", KEYS[1], head[2], KEYS[i])
    indexed = indexed + 1
  end
end
return indexed)lua";

// Claims up to ARGV[1] due schedule tasks, moving them from the sorted set KEYS[1] to the pending
// hash KEYS[2]. TIME gives seconds and microseconds, so 1700000000 and 250999 become 1700000000250
// ms; a task scored exactly that is due, one scored a millisecond later is not. WITHSCORES makes
// the list alternate task and score, hence the step of 2. The score is kept as the hash value
// because kMovePendingScheduleText needs it to put the task back at its old place. The answer
// holds the tasks' bytes without their scores, earliest first.
constexpr std::string_view kReadyScheduleText = R"lua(#!lua flags=allow-key-locking
local t = redis.call("TIME")
local nowMs = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local due = redis.call("ZRANGE", KEYS[1], 0, string.format("%.0f", nowMs), "BYSCORE", "WITHSCORES",
  "LIMIT", 0, ARGV[1])
local out = {}
for i = 1, #due, 2 do
  redis.call("HSET", KEYS[2], due[i], due[i + 1])
  redis.call("ZREM", KEYS[1], due[i])
  table.insert(out, due[i])
end
return out)lua";

// One task's acknowledgement: drops its PEL entry, gives back its parallelism (global and by
// flow-control key), wakes the next waiters, and with a message key deletes the message and its
// cancel marker. Answers PEL entries removed, message keys deleted, cancel markers deleted.
constexpr std::string_view kAckOne =
    R"lua(-- Gives back n of user u's global parallelism and wakes its next global waiter. The user's
-- limit is read only when somebody waits.
local function giveBackGlobal(u, n, gw, c)
  local g = command("DECRBY", parCountKey(u, "$"), n)
  if g < 0 then
    command("SET", parCountKey(u, "$"), 0)
    command("SADD", ASSERT_KEY,
      "global parallelism counter for unbound key is negative on ack_task.lua! " .. u .. " " .. istr(g))
    g = 0
  end
  local head = redis.call("ZRANGE", gw, 0, 0)
  if #head == 0 then return end
  if globalLimit(u) <= g then return end
  addWakerToBeginning(gw_waker_set(head[1], c), u, head[1])
end
-- Gives back n of flow-control key k's parallelism and, when its wait list holds tasks, sets
-- its waker. Answers the time the waker got (nowS, when given, else read here).
local function giveBackFlow(p, wakerSet, u, k, n, nowS)
  local cnt = command("DECRBY", parCountKey(u, k), n)
  if cnt <= 0 then command("DEL", parCountKey(u, k)) end
  if cnt < 0 then
    command("SADD", ASSERT_KEY,
      "parallelism counter is negative on ack_task.lua! " .. u .. " " .. k .. " " .. istr(cnt))
  end
  if command("EXISTS", waitListKey(p, u, k)) == 1 then
    if nowS == nil then nowS = nowTime() end
    command("ZADD", wakerSet, "NX", istr(nowS), wakerBytes(u, k))
  end
  return nowS
end
local function ackTask(pel, wakerSet, p, c, b, u, k, msgKey, cancelKey, gw)
  local removed = command("HDEL", pel, b)
  if removed == 1 then
    giveBackGlobal(u, 1, gw, c)
    if k ~= "" then giveBackFlow(p, wakerSet, u, k, 1, nil) end
  end
  if msgKey == "" then return removed, 0, 0 end
  return removed, command("DEL", msgKey), command("DEL", cancelKey)
end
)lua";

// KEYS pel, waker set, message key, cancel key, global waiters key (an empty message key keeps
// the message); ARGV bytes, user, flow-control key, p, c. Answers the PEL entries removed for a
// kept message, else the three figures of ackTask.
constexpr std::string_view kAckBody =
    R"lua(local msgKey = KEYS[3]
local removed, md, cd = ackTask(KEYS[1], KEYS[2], tonumber(ARGV[4]), tonumber(ARGV[5]),
  ARGV[1], ARGV[2], ARGV[3], msgKey, KEYS[4], KEYS[5])
if msgKey == "" then return removed end
return {removed, md, cd})lua";

// The acknowledgement of several tasks of one partition in one run. ARGV p, c, then six values
// per task: bytes, user, flow-control key, message key, cancel key, global waiters key, and
// optionally a last value h. Answers the three figures of ackTask per task, as if each had been
// acknowledged on its own in order: a task named twice is removed by its first entry only. The
// run does the same writes as one ackTask per task, grouped: one HMGET and one HDEL for the PEL
// entries, one decrement per counter, one wake-up per user and per wait list, and the message
// keys and markers deleted together when they all exist (or none does).
//
// With h > 0 the global room given back goes straight on to the user's waiting tasks, up to h
// tasks in all: where the user's first global waiter is its unbound wait list and that list has
// nothing spilled, the tasks at its head are taken as a claim takes them (into the PEL, counted
// against the user's global limit, the waiter moved to the back or dropped with the emptied
// list) and answered after the figures, in order, without their records. The caller then names,
// per user, the unbound wait list, its spill's hash and the user's set of wait lists.
constexpr std::string_view kAckManyBody =
    R"lua(local p, c = tonumber(ARGV[1]), tonumber(ARGV[2])
local pel, wakerSet = KEYS[1], KEYS[2]
local A = ARGV
local h = 0
if (#A - 2) % 6 == 1 then h = tonumber(A[#A]) end
local n = (#A - 2 - (#A - 2) % 6) / 6
local handed, handedAt, handedAtText = {}, nil, nil
-- Gives back n of user u's global parallelism as a single acknowledgement does, the room going
-- first to the tasks at the head of the user's unbound wait list while the run may hand on more
-- (h > #handed), that list is the user's first global waiter and it has nothing spilled. The
-- counter is then read and written once, and the global waiters are looked at again only when
-- room is left after the taking.
local function giveBack(u, n, gw)
  local countKey = parCountKey(u, "$")
  local head = redis.call("ZRANGE", gw, 0, 0)
  local wl = nil
  if #handed < h and head[1] == "$" then
    wl = unboundWaitList(u)
    if command("EXISTS", spillKey(wl)) == 1 then wl = nil end
  end
  local g, before
  if wl == nil then
    g = command("DECRBY", countKey, n)
    if g < 0 then command("SET", countKey, 0) end
  else
    local v = command("GET", countKey)
    g = 0
    if v then
      g = tonumber(v)
      if g == nil then error("ERR value is not an integer or out of range") end
      before = g
    end
    g = g - n
  end
  if g < 0 then
    command("SADD", ASSERT_KEY,
      "global parallelism counter for unbound key is negative on ack_task.lua! " .. u .. " " .. istr(g))
    g = 0
  end
  local lim = nil
  if wl ~= nil then
    lim = globalLimit(u)
    local want = math.min(lim - g, h - #handed)
    local got = {}
    -- One more than wanted tells whether the list still holds tasks after the taking.
    if want > 0 then got = command("LRANGE", wl, 0, want) end
    local take = math.min(#got, want)
    if take > 0 then
      command("LTRIM", wl, take, -1)
      if handedAt == nil then
        local _, ms = nowTime()
        handedAt, handedAtText = ms, istr(ms)
      end
      local fields = {}
      for i = 1, take do
        fields[#fields + 1] = got[i]
        fields[#fields + 1] = handedAtText
        handed[#handed + 1] = got[i]
      end
      command("HSET", pel, unpack(fields))
    end
    g = g + take
    -- Room handed straight on leaves the counter as it was: it is written only when it changes.
    if before ~= g then command("SET", countKey, istr(g)) end
    if take > 0 then
      if #got > take then
        addGlobalWaiter(gw, "$", true, handedAt)
        -- Nothing is left to give: "$" heads the waiters again only when it waits alone.
        if lim <= g then return end
      else
        removeGlobalWaiter(gw, "$")
        command("SREM", waitListsKey(u), "$")
      end
      head = redis.call("ZRANGE", gw, 0, 0)
    end
  end
  if #head == 0 then return end
  if lim == nil then lim = globalLimit(u) end
  if lim <= g then return end
  addWakerToBeginning(gw_waker_set(head[1], c), u, head[1])
end
-- A single task, the common run, makes the writes the general form below makes for it, with
-- none of its bookkeeping tables: its entry deleted at once (the HDEL's count tells whether it
-- was there), its message deleted, and its cancel marker looked for first.
if n == 1 then
  local u, k, msgKey = A[4], A[5], A[6]
  local removed = command("HDEL", pel, A[3])
  if removed == 1 then
    giveBack(u, 1, A[8])
    if k ~= "" then giveBackFlow(p, wakerSet, u, k, 1, nil) end
  end
  local md, cd = 0, 0
  if msgKey ~= "" then
    md = command("DEL", msgKey)
    if command("EXISTS", A[7]) == 1 then
      command("DEL", A[7])
      cd = 1
    end
  end
  local out = {removed, md, cd}
  for _, b in ipairs(handed) do out[#out + 1] = b end
  return out
end
-- The PEL entries: a task named twice is removed by its first entry only; they are looked up
-- first.
local removed, seen, gone = {}, {}, {}
local present
do
  local fields = {}
  for j = 1, n do fields[j] = A[j * 6 - 3] end
  present = command("HMGET", pel, unpack(fields))
end
local users, perUser, gwOf = {}, {}, {}
local flows, perFlow = {}, {}
for j = 1, n do
  local at = j * 6 - 3
  local b = A[at]
  if present[j] and not seen[b] then
    seen[b] = true
    removed[j] = 1
    gone[#gone + 1] = b
    local u, k = A[at + 1], A[at + 2]
    local had = perUser[u]
    if had == nil then
      had = 0
      users[#users + 1] = u
      gwOf[u] = A[at + 5]
    end
    perUser[u] = had + 1
    if k ~= "" then
      local f = u .. "\n" .. k
      if perFlow[f] == nil then
        perFlow[f] = 0
        flows[#flows + 1] = {u, k, f}
      end
      perFlow[f] = perFlow[f] + 1
    end
  else
    removed[j] = 0
  end
end
if #gone > 0 then command("HDEL", pel, unpack(gone)) end
for _, u in ipairs(users) do giveBack(u, perUser[u], gwOf[u]) end
local nowS = nil
for _, e in ipairs(flows) do
  nowS = giveBackFlow(p, wakerSet, e[1], e[2], perFlow[e[3]], nowS)
end
-- Deletes the keys of the tasks' field f (4: message, 5: cancel marker) once each and tells,
-- per task, whether its key was deleted by it. A single key is deleted at once when it is
-- likely to exist (the DEL's count tells); else the keys are looked for first.
local function deleteAll(f, likely)
  local keys, first, got = {}, {}, {}
  for j = 1, n do
    local at = j * 6 - 3
    local key = A[at + f - 1]
    if A[at + 3] ~= "" and first[key] == nil then
      first[key] = j
      keys[#keys + 1] = key
    end
  end
  if #keys == 0 then return got end
  if likely and #keys == 1 then
    got[first[keys[1]]] = command("DEL", keys[1])
    return got
  end
  local existing = command("EXISTS", unpack(keys))
  if existing == 0 then return got end
  if existing == #keys then
    command("DEL", unpack(keys))
    for _, key in ipairs(keys) do got[first[key]] = 1 end
    return got
  end
  for _, key in ipairs(keys) do got[first[key]] = command("DEL", key) end
  return got
end
local md, cd = deleteAll(4, true), deleteAll(5, false)
local out = {}
for j = 1, n do
  out[j * 3 - 2] = removed[j]
  out[j * 3 - 1] = md[j] or 0
  out[j * 3] = cd[j] or 0
end
for _, b in ipairs(handed) do out[#out + 1] = b end
return out)lua";

// Puts a partition's pending tasks back in line. Delivery tasks were counted when taken, so each
// one gives back one from the user's counter and, with a flow-control key, from that key's; a
// negative result is noted under ASSERT_KEY. They go to the front of their wait lists, ahead of
// tasks that never ran: values 10, 20 and 30 are pushed as 30, 20, 10, leaving 10 at the head.
// Their wakers are scored with the present second, so the next claim finds them due. Other tasks
// return to the ready set under their stored value, which is their original score.
constexpr std::string_view kMovePendingBody =
    R"lua(local pel, wakerSet, readySet = KEYS[1], KEYS[2], KEYS[3]
local p = tonumber(ARGV[1])
local nowS = nowTime()
local entries = command("HGETALL", pel)
local delivery = {}
for i = 1, #entries, 2 do
  local b, v = entries[i], entries[i + 1]
  local t = decodeTask(b)
  if isDelivery(t) then
    table.insert(delivery, {b = b, v = tonumber(v) or 0, t = t})
  else
    command("ZADD", readySet, v, b)
  end
end
-- Pushed newest first, so that the oldest entry ends at the head of its list.
table.sort(delivery, function(x, y) return x.v > y.v end)
for _, e in ipairs(delivery) do
  local u, k = e.t.userId or "", e.t.flowControlKey or ""
  local g = command("DECRBY", parCountKey(u, "$"), 1)
  if g < 0 then
    command("SET", parCountKey(u, "$"), 0)
    command("SADD", ASSERT_KEY,
      "global parallelism counter is negative at move_pending_entries.lua! " .. u .. " " .. istr(g))
  end
  if k ~= "" then
    command("LPUSH", waitListKey(p, u, k), e.b)
    command("SADD", waitListsKey(u), k)
    command("ZADD", wakerSet, istr(nowS), wakerBytes(u, k))
    local cnt = command("DECRBY", parCountKey(u, k), 1)
    if cnt <= 0 then command("DEL", parCountKey(u, k)) end
    if cnt < 0 then
      command("SADD", ASSERT_KEY, "parallelism counter is negative at move_pending_entries.lua! "
        .. u .. " " .. k .. " " .. istr(cnt))
    end
  else
    command("LPUSH", unboundWaitList(u), e.b)
    command("SADD", waitListsKey(u), "$")
    command("ZADD", GLOBAL_WAKER, istr(nowS), wakerBytes(u, "$"))
  end
end
command("DEL", pel)
return #entries / 2)lua";

// Reverses kReadyScheduleText: each task in the pending hash KEYS[2] returns to the sorted set
// KEYS[1] under the score it was claimed with. HGETALL alternates task and score, while ZADD wants
// the score first, hence entries[i + 1] before entries[i]. A task stored with 500 is therefore
// added with score 500 and is due again at once, as that time has passed. The hash is deleted
// after the loop, when its entries are all back in the set. An empty or absent hash gives 0;
// otherwise the answer is the number of entries, half the length of the list.
constexpr std::string_view kMovePendingScheduleText = R"lua(#!lua flags=allow-key-locking
local entries = redis.call("HGETALL", KEYS[2])
for i = 1, #entries, 2 do
  redis.call("ZADD", KEYS[1], entries[i + 1], entries[i])
end
redis.call("DEL", KEYS[2])
return #entries / 2)lua";

// Counts the parallelism counters anew from what is really pending in partitions 0 to c - 1. A
// delivery task counts once under "$" and, when it has a flow-control key, once more under that
// key: three pending tasks of one user, two of them with key a, give "$" = 3 and a = 2. Counters
// are written for the users and keys found in the PELs. A user's counters are set before
// wakeNextGlobalWaiter is called, because that reads the global counter to decide whether there is
// room. The answer is the number of entries read, those that are not delivery tasks included.
constexpr std::string_view kResetCountersBody = R"lua(local c = tonumber(ARGV[1])
local counts, users, read = {}, {}, 0
for p = 0, c - 1 do
  local entries = command("HGETALL", "zolvex:pel:" .. string.format("%04d", p))
  for i = 1, #entries, 2 do
    read = read + 1
    local t = decodeTask(entries[i])
    if isDelivery(t) then
      local u, k = t.userId or "", t.flowControlKey or ""
      if counts[u] == nil then
        counts[u] = {}
        table.insert(users, u)
      end
      counts[u]["$"] = (counts[u]["$"] or 0) + 1
      if k ~= "" then counts[u][k] = (counts[u][k] or 0) + 1 end
    end
  end
end
for _, u in ipairs(users) do
  for k, v in pairs(counts[u]) do command("SET", parCountKey(u, k), istr(v)) end
  wakeNextGlobalWaiter(u, globalWaitersKey(u), c)
end
return read)lua";

// Pins limits of one flow-control key; ARGV gives user, key, parallelism, rate and period, where
// -1 leaves a limit as it is, and rate and period take effect only together. A limit is stored
// negated: parallelism 5 becomes -5, and a task that asks for 8 no longer changes it, because
// isAllowedToRun replaces only stored values that are not negative. The pinned values are set
// without an expiry, which also clears one left by an earlier SET. A new rate starts a fresh
// window with no count. The waker is scored with the present second, so waiting tasks meet the new
// limits at the next claim.
constexpr std::string_view kPinBody = R"lua(local u, k = ARGV[1], ARGV[2]
local par, rate, period = tonumber(ARGV[3]), tonumber(ARGV[4]), tonumber(ARGV[5])
local nowS = nowTime()
if par ~= -1 then command("SET", parMaxKey(u, k), istr(-par)) end
if rate ~= -1 and period ~= -1 then
  command("SET", ratePeriodKey(u, k), istr(period))
  command("SET", rateMaxKey(u, k), istr(-rate))
  command("SET", ratePeriodStartKey(u, k), istr(nowS), "EX", istr(period + 86400))
  command("DEL", rateCountKey(u, k))
end
command("ZADD", KEYS[1], istr(nowS), wakerBytes(u, k))
return 0)lua";

// Undoes a pin by turning the sign back, for parallelism when ARGV[3] is "1" and for the rate when
// ARGV[4] is. The number itself stays in force, so -5 becomes 5, until a task brings its own limit
// and replaces it. A value that is absent or not negative is left alone, so a repeated call does
// not flip it again. The parallelism limit gets the same 604800 second expiry that a claim gives
// it. The rate branch starts a new window whether or not a pin was found, and the waker makes a
// waiting list due for the next claim.
constexpr std::string_view kUnpinBody = R"lua(local u, k = ARGV[1], ARGV[2]
local nowS = nowTime()
if ARGV[3] == "1" then
  local v = num(parMaxKey(u, k))
  if v ~= nil and v < 0 then command("SET", parMaxKey(u, k), istr(-v), "EX", 604800) end
end
if ARGV[4] == "1" then
  local v = num(rateMaxKey(u, k))
  if v ~= nil and v < 0 then command("SET", rateMaxKey(u, k), istr(-v)) end
  local period = num(ratePeriodKey(u, k)) or 1
  command("SET", ratePeriodStartKey(u, k), istr(nowS), "EX", istr(period + 86400))
  command("DEL", rateCountKey(u, k))
end
command("ZADD", KEYS[1], istr(nowS), wakerBytes(u, k))
return 0)lua";

// Opens a fresh rate window for one flow-control key, leaving its limit and period as they are.
// Example: with 10 of 10 used, a period of 60 and a window begun 20 seconds ago, waiting tasks
// would stay for 40 seconds more; now the count is 0 and the window starts at the present second.
// The waker matters as much as the count: a key with its rate used up has a waker scored at the
// window's end, and this ZADD moves it forward to now. The waker set is KEYS[2] here, where the
// pin and unpin bodies take it as KEYS[1].
constexpr std::string_view kResetRateBody = R"lua(local u, k = ARGV[1], ARGV[2]
local nowS = nowTime()
command("SET", ratePeriodStartKey(u, k), istr(nowS), "EX", 86400)
command("SET", rateCountKey(u, k), 0, "EX", 86400)
command("ZADD", KEYS[2], istr(nowS), wakerBytes(u, k))
return 0)lua";

// The value must be exactly the text "true", because the claim compares the flag with that and
// treats any other value as not paused. The flag has no expiry and lasts until it is deleted.
// While it is set, isAllowedToRun parks new tasks of the key in its wait list, and
// wakerCheckFlowControl takes nothing from that list; tasks already pending are not touched.
// ARGV[1] names the member to drop from the sorted set KEYS[2]. Both commands can be repeated
// without further effect, as ZREM ignores a member that is gone.
constexpr std::string_view kPauseText = R"lua(#!lua flags=allow-key-locking
redis.call("SET", KEYS[1], "true")
redis.call("ZREM", KEYS[2], ARGV[1])
return 0)lua";

// Deleting the flag is enough to resume, since the claim reads an absent one as not paused.
// ARGV[1] then joins the sorted set KEYS[2] with score 0, which lies below any present time: such
// an entry is due at once and sorts ahead of those scored by the clock. ZADD without NX also
// lowers the score of a member already there, so one set for a later time is brought forward.
// Resuming a key without waiting tasks needs no check here, because the claim drops a waker when
// it finds no wait list behind it.
constexpr std::string_view kResumeText = R"lua(#!lua flags=allow-key-locking
redis.call("DEL", KEYS[1])
redis.call("ZADD", KEYS[2], 0, ARGV[1])
return 0)lua";

// Each early "" stands for a good reason to do nothing: the list is empty, the key is paused, a
// waker or a global-waiter entry exists, or its parallelism is used up, in which case an
// acknowledgement will wake it. Limits go through math.abs, so a pinned -5 with 5 running also
// stops here, and 0 means no limit. What remains is a list nobody would look at again. With the
// global limit reached (1000 when absent) it joins the global waiters; otherwise it gets a waker
// scored 0, due at once. The rate figures are merely reported. A text other than "" tells what was
// repaired.
constexpr std::string_view kRepairWakerBody = R"lua(local u, k = ARGV[1], ARGV[2]
local len = command("LLEN", KEYS[1])
if len == 0 then return "" end
if command("GET", KEYS[4]) == "true" then return "" end
local w = wakerBytes(u, k)
if command("ZSCORE", KEYS[2], w) then return "" end
if command("ZSCORE", KEYS[5], k) then return "" end
local function raw(i) return num(KEYS[i]) or 0 end
if k ~= "$" then
  local lim = math.abs(raw(6))
  if lim ~= 0 and lim <= raw(3) then return "" end
end
local gmax = num(KEYS[8])
local glim = 1000
if gmax ~= nil then glim = math.abs(gmax) end
local state = "waitListLength:" .. istr(len) .. " parallelism:" .. istr(raw(3)) .. "/" ..
  istr(raw(6)) .. " globalParallelism:" .. istr(raw(7)) .. "/" .. istr(raw(8)) .. " rate:" ..
  istr(raw(9)) .. "/" .. istr(raw(10)) .. " ratePeriod:" .. istr(raw(11)) ..
  " ratePeriodStart:" .. istr(raw(12))
if glim <= raw(7) then
  local _, nowMs = nowTime()
  command("ZADD", KEYS[5], "NX", istr(nowMs), k)
  return "wait list was not announced as a global waiter, added it. " .. state
end
command("ZADD", KEYS[2], 0, w)
return "wait list had no waker, added one. " .. state)lua";

// Makes sure that a user with global room and waiting keys has a waker that is due. It looks up
// the waker of each of the first 2000 global waiters and stops with 0 at one whose score has
// passed, because the claim that takes it wakes the next waiter in turn. A waker scored in the
// future does not count, as it would leave the room idle until then. If none is due, the first
// waiter is woken. The answer is then 1 when the whole set was looked at, as with 2000 waiters,
// and -1 with 2001, when some were not.
constexpr std::string_view kRepairGlobalBody = R"lua(local u, c = ARGV[1], tonumber(ARGV[2])
if not hasGlobalRoom(u) then return 0 end
local count = command("ZCARD", KEYS[1])
if count == 0 then return 0 end
local nowS = nowTime()
for _, m in ipairs(command("ZRANGE", KEYS[1], 0, 1999)) do
  local s = command("ZSCORE", gw_waker_set(m, c), wakerBytes(u, m))
  if s and tonumber(s) <= nowS then return 0 end
end
wakeNextGlobalWaiter(u, KEYS[1], c)
if count <= 2000 then return 1 end
return -1)lua";

// Pins the user's global limit by storing it negated; claims replace a stored limit only when it
// is absent or positive, so a task's globalParallelism no longer changes it. SET with GET writes
// the new limit and returns the old one in a single command. An absent old value counts as 1000,
// the default globalLimit uses: pinning 500 then returns without waking, while 300 over an old
// -200 goes on to wake. The limit has to be written before wakeNextGlobalWaiter, which reads it to
// see whether there is room. One waiter is woken, and the claim serving it wakes the next.
constexpr std::string_view kPinGlobalBody =
    R"lua(local u, c, value = ARGV[1], tonumber(ARGV[2]), tonumber(ARGV[3])
local old = command("SET", KEYS[2], istr(-value), "GET")
local oldv = 1000
if old then oldv = math.abs(tonumber(old)) end
if value < oldv then return 0 end
wakeNextGlobalWaiter(u, KEYS[1], c)
return 0)lua";

// Replaces the stored limit with the caller's quota as a positive number, so a pinned value is
// dropped, not turned back as kUnpinBody does. A positive limit may again be changed by tasks:
// after a quota of 100, a task asking for 250 sets 250. Old and new limits are not compared here,
// because wakeNextGlobalWaiter tests for room itself: with 100 running under a quota of 100 nobody
// is woken, with 99 the first waiter is. As in kPinGlobalBody, the SET comes first so that this
// test sees the new limit. KEYS[1] holds the global waiters, KEYS[2] the limit.
constexpr std::string_view kUnpinGlobalBody =
    R"lua(local u, quota, c = ARGV[1], tonumber(ARGV[2]), tonumber(ARGV[3])
command("SET", KEYS[2], istr(quota))
wakeNextGlobalWaiter(u, KEYS[1], c)
return 0)lua";

// Reports pending entries whose stored time is more than 86400000 ms, one day, in the past; one
// exactly a day old is not counted. The total covers every such entry in partitions 0 to c - 1,
// while the list stops at 300 so that the answer stays small. The list is flat, three texts per
// entry: partition number, stored value, task bytes. Entries from partition 7 are thus read from
// zolvex:pel:0007 and listed under "7". A value that is not a number is skipped. Nothing is
// written, but each hash is read whole, so the run grows with the number of pending entries.
constexpr std::string_view kOldEntriesText = R"lua(local c = tonumber(ARGV[1])
local t = redis.call("TIME")
local oldest = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) - 86400000
local total, list = 0, {}
for p = 0, c - 1 do
  local entries = redis.call("HGETALL", "zolvex:pel:" .. string.format("%04d", p))
  for i = 1, #entries, 2 do
    local v = tonumber(entries[i + 1])
    if v ~= nil and v < oldest then
      total = total + 1
      if #list < 300 then
        table.insert(list, tostring(p))
        table.insert(list, entries[i + 1])
        table.insert(list, entries[i])
      end
    end
  end
end
return {total, list})lua";

}  // namespace

namespace {
// The waker piece has to come first: kHelpers runs "local wakerBytes = taskWaker" as it loads, and
// a taskWaker defined after that line would leave wakerBytes nil for good. The newline keeps the
// last line of one piece apart from the first line of the next. The joined text is owned by this
// static string, which lives until the program ends, because kFlowHelpers is a mere view and needs
// storage behind it. The text also calls command, so a script that uses these helpers must define
// that name before them.
const std::string kFlowHelpersText = std::string(kTaskWaker) + "\n" + std::string(kHelpers);
}  // namespace
// Has to stay below kFlowHelpersText: globals of one source file are initialised in the order of
// their definitions, and a view taken earlier would look at a string not yet built. The language
// fixes no such order between source files, so the initialiser of a global elsewhere must not read
// this view; code that runs after start-up can. It refers to the string's own characters, so that
// string must stay const.
const std::string_view kFlowHelpers = kFlowHelpersText;

// Each use defines one function that returns a script held in a function-local static: the text is
// put together on the first call, concurrent first calls wait for the one building it, and later
// calls return the same object. The variable arguments become the braced list of pieces, in the
// order written, which is also the order the server reads them in. ZV_LINKED(AckScript,
// kKeyLocking, kAckBody) thus defines AckScript() with that header line, what it needs of the
// library and the one body. A new script also needs its declaration, and its pieces must stay
// valid as long as the static does.
#define ZV_SCRIPT(fn, ...)                               \
  const Script& fn() {                                   \
    static const Script s = Script::Join({__VA_ARGS__}); \
    return s;                                            \
  }
// A script of the library's definitions its body reaches (Script::Link) and its body.
#define ZV_LINKED(fn, header, ...)                                          \
  const Script& fn() {                                                      \
    static const Script s = Script::Link(header, Library(), {__VA_ARGS__}); \
    return s;                                                               \
  }

namespace {
// Everything the flow scripts' bodies may call, in the order each needs the ones before it.
const std::vector<std::string_view>& Library() {
  // A Lua local is visible only below its definition, and a name used above it is looked up as a
  // global and found nil. So kHelpers, whose num() calls command, follows kCommandWrapper, and
  // kAckOne, which uses parCountKey, globalLimit and gw_waker_set, comes after both kHelpers and
  // kGlobalWaiters. kTaskWaker precedes the two pieces that copy taskWaker into a local of their
  // own. A new piece belongs after everything it calls; a wrong place does not show in C++ but
  // when the script runs.
  static const std::vector<std::string_view> pieces = {
      kKeyHash,   kProtobufReader, kProtobufWriter, kTaskSchema, kTaskReader,
      kTaskWaker, kGlobalWaiters,  kCommandWrapper, kHelpers,    kAckOne};
  // One vector serves all linked scripts, built when the first of them is asked for. It holds
  // views, so the pieces themselves are not copied here.
  return pieces;
}
}  // namespace

// kDueTasks goes into both the survey and the claim, so the two choose due tasks by the same
// rules. It relies on readySet, overflow, nowMs, command, istr and named being defined above it:
// kSurveyHead defines its own, while the claim takes command and istr from the library and the
// rest from kReadyHead. The survey's named knows the overflow sets it was given, the claim's knows
// every key in KEYS. A caller surveys, passes the keys that the found tasks and wakers reach to
// ForEachReadyTaskScript, and surveys again when the first element of its answer is 1.
ZV_SCRIPT(ReadyTaskSurveyScript, kSurveyHead, kDueTasks, kSurveyTail)
ZV_LINKED(ForEachReadyTaskScript, kKeyLocking, kReadyHead, kDueTasks, kReadyRest)
ZV_SCRIPT(ForEachReadyScheduleTaskScript, kReadyScheduleText)
ZV_SCRIPT(InsertTaskScript, kInsertText)
ZV_SCRIPT(ReindexOverflowScript, kReindexOverflowText)
ZV_LINKED(AckScript, kKeyLocking, kAckBody)
ZV_LINKED(AckManyScript, kKeyLocking, kAckManyBody)
ZV_LINKED(MovePendingEntryListScript, "", kMovePendingBody)
ZV_SCRIPT(MovePendingScheduleEntryListScript, kMovePendingScheduleText)
ZV_LINKED(ResetParallelismCountersScript, "", kResetCountersBody)
ZV_LINKED(PinFlowControlScript, kKeyLocking, kPinBody)
ZV_LINKED(UnpinFlowControlScript, kKeyLocking, kUnpinBody)
ZV_LINKED(ResetFlowControlRateScript, kKeyLocking, kResetRateBody)
ZV_SCRIPT(PauseFlowControlScript, kPauseText)
ZV_SCRIPT(ResumeFlowControlScript, kResumeText)
ZV_LINKED(RepairFlowControlWakerScript, kKeyLocking, kRepairWakerBody)
ZV_LINKED(RepairGlobalRoomScript, kKeyLocking, kRepairGlobalBody)
ZV_LINKED(PinGlobalParallelismScript, kKeyLocking, kPinGlobalBody)
ZV_LINKED(UnpinGlobalParallelismScript, kKeyLocking, kUnpinGlobalBody)
ZV_SCRIPT(OldPendingEntriesScript, kOldEntriesText)

#undef ZV_SCRIPT
#undef ZV_LINKED

}  // namespace zolvex::lua
