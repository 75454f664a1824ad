for i = 1, 3 do
  for j = 1, 3 do
    if j == 2 then goto continue end
    io.write(i, j, ' ')
    ::continue::
  end
end
print()
local n = 0
::again::
n = n + 1
if n < 10 then goto again end
print(n)
