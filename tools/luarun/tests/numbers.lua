print(tostring(1/3)..' '..tostring(2^63)..' '..tostring(0/0))
print(tostring(00123)..','..tostring('010'+0)..','..tostring(tonumber('010')))
print(3, -0, 0.1, 123456.5, 1234567.5, 0.0001, 0.00001, 1e15, 1e300, -2^63, 1/0, -1/0)
print(7 % 3, -7 % 3, 7 % -3, 5.5 % 2, 2^10, 10 / 4)
