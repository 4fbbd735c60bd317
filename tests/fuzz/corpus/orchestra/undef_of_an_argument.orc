#define K(a'b) #$b #
#define Z #0.25#
instr 1
$K(0.5'
#undef a
i9 = 1
)
i8 = $Z
print i8
endin
