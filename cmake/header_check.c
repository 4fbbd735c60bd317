/* Compiled as C99 so the public header stays valid C. */
#include "quarel.h"

int quarel_header_check(void) { return (int)sizeof(QUAREL); }
