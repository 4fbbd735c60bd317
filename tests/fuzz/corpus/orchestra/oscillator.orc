sr = 1000
kr = 100
ksmps = 10
nchnls = 1
0dbfs = 1

instr 1
icps = cpspch(8.09)
aenv linseg 0, 0.01, 1, 0.02, 0
asig oscili 0.3, icps, 1
out asig * aenv
endin
