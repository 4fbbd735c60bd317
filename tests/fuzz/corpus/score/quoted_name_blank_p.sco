i" p"
i 1 0 1
