opcode twice, k, k
kx xin
xout kx * 2
endop

instr 1
k1 init 0
k2 twice k1 + 1
if k2 > 1 then
  k1 = k1 + 1
elseif k2 < 0 then
  k1 = 0
else
  k1 = -1
endif
endin
