i"  np"
i 1 0 1
