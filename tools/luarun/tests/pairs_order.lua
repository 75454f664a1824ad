local t = {}
t.zeta = 1 t.alpha = 2 t[10] = 3 t.mid = 4 t[true] = 5
t.alpha = nil t.alpha = 6
for k, v in pairs(t) do print(k, v) end
for k, v in pairs({10, 20, x = 1, 30}) do print(k, v) end
