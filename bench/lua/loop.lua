local t = os.clock()
local s = 0
for i = 1, 100000000 do s = s + i end
print("loop 1e8 sum =", s, string.format("%.3f s", os.clock() - t))
