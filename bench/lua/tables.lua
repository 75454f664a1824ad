local t0 = os.clock()
local t = {}
for i = 1, 1000000 do t[i] = i end
local s = 0
for i = 1, 1000000 do s = s + t[i] end
local h = {}
for i = 1, 1000000 do h["k" .. (i % 1000)] = i end
local c = 0
for i = 1, 1000000 do c = c + (h["k" .. (i % 1000)] or 0) end
print("tables", s, c, string.format("%.3f s", os.clock() - t0))
