local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
local t = os.clock()
print("fib(32) =", fib(32), string.format("%.3f s", os.clock() - t))
