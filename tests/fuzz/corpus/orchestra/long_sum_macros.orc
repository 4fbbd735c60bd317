; fifteen doublings of 1+1: one expression of 65,536 terms, far past the depth bound
sr = 1000
kr = 100
ksmps = 10
nchnls = 1
0dbfs = 1
#define A0 #1+1#
#define A1 #$A0.+$A0.#
#define A2 #$A1.+$A1.#
#define A3 #$A2.+$A2.#
#define A4 #$A3.+$A3.#
#define A5 #$A4.+$A4.#
#define A6 #$A5.+$A5.#
#define A7 #$A6.+$A6.#
#define A8 #$A7.+$A7.#
#define A9 #$A8.+$A8.#
#define A10 #$A9.+$A9.#
#define A11 #$A10.+$A10.#
#define A12 #$A11.+$A11.#
#define A13 #$A12.+$A12.#
#define A14 #$A13.+$A13.#
#define A15 #$A14.+$A14.#
instr 1
i1 = $A15
print i1
endin
