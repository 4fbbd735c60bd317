#define K(a) #$a$a#
instr 1
$K(
#undef K
)
endin
