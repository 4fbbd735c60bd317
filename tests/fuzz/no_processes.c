/* Linked into every fuzz target: an input may name a program to run, a pipe
   or a plug-in library, and none of them may run. These definitions take the
   place of the C library's for the whole program. (system() stays: the
   fuzzer's own -jobs and -fork modes run through it; the engine does not.) */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

pid_t fork(void)
{
    errno = EPERM;
    return -1;
}

int execvp(const char *file, char *const argv[])
{
    (void)file;
    (void)argv;
    errno = EPERM;
    return -1;
}

FILE *popen(const char *command, const char *mode)
{
    (void)command;
    (void)mode;
    errno = EPERM;
    return NULL;
}

int pclose(FILE *stream)
{
    (void)stream;
    return -1;
}

void *dlopen(const char *file, int mode)
{
    (void)file;
    (void)mode;
    return NULL;
}
