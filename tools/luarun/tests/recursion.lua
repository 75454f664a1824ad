local function tail(n) if n == 0 then return 'tail done' end return tail(n - 1) end
print(tail(1000000))
local function deep(n) return 1 + deep(n + 1) end
print(pcall(deep, 1))
deep(1)
