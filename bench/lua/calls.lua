local t0 = os.clock()
local Point = {}
Point.__index = Point
function Point.new(x, y) return setmetatable({x = x, y = y}, Point) end
function Point:add(d) self.x = self.x + d return self end
local p = Point.new(0, 0)
for i = 1, 5000000 do p:add(1) end
local function make(k) return function(v) return v + k end end
local f = make(1)
local s = 0
for i = 1, 5000000 do s = f(s) end
print("calls", p.x, s, string.format("%.3f s", os.clock() - t0))
