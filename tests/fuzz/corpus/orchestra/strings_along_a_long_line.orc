; a generated line of half a megabyte that ends in a syntax error: the
; message shows the line's end in one piece
#define A #1+1+1+1+÷1+1+Î+1+#
#define B #$A"A$A$A$A$A$A$A#
#define C #$B$B$B$B$B$B$B$B#
#define D #$C$C$C$C$C$C$C$C#
#define E #$D$D$D$D$D$D$D$D#
#define F #$E$E$E$E$E$E$E$E#
instr 1
i1 = $F 1 )
endin
