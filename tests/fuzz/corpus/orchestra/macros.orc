#define AMP #0.5#
#define TONE(f) #oscili $AMP, $f, 1#
instr 1
a1 $TONE(440)
out a1
endin
#ifdef AMP
instr 2
k1 = $M_PI
endin
#else
instr 3
#end
