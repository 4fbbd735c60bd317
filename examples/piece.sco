; The score of hello.qld, on its own.
f 1 0 16384 10 1          ; one sine period
i 1 0    0.5  0.3  8.00   ; C
i 1 0.5  0.5  0.3  8.04   ; E
i 1 1    0.5  0.3  8.07   ; G
i 1 1.5  1    0.3  9.00   ; the C above
e
