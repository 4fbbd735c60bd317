#define N #0.25#
m start
i1 0 $N 0.5 440
r 2 REP
i2 0 0.1 $REP 1
s
n start
{ 3 CNT
i3 [$CNT * 0.01] 0.01
}
x
i9 0 1
s
e
