// Option files and the unified document: the line reader they share, the
// option-line tokeniser and the document reader with its section readers.
#pragma once

#include "quarel.h"

#include <cstdio>

struct EmbeddedPath;

// A stream opened through the file service, closed on every way out
// (also when what is read from it is fatal).
struct OpenStream {
    QUAREL *q;
    FILE *fp = nullptr;
    FileHandle *fh = nullptr;
    explicit OpenStream(QUAREL *e) : q(e) {}
    OpenStream(const OpenStream &) = delete;
    OpenStream &operator=(const OpenStream &) = delete;
    ~OpenStream() { close(); }
    // 0 when closed cleanly (everything written reached the file).
    int close()
    {
        int r = 0;
        if (fh) {
            r = (fp && std::ferror(fp)) ? -1 : 0;
            r |= quarelFileClose(q, fh);
        }
        fh = nullptr;
        fp = nullptr;
        return r;
    }
};

// Per-engine state of the document reader (engine memory, zero-filled,
// QUAREL::documentState). Lives until reset, which also removes the files
// the document embedded. Temporary files proper are the temporary-file
// service's (QUAREL::tempFiles).
struct UnifiedDocumentState {
    char documentOrchestraName[204];  // handed back as the orchestra name: always empty
    char generatedScoreName[204];     // score file of a score generator, empty when none
    char midiTempName[204];           // temporary file of an embedded MIDI file
    int hasMidiFile;
    int lineCount;                    // lines read so far from the document or option file
    int refusals;                     // options and generators refused so far (report_refused):
                                      // the document or option file that had one fails the run
    // <QlFileB> files go into a private directory, found through the
    // search paths; created on first use, removed with its contents at reset.
    char *embedDirectory;             // engine memory, NULL until needed
    EmbeddedPath *embeddedPaths;      // files and subdirectories made there, newest first
};

// The engine's document state, made (and its reset release registered) on
// first use.
UnifiedDocumentState *document_state(QUAREL *engine);

extern "C" {

// Reads one line of at most size - 1 characters into buffer. LF, CR and
// CR LF end a line and come back as one '\n' (counted in lineCount); a
// longer line comes back in pieces. NULL at the end or on a read error.
char *read_document_line(QUAREL *engine, char *buffer, int size, FILE *stream);

// Decodes every option line of the stream with argdecode. In a document
// (inDocument != 0) it stops at "</QlOptions>" and returns 1; otherwise,
// or when the end tag is missing, it reads to the end and returns 0.
int readOptions(QUAREL *engine, FILE *stream, int inDocument);

// Reads the unified document named by *orchestraName: options applied,
// orchestraText and scoreText filled, embedded files written. Points
// *orchestraName at an empty name and *scoreName at the generated score
// name. 1 on success, 0 on failure (after an error message).
int read_unified_file(QUAREL *engine, char **orchestraName, char **scoreName);

// Name of the score file a document's score generator wrote (empty if none).
char *get_sconame(QUAREL *engine);

}  // extern "C"
