// Reading a whole text file into a Corfile.
#include "engine/core/corfile.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr int kOrchestraText = 4;  // FileTypeCode
constexpr int kScoreText = 5;

// As named first, then on the search paths (the text-file opening of the
// first orchestra reader, without a base file).
FileHandle *open_text(QUAREL *q, FILE **stream, const char *name, const char *envList,
                      int isScore)
{
    int code = isScore ? kScoreText : kOrchestraText;
    char mode[] = "rb";
    FileHandle *fh = quarelFileOpenWithType(q, stream, QL_FILE_STREAM, name, mode, nullptr,
                                            code, 0);
    if (!fh && envList)
        fh = quarelFileOpenWithType(q, stream, QL_FILE_STREAM, name, mode, envList, code, 0);
    return fh;
}

}  // namespace

extern "C" Corfile *copy_to_corefile(QUAREL *q, const char *name, const char *envList,
                                     int isScore)
{
    FILE *stream = nullptr;
    FileHandle *fh = open_text(q, &stream, name, envList, isScore);
    if (!fh)
        return nullptr;
    Corfile *f = nullptr;
    try {
        f = corfile_create_w();
        char buffer[1024];
        for (;;) {
            std::memset(buffer, 0, sizeof buffer);
            size_t n = std::fread(buffer, 1, sizeof buffer - 1, stream);
            if (n == 0)
                break;
            corfile_puts(buffer, f);  // a NUL inside the file cuts its piece short
        }
        corfile_putc('\0', f);
        corfile_putc('\0', f);
        if (isScore)
            corfile_flush(f);
    } catch (const std::bad_alloc &) {
        // An endless file: the text it filled goes back at once.
        corfile_rm(&f);
        quarelFileClose(q, fh);
        throw;
    }
    quarelFileClose(q, fh);
    return f;
}
