/*
 * Holds Lua source as text constants that C++ joins into whole scripts, so nothing here runs until
 * a server gets the joined text. The protobuf reader and writer are driven by the schema tables:
 * both take a type name and a schema, and recurse where a field's type is itself a key of that
 * schema. The Task reader and waker are shortcuts that must keep giving the generic pair's
 * results. Script::Link cuts pieces into statements by their first column, so a top-level
 * statement starts there, the lines inside it are indented, and no blank line stands within it.
 */
#include "service/util/lua/pieces.h"

namespace zolvex::lua {

// The sandbox's bit module gives signed 32-bit results; these give the same bits as a number
// from 0 to 2^32 - 1.
const std::string_view kBitOps = R"lua(local bit32 = bit
local bit = {}
function bit.band(a, b) return bit32.band(a, b) % 4294967296 end
function bit.bxor(a, b) return bit32.bxor(a, b) % 4294967296 end
function bit.rshift(a, n) return math.floor(a / 2 ^ n) end
function bit.lshift(a, n) return a * 2 ^ n end)lua";

// Lua numbers are doubles, exact only up to 2^53, so the 64-bit FNV-1a hash is kept as two 32-bit
// halves. Its prime is 2^40 + 435: the 435 part multiplies both halves, and the 2^40 part moves lo
// into hi as lo * 256, the rest overflowing 64 bits. For "$" with n = 64 the low six bits of lo go
// 37 xor 36 = 1, then 1 * 435 % 64 = 51; hi drops out because 2^32 % 64 is 0.
const std::string_view kKeyHash = R"lua(local bxor32 = bit.bxor
local function fnv1a_64(s)
  local hi, lo = 3421674724, 2216829733
  for i = 1, #s do
    lo = bxor32(lo, string.byte(s, i)) % 4294967296
    local p = lo * 435
    local new_lo = p % 4294967296
    local carry = math.floor(p / 4294967296)
    hi = (hi * 435 + lo * 256 + carry) % 4294967296
    lo = new_lo
  end
  return hi, lo
end
local function fnv1a_64_mod(s, n)
  local hi, lo = fnv1a_64(s)
  return ((hi % n) * (4294967296 % n) + (lo % n)) % n
end)lua";

// Positions are 1-based and stop is one past the last byte; each read returns the value and the
// next position. Varints add 7-bit groups, lowest first: bytes 172, 2 give 44 + 2 * 128 = 300. The
// forward declaration of pb_decode_range lets pb_read_value recurse into nested messages. Fields
// are looked up by list position, and a number outside the schema raises an error, so a schema
// must gain a field before any writer sends it. Absent fields stay nil, and a map entry without
// both key and value is dropped.
const std::string_view kProtobufReader = R"lua(local pb_read_varint = function(data, pos, stop)
  local result, mult = 0, 1
  while true do
    if pos >= stop then error("Truncated varint") end
    local b = string.byte(data, pos)
    pos = pos + 1
    result = result + (b % 128) * mult
    if b < 128 then return result, pos end
    mult = mult * 128
  end
end
local pb_read_fixed = function(data, pos, stop, n, what)
  if pos + n > stop then error(what) end
  local v, mult = 0, 1
  for i = 0, n - 1 do
    v = v + string.byte(data, pos + i) * mult
    mult = mult * 256
  end
  return v, pos + n
end
local pb_decode_range
local pb_read_value = function(data, pos, stop, wire, ftype, schema)
  if wire == 0 then
    local v
    v, pos = pb_read_varint(data, pos, stop)
    if ftype == "sint32" or ftype == "sint64" then
      if v % 2 == 0 then v = v / 2 else v = -(v + 1) / 2 end
    elseif ftype == "bool" then
      v = v ~= 0
    end
    return v, pos
  elseif wire == 1 then
    return pb_read_fixed(data, pos, stop, 8, "Truncated fixed64")
  elseif wire == 5 then
    return pb_read_fixed(data, pos, stop, 4, "Truncated fixed32")
  elseif wire == 2 then
    local len
    len, pos = pb_read_varint(data, pos, stop)
    if pos + len > stop then error("String/bytes too long") end
    if schema[ftype] ~= nil then
      return pb_decode_range(data, pos, pos + len, ftype, schema), pos + len
    end
    return string.sub(data, pos, pos + len - 1), pos + len
  end
  error("Unsupported wire type: " .. wire)
end
pb_decode_range = function(data, pos, stop, typeName, schema)
  local fields = schema[typeName]
  if fields == nil then error("Unknown message type: " .. typeName) end
  local out = {}
  while pos < stop do
    local tag
    tag, pos = pb_read_varint(data, pos, stop)
    local number = math.floor(tag / 8)
    local wire = tag % 8
    local desc = fields[number]
    if desc == nil then error("Unknown field: " .. number .. typeName) end
    if desc.map and wire == 2 then
      local len
      len, pos = pb_read_varint(data, pos, stop)
      if pos + len > stop then error("String/bytes too long") end
      local entry_stop = pos + len
      local key, value
      while pos < entry_stop do
        local etag
        etag, pos = pb_read_varint(data, pos, entry_stop)
        local enumber, ewire = math.floor(etag / 8), etag % 8
        if enumber == 1 then
          key, pos = pb_read_value(data, pos, entry_stop, ewire, "string", schema)
        elseif enumber == 2 then
          value, pos = pb_read_value(data, pos, entry_stop, ewire, desc.type, schema)
        else
          error("Unknown field: " .. enumber .. typeName)
        end
      end
      if out[desc.name] == nil then out[desc.name] = {} end
      if key ~= nil and value ~= nil then out[desc.name][key] = value end
    else
      local v
      v, pos = pb_read_value(data, pos, stop, wire, desc.type, schema)
      if desc.repeated then
        if out[desc.name] == nil then out[desc.name] = {} end
        table.insert(out[desc.name], v)
      else
        out[desc.name] = v
      end
    end
  end
  return out
end
local function protobufDecode(data, typeName, schema)
  return pb_decode_range(data, 1, #data + 1, typeName, schema)
end)lua";

// Fields go out in the order of the schema list, which is what makes a re-encoded task match the
// original bytes. Any value that is not nil is written, zero and empty text included, so a caller
// leaves out a default by leaving it nil. Nested bodies and map entries are built first because
// their length precedes them. Plain integers must not be negative, since string.char takes only 0
// to 255; the sint types map -1 to 1 and 1 to 2 first. Map entries follow pairs(), whose order is
// not fixed.
const std::string_view kProtobufWriter = R"lua(local pb_varint = function(v)
  local out = {}
  v = math.floor(v)
  while v >= 128 do
    table.insert(out, string.char(v % 128 + 128))
    v = math.floor(v / 128)
  end
  table.insert(out, string.char(v))
  return table.concat(out)
end
local pb_fixed = function(v, n)
  local out = {}
  v = math.floor(v)
  for _ = 1, n do
    table.insert(out, string.char(v % 256))
    v = math.floor(v / 256)
  end
  return table.concat(out)
end
local pb_encode_message
local pb_encode_field = function(number, ftype, value, schema, desc)
  if desc ~= nil and desc.map then error("Maps should not reach encode_field directly") end
  if ftype == "int32" or ftype == "int64" or ftype == "uint32" or ftype == "uint64" or ftype == "enum" then
    return pb_varint(number * 8) .. pb_varint(value)
  elseif ftype == "sint32" or ftype == "sint64" then
    local z
    if value >= 0 then z = 2 * value else z = -2 * value - 1 end
    return pb_varint(number * 8) .. pb_varint(z)
  elseif ftype == "bool" then
    if value then return pb_varint(number * 8) .. pb_varint(1) end
    return pb_varint(number * 8) .. pb_varint(0)
  elseif ftype == "fixed32" or ftype == "sfixed32" or ftype == "float" then
    return pb_varint(number * 8 + 5) .. pb_fixed(value, 4)
  elseif ftype == "fixed64" or ftype == "sfixed64" or ftype == "double" then
    return pb_varint(number * 8 + 1) .. pb_fixed(value, 8)
  elseif ftype == "string" or ftype == "bytes" then
    return pb_varint(number * 8 + 2) .. pb_varint(#value) .. value
  elseif schema[ftype] ~= nil then
    local body = pb_encode_message(value, ftype, schema)
    return pb_varint(number * 8 + 2) .. pb_varint(#body) .. body
  end
  error("Unsupported field type: " .. tostring(ftype))
end
pb_encode_message = function(tbl, typeName, schema)
  local fields = schema[typeName]
  if fields == nil then error("Unknown message type: " .. typeName) end
  local out = {}
  for _, desc in ipairs(fields) do
    local value = tbl[desc.name]
    if value ~= nil then
      if desc.map then
        for k, v in pairs(value) do
          local entry = {}
          if k ~= nil then table.insert(entry, pb_encode_field(1, "string", k, schema)) end
          if v ~= nil then table.insert(entry, pb_encode_field(2, desc.type, v, schema)) end
          local body = table.concat(entry)
          table.insert(out, pb_varint(desc.number * 8 + 2) .. pb_varint(#body) .. body)
        end
      elseif desc.repeated then
        for _, v in ipairs(value) do
          table.insert(out, pb_encode_field(desc.number, desc.type, v, schema))
        end
      else
        table.insert(out, pb_encode_field(desc.number, desc.type, value, schema))
      end
    end
  end
  return table.concat(out)
end
local function protobufEncode(tbl, typeName, schema)
  return pb_encode_message(tbl, typeName, schema)
end)lua";

// The reader finds a field by its position in this list and the writer sends its number, so the
// two must agree: no gaps, no reordering. A new field goes at the end with the next number, and
// its name also goes into TASK_FIELDS of the Task reader, which does not consult this table.
const std::string_view kTaskSchema = R"lua(local taskSchema = {
  Task = {
    {name = "messageId", number = 1, type = "string"},
    {name = "userId", number = 2, type = "string"},
    {name = "notBefore", number = 3, type = "int64"},
    {name = "retries", number = 4, type = "int32"},
    {name = "waiterId", number = 5, type = "string"},
    {name = "eventId", number = 6, type = "string"},
    {name = "flowControlKey", number = 7, type = "string"},
    {name = "parallelism", number = 8, type = "int32"},
    {name = "rate", number = 9, type = "int32"},
    {name = "period", number = 10, type = "int32"},
    {name = "globalParallelism", number = 11, type = "int32"},
    {name = "scheduleId", number = 12, type = "string"},
  },
})lua";

// A type that names another key of this table, such as Step, is read and written as a nested
// message. With map = true the type is that of the entry's value and the key is text, so a decoded
// header is found at headers[name].values, a list. List positions must equal field numbers in all
// three messages.
const std::string_view kWaiterSchema = R"lua(local waiterSchema = {
  Waiter = {
    {name = "url", number = 1, type = "string"},
    {name = "headers", number = 2, type = "HeaderValues", map = true},
    {name = "deadline", number = 3, type = "int64"},
    {name = "timeoutBody", number = 4, type = "bytes"},
    {name = "timeoutUrl", number = 5, type = "string"},
    {name = "timeoutHeaders", number = 6, type = "HeaderValues", map = true},
    {name = "step", number = 7, type = "Step"},
    {name = "createdAt", number = 8, type = "int64"},
    {name = "waiterId", number = 9, type = "string"},
    {name = "workflowRunId", number = 10, type = "string"},
  },
  HeaderValues = {
    {name = "values", number = 1, type = "string", repeated = true},
  },
  Step = {
    {name = "stepId", number = 1, type = "int64"},
    {name = "stepName", number = 2, type = "string"},
    {name = "stepType", number = 3, type = "string"},
    {name = "out", number = 4, type = "bytes"},
    {name = "sleepFor", number = 5, type = "int64"},
    {name = "sleepUntil", number = 6, type = "int64"},
    {name = "concurrent", number = 7, type = "int64"},
    {name = "targetStep", number = 8, type = "int64"},
    {name = "waitEventId", number = 9, type = "string"},
    {name = "waitTimeoutDuration", number = 10, type = "string"},
    {name = "waitTimeoutDeadline", number = 11, type = "int64"},
    {name = "waitTimeout", number = 12, type = "bool"},
  },
})lua";

// Both text and bytes fields decode to plain Lua strings, so body passes through unchanged,
// whatever bytes it holds.
const std::string_view kNotificationSchema = R"lua(local notificationSchema = {
  Notification = {
    {name = "notificationId", number = 1, type = "string"},
    {name = "body", number = 2, type = "bytes"},
    {name = "createdAt", number = 3, type = "int64"},
  },
})lua";

// Reads a Task in one loop, without a schema lookup or a call per value. Tags below 128, which
// covers field numbers up to 15, take one byte and skip pb_read_varint. The wire type alone
// decides how a value is read, which suffices while Task has only text and plain integers; a bool,
// sint or nested field would need the conversions of pb_read_value. The checks run in the generic
// reader's order, so bad input fails with the same message.
const std::string_view kTaskReader = R"lua(local TASK_FIELDS = {"messageId", "userId", "notBefore",
  "retries", "waiterId", "eventId", "flowControlKey", "parallelism", "rate", "period",
  "globalParallelism", "scheduleId"}
local function decodeTask(data)
  local byte, sub = string.byte, string.sub
  local out, pos, stop = {}, 1, #data + 1
  while pos < stop do
    local tag = byte(data, pos)
    if tag < 128 then
      pos = pos + 1
    else
      tag, pos = pb_read_varint(data, pos, stop)
    end
    -- (tag - wire) / 8 is floor(tag / 8) without the call.
    local wire = tag % 8
    local number = (tag - wire) / 8
    local name = TASK_FIELDS[number]
    if name == nil then error("Unknown field: " .. number .. "Task") end
    if wire == 0 or wire == 2 then
      -- Most values and lengths fit one byte; longer ones sum their groups in the same order
      -- (so with the same rounding) as a loop from the first byte would.
      if pos >= stop then error("Truncated varint") end
      local v = byte(data, pos)
      pos = pos + 1
      if v >= 128 then
        v = v - 128
        local mult = 128
        while true do
          if pos >= stop then error("Truncated varint") end
          local b = byte(data, pos)
          pos = pos + 1
          if b < 128 then
            v = v + b * mult
            break
          end
          v = v + (b - 128) * mult
          mult = mult * 128
        end
      end
      if wire == 2 then
        if pos + v > stop then error("String/bytes too long") end
        out[name] = sub(data, pos, pos + v - 1)
        pos = pos + v
      else
        out[name] = v
      end
    elseif wire == 1 then
      out[name], pos = pb_read_fixed(data, pos, stop, 8, "Truncated fixed64")
    elseif wire == 5 then
      out[name], pos = pb_read_fixed(data, pos, stop, 4, "Truncated fixed32")
    else
      error("Unsupported wire type: " .. wire)
    end
  end
  return out
end)lua";

// The two literal bytes are field tags, number * 8 + 2 for a length-delimited value: 2 * 8 + 2 =
// 18 for userId and 7 * 8 + 2 = 58 for flowControlKey. They must change if those numbers do.
// Lengths are varints, so 200 becomes bytes 200 and 1. An empty text is still written, with length
// 0, as the generic writer does.
const std::string_view kTaskWaker = R"lua(local function pb_length(n)
  if n < 128 then return string.char(n) end
  local out = {}
  while n >= 128 do
    out[#out + 1] = string.char(n % 128 + 128)
    n = math.floor(n / 128)
  end
  out[#out + 1] = string.char(n)
  return table.concat(out)
end
local function taskWaker(u, k)
  return "\18" .. pb_length(#u) .. u .. "\58" .. pb_length(#k) .. k
end)lua";

// A missing value comes back from the server as false, not nil, and is returned as it is, which is
// why bodies compare a GET with false. Only a table with an err field raises; status and array
// replies pass. Raising ends the script but does not undo the writes made before it, so bodies do
// their checks first.
const std::string_view kCommandWrapper = R"lua(local function command(name, ...)
  local reply = redis.pcall(name, ...)
  if type(reply) == "table" and reply.err ~= nil then error(reply.err) end
  return reply
end)lua";

}  // namespace zolvex::lua
