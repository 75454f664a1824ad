local t0 = os.clock()
local n = 0
for i = 1, 100000 do
  local s = string.format("%d:%s:%5.2f", i, "abc", i / 3)
  local c = s .. "-" .. i
  local g = string.gsub(c, "%d", "x")
  n = n + #g
end
print("strings", n, string.format("%.3f s", os.clock() - t0))
