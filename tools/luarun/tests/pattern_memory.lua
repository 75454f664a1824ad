-- Matches over a long subject stay inside the memory limit, and what they held is given back.
local s = string.rep('a', 4000000)
local function limited(ok, err)
  return not ok and err:match('memory limit exceeded: %d+ bytes allocated, limit is 20000000 bytes') ~= nil
end
print(limited(pcall(string.gmatch, s, '')))
print(limited(pcall(string.gsub, s, '', '-')))
print(limited(pcall(string.gsub, string.rep('a', 1000), 'a', string.rep('x', 100000))))
print(select(2, string.gsub(s, "a", "b", 100)))
local n = 0
for w in string.gmatch('one two three', '%a+') do n = n + 1 end
print(n, string.find(s, 'b'), string.match('key=val', '(%w+)=(%w+)'))
