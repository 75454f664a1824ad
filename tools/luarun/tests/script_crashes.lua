-- Scripts that once brought the process down: each now gets an error and the run goes on.
local depth = 0
local function nest()
  depth = depth + 1
  local ok, e = coroutine.resume(coroutine.create(nest))
  if not ok then error(e, 0) end
end
print(pcall(nest))
print(depth)
print(pcall(string.find, 'a', string.rep('(', 100000)))
print(coroutine.wrap(function() return pcall(string.find, 'a', string.rep('(', 5000)) end)())
print(pcall(debug.getlocal, 1, -1000000))
local a = 1
print(debug.setlocal(1, -3, 5), a)
print(#loadstring('local a = "x" return ' .. string.rep('a .. ', 999) .. 'a')())
print(loadstring('local a = 1 return ' .. string.rep('a + ', 999) .. 'a')())
local live = {}
local ok, e = pcall(function()
  for i = 1, 100000 do
    live[i] = coroutine.create(function() coroutine.yield() end)
    local ok, e = coroutine.resume(live[i])
    if not ok then error(e, 0) end
  end
end)
print(ok, (e:gsub('%d+ bytes', 'N bytes')))
