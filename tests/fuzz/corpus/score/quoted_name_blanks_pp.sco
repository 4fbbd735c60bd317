i"   pp"
i 1 0 1
