i "a b" 0 1 pp4
i "a b" 1 1 5
