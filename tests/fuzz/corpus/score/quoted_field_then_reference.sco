i 1 0 1 "a  b" np6 np5
i 1 1 1 "x y" 3 4
i 1 2 1 "x y" pp5
