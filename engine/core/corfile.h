// In-memory text files: growable NUL-terminated buffers with one position
// that is the write position while building and the read position after
// corfile_flush. Platform allocator; owners free them with corfile_rm.
#pragma once

#include "quarel.h"

struct Corfile {
    char *body;    // always NUL-terminated
    int capacity;  // allocated size of body in bytes
    int position;  // next write (building) or next read (after flush)
};

extern "C" {

Corfile *corfile_create_w(void);
Corfile *corfile_create_r(const char *text);
void corfile_putc(int c, Corfile *f);
void corfile_puts(const char *s, Corfile *f);
void corfile_flush(Corfile *f);
int corfile_length(Corfile *f);
void corfile_rm(Corfile **f);
int corfile_getc(Corfile *f);
void corfile_ungetc(Corfile *f);
MYFLT corfile_get_flt(Corfile *f);
void corfile_rewind(Corfile *f);
void corfile_reset(Corfile *f);
int corfile_tell(Corfile *f);
void corfile_set(Corfile *f, int n);
// Moves the position (whence 0: from the start, 1: from here, 2: back from
// the end). Returns 0, or -1 when the result would leave the text; the
// position is then unchanged.
int corfile_seek(Corfile *f, int offset, int whence);
char *corfile_body(Corfile *f);
char *corfile_current(Corfile *f);

// Reads a whole text file, found as named or on the search paths of
// `envList`, into a new Corfile followed by two NULs; rewound for reading
// when `isScore` is set. NULL when the file cannot be opened.
Corfile *copy_to_corefile(QUAREL *q, const char *name, const char *envList, int isScore);

}  // extern "C"
