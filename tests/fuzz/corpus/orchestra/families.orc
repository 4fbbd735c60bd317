sr = 1000
kr = 100
ksmps = 10
nchnls = 1
0dbfs = 1

gidata ftgen 0, 0, 16, -2, 1, 2, 3, 4, 5, 6, 7, 8
instr 1
kenv adsr 0.01, 0.01, 0.5, 0.01
kidx phasor 2
kval tablei kidx * 8, gidata
vadd gidata, 0.5, 4
asig poscil 0.3 * kenv, 200 + kval, 1
adel vdelay asig, 5, 20
afil moogladder adel, 300, 0.3
fsig pvsanal asig, 64, 16, 64, 1
fsc pvscale fsig, 1.5
ares pvsynth fsc
out afil + ares
endin
instr 2
S1 sprintf "n%d", p1
kt metro 10
chnset kt, S1
endin
