gk1 init 0
instr 1
kcnt = 1
if kcnt > 0 then
  kcnt = kcnt + 1
endif
gk1 = gk1 + kcnt
S1 = "text ; not a comment"
/* block
 comment */
endin
instr 2
i1 = (1 + 2) * 3 / 4 - -5 ^ 2
printf_i "%f\n", 1, i1
endin
