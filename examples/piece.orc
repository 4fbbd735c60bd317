; The orchestra of hello.qld, on its own. Render with
;   quarel -o out.wav piece.orc piece.sco
sr = 44100
ksmps = 32
nchnls = 1
0dbfs = 1

; A sine through a straight-segment envelope: a short attack, a decay to
; the sustain level and a release that ends with the note.
; p4 amplitude (0..1), p5 pitch in octave.pitch-class notation
instr 1
  icps  =        cpspch(p5)
  aenv  linseg   0, 0.01, 1, 0.09, 0.6, p3 - 0.2, 0.6, 0.1, 0
  asig  oscili   p4, icps, 1
        out      asig * aenv
        prints   "note %5.2f at %.1f Hz\n", p5, icps
endin
