/*
 * quarel.h - public interface of the Quarel sound engine.
 *
 * One header for hosts and plug-in modules. Valid C99 and C++.
 */
#ifndef QUAREL_H
#define QUAREL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__)
#define QL_API __attribute__((visibility("default")))
#define QL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define QL_FORMAT_ARG(a) __attribute__((format_arg(a)))
#define QL_NORETURN __attribute__((noreturn))
#else
#define QL_API
#define QL_PRINTF(f, a)
#define QL_FORMAT_ARG(a)
#define QL_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sample type: single precision throughout. */
typedef float MYFLT;

#define QUAREL_VERSION 5192
#define QUAREL_API_VERSION 206
#define QUAREL_VERSION_STRING "5.19.02"

/* Result codes. */
#define QUAREL_SUCCESS 0
#define QUAREL_ERROR (-1)
#define QUAREL_INITIALIZATION (-2)
#define QUAREL_MEMORY (-4)
#define QUAREL_EXITJMP_SUCCESS 256

/* Message attribute word. */
#define QLMSG_DEFAULT 0x0000
#define QLMSG_ERROR 0x1000
#define QLMSG_ORCH 0x2000
#define QLMSG_REALTIME 0x3000
#define QLMSG_WARNING 0x4000
#define QLMSG_TYPE_MASK 0x7000
#define QLMSG_FG_MASK 0x0107
#define QLMSG_FG_GIVEN 0x0100
#define QLMSG_BG_MASK 0x0270
#define QLMSG_BG_GIVEN 0x0200
#define QLMSG_FG_BOLD 0x0008
#define QLMSG_FG_UNDERLINE 0x0080

/* engineState bits. */
#define QL_STATE_PRECOMPILED 1
#define QL_STATE_COMPILED 2
#define QL_STATE_UTILITY 4
#define QL_STATE_CLEANUP 8
#define QL_STATE_JUMPED 0x10

/* documentFlags bits: what a unified document supplied. */
enum { qlOrcMask = 1, qlScoInMask = 2, qlScoSortMask = 4, qlMidiScoMask = 8, qlPlayScoMask = 16 };

/* Value of a p-field that stands for the event's string argument. */
#define STRING_ARG_MARKER 3945467.0

/* FileOpenType of quarelFileOpenWithType: how the file is opened and what
   the caller's handle receives. */
#define QL_FILE_READ 1        /* read-only descriptor (int) */
#define QL_FILE_WRITE 2       /* descriptor, created or truncated, mode 0644 (int) */
#define QL_FILE_STREAM 3      /* stdio stream; parameter: the mode (FILE *) */
#define QL_FILE_SOUND_READ 4  /* libsndfile; parameter: SF_INFO * (SNDFILE *) */
#define QL_FILE_SOUND_WRITE 5 /* libsndfile; parameter: SF_INFO * (SNDFILE *) */

#define QL_FUNCTION_TABLE_SLOTS 246
#define QL_RESERVED_SLOTS 73

typedef struct QUAREL_ QUAREL;

/* Records owned by subsystems whose layout plug-ins do not need. */
typedef struct InstrumentTemplate InstrumentTemplate;
typedef struct InstrumentInstance InstrumentInstance;
typedef struct OpcodeStatement OpcodeStatement;
typedef struct UserOpcodeInfo UserOpcodeInfo;
typedef struct EventBlock EventBlock;
typedef struct FunctionTable FunctionTable;
typedef struct FileHandle FileHandle;
typedef struct Corfile Corfile;
typedef struct MidiIoState MidiIoState;
typedef struct MidiChannelState MidiChannelState;
typedef struct XyInputWindow XyInputWindow;
typedef struct GraphWindow GraphWindow;
typedef struct RealtimeAudioParams RealtimeAudioParams;
typedef struct ControlChannelParams ControlChannelParams;
typedef struct ChannelListEntry ChannelListEntry;
typedef struct OpcodeListEntry OpcodeListEntry;
typedef struct ConfigurationVariable ConfigurationVariable;
typedef struct StandardOpcodeGlobals StandardOpcodeGlobals;
typedef struct PluginModule PluginModule;
typedef struct HostCallbackEntry HostCallbackEntry;
typedef struct ResetCallbackEntry ResetCallbackEntry;
typedef struct NamedGen NamedGen;
typedef struct GenCallContext GenCallContext;
typedef struct CircularBuffer CircularBuffer;
typedef struct FdEntry FdEntry;
typedef struct MemBlockHeader MemBlockHeader;
typedef struct TimerStruct TimerStruct;
typedef struct EngineInternal EngineInternal;
typedef struct UtilityEntry UtilityEntry;
typedef struct LoadedFile LoadedFile;
typedef struct PvocexFileInfo PvocexFileInfo;
typedef struct FsigStream FsigStream;
typedef struct SoundFileInput SoundFileInput;
typedef struct LoadedSoundFile LoadedSoundFile;
typedef struct LoadedPvocexFile LoadedPvocexFile;
typedef struct PvocAnalysisFormat PvocAnalysisFormat;
typedef struct PvocWaveFormatEx PvocWaveFormatEx;
typedef struct OptionMacro OptionMacro;
typedef struct SyntaxTreeNode SyntaxTreeNode;
typedef struct WorkerThreadNode WorkerThreadNode;

/* Display range of a named control channel; hosts fill it. */
struct ControlChannelParams {
    int type; /* 1 integer, 2 linear, 3 exponential */
    MYFLT dflt;
    MYFLT minimum;
    MYFLT maximum;
};

/* One entry of the array that quarelListChannels hands to the host. */
typedef struct ChannelListItem {
    const char *name;
    int type;
} ChannelListItem;

/* A numbered spectral-frame channel as the host sees it; the first eight
   fields mirror those of FsigStream so they can be copied as one block. */
typedef struct FsigChannelFrame {
    int fftSize;
    int sliding;
    int binCount;
    int overlap;
    int windowSize;
    int windowType;
    int format;
    uint32_t frameCount;
    MYFLT *frame;
} FsigChannelFrame;

typedef int (*SUBR)(QUAREL *, void *);
typedef void (*QuarelMessageRoutine)(QUAREL *, int attr, const char *format, va_list args);
typedef int (*QuarelYieldRoutine)(QUAREL *);
typedef uintptr_t (*QuarelThreadRoutine)(void *userData);
typedef int (*QuarelUtilityRoutine)(QUAREL *, int argc, char **argv);
typedef void (*QuarelSenseEventRoutine)(QUAREL *, void *userData);
typedef int (*QuarelResetRoutine)(QUAREL *, void *userData);
typedef int (*QuarelDeinitRoutine)(QUAREL *, void *dataBlock);
typedef int (*QuarelHostCallback)(void *userData, void *data, unsigned int type);
typedef int (*QuarelLoadedFileRoutine)(QUAREL *, LoadedFile *);

/* A GEN routine fills the table it is given; 0 on success. */
typedef int (*GenRoutine)(GenCallContext *, FunctionTable *);
/* One entry of a named-GEN list; an entry with a null name ends the list. */
typedef struct NamedGenEntry {
    const char *name;
    GenRoutine routine;
} NamedGenEntry;

/* Arguments of a sound-file table statement, kept for deferred loading and
   for table files. */
typedef struct Gen01Args {
    MYFLT gen01;
    MYFLT ifilno;
    MYFLT iskptim;
    MYFLT iformat;
    MYFLT channel;
    MYFLT sample_rate;
    char fileName[200];
} Gen01Args;

/* A function table: the header, then flen + 1 values (the last one is the
   guard point). The fields up to gen01args.sample_rate are also the header
   of binary table files. */
struct FunctionTable {
    int32_t flen;
    int32_t lenmask;   /* flen - 1 for power-of-two lengths; -1 any length; 0 deferred */
    int32_t lobits;    /* fractional bits below the index in a 24-bit phase */
    int32_t lomask;
    MYFLT lodiv;
    MYFLT cvtbas;
    MYFLT cpscvt;
    int16_t loopmode1;
    int16_t loopmode2;
    int32_t begin1;
    int32_t end1;
    int32_t begin2;
    int32_t end2;
    int32_t soundend;
    int32_t flenfrms;
    int32_t nchnls;
    int32_t fno;
    Gen01Args gen01args;
    MYFLT data[];
};

/* A GEN routine registered by name (newest first). */
struct NamedGen {
    char *name;
    int32_t genNumber;
    NamedGen *next;
};

/* Host value and channel routines. */
typedef int (*QuarelInputValueRoutine)(QUAREL *, const char *name, MYFLT *value);
typedef int (*QuarelOutputValueRoutine)(QUAREL *, const char *name, MYFLT value);
typedef void (*QuarelChannelIoRoutine)(QUAREL *, const char *name, void *channelData, int type);

/* Graph and xyin routines. */
typedef void (*QuarelMakeGraphRoutine)(QUAREL *, GraphWindow *, const char *name);
typedef void (*QuarelDrawGraphRoutine)(QUAREL *, GraphWindow *);
typedef void (*QuarelKillGraphRoutine)(QUAREL *, GraphWindow *);
typedef int (*QuarelExitGraphRoutine)(QUAREL *);
typedef void (*QuarelMakeXYinRoutine)(QUAREL *, XyInputWindow *, MYFLT x, MYFLT y);
typedef void (*QuarelReadXYinRoutine)(QUAREL *, XyInputWindow *);
typedef void (*QuarelKillXYinRoutine)(QUAREL *, XyInputWindow *);

/* A graph a producer shows through dispset and display. */
struct GraphWindow {
    intptr_t windowId;  /* 0 until the window is made */
    MYFLT *samples;
    int32_t pointCount;
    char caption[60];
    int16_t waitFlag;
    int16_t polarity;   /* 0 unknown, 1 negative, 2 positive, 3 bipolar */
    MYFLT maximum;
    MYFLT minimum;
    MYFLT absMaximum;
    MYFLT oldAbsMaximum;
    int flags;
};

/* The mouse-input window of xyin; x and y are fractions of the window, y
   counted from the top. */
struct XyInputWindow {
    intptr_t windowId;
    int mouseX;
    int mouseY;
    MYFLT x;
    MYFLT y;
    int buttonDown;
};

/* Real-time audio module routines. */
typedef int (*QuarelPlayOpenRoutine)(QUAREL *, const RealtimeAudioParams *);
typedef void (*QuarelRtPlayRoutine)(QUAREL *, const MYFLT *buffer, int nbytes);
typedef int (*QuarelRecordOpenRoutine)(QUAREL *, const RealtimeAudioParams *);
typedef int (*QuarelRtRecordRoutine)(QUAREL *, MYFLT *buffer, int nbytes);
typedef void (*QuarelRtCloseRoutine)(QUAREL *);

/* Device parameters handed to the play-open and record-open routines; valid
   only during the call. The buffers are always interleaved floats at +-1.0. */
struct RealtimeAudioParams {
    char *devName;            /* text after ':' in the device name, else NULL */
    int devNum;               /* 0..1023, or 1024 when the name gave none */
    int softwareBufferFrames; /* frames per engine buffer */
    int hardwareBufferFrames; /* device buffer the module should use */
    int channels;
    int sampleFormat;         /* the encoding the user asked for */
    float sampleRate;
};

/* MIDI device routines. */
typedef int (*QuarelMidiInOpenRoutine)(QUAREL *, void **userData, const char *device);
typedef int (*QuarelMidiReadRoutine)(QUAREL *, void *userData, unsigned char *buf, int size);
typedef int (*QuarelMidiInCloseRoutine)(QUAREL *, void *userData);
typedef int (*QuarelMidiOutOpenRoutine)(QUAREL *, void **userData, const char *device);
typedef int (*QuarelMidiWriteRoutine)(QUAREL *, void *userData, const unsigned char *buf, int count);
typedef int (*QuarelMidiOutCloseRoutine)(QUAREL *, void *userData);
typedef const char *(*QuarelMidiErrorStringRoutine)(int code);

/* One row of an opcode table. */
typedef struct OpcodeEntry {
    const char *name;
    uint16_t dataSize;
    uint16_t threadFlags;
    const char *outputTypes;
    const char *inputTypes;
    SUBR initRoutine;
    SUBR controlRoutine;
    SUBR audioRoutine;
    UserOpcodeInfo *userOpcodeInfo;
    int nextIndex;
} OpcodeEntry;

/* One element of the list made by quarelNewOpcodeList. */
struct OpcodeListEntry {
    char *name; /* up to the first '.' */
    char *outputTypes;
    char *inputTypes;
};

/* First part of every opcode's data block. */
typedef struct OpcodeInstanceHeader {
    struct OpcodeInstanceHeader *nextInit;
    struct OpcodeInstanceHeader *nextPerf;
    SUBR iopadr;
    SUBR opadr;
    OpcodeStatement *statement;
    InstrumentInstance *instance;
} OpcodeInstanceHeader;

/* Working memory of an opcode, chained on its instrument instance. */
typedef struct AuxChunk {
    struct AuxChunk *next;
    uint32_t size;
    void *auxp;
    void *endp;
} AuxChunk;

/* The spectral stream of an "f" variable. The first eight fields match
   FsigChannelFrame; a reader works only when frameCount is newer than the
   count it last saw. */
struct FsigStream {
    int32_t fftSize;    /* N */
    int32_t sliding;    /* 1: one frame per sample of the period */
    int32_t binCount;   /* N/2 + 1, sliding streams only */
    int32_t overlap;    /* hop in samples */
    int32_t windowSize;
    int32_t windowType; /* 0 Hamming, 1 von Hann, 2 Kaiser, -n table n */
    int32_t format;     /* 0 amp-freq, 1 amp-phase, 3 tracks */
    uint32_t frameCount;
    AuxChunk frame;
};

/* A file an opcode keeps open with its instance. */
struct FdEntry {
    struct FdEntry *next;
    FileHandle *fd;
};

/* A sound file read by sndgetset/getsndin. The caller zero-fills it and sets
   the fields marked "in"; the caller closes fileHandle when done. */
struct SoundFileInput {
    void *soundFile;          /* SNDFILE *; NULL after a failure */
    MYFLT *readPos;           /* next sample of buffer to deliver */
    MYFLT *bufferEnd;         /* end of the valid samples in buffer */
    FileHandle *fileHandle;
    int bufferSamples;        /* samples per refill: whole frames of 4096 */
    int format;               /* in: encoding of a headerless file, or 0; out: the file's */
    int channel;              /* in: 1..n, or 32767 for all channels interleaved */
    int channelCount;
    int frameBytes;
    int fileType;             /* libsndfile major format >> 16 */
    int analysisOnly;         /* in: the requested sampleRate overrides the file's */
    int endOfFile;
    int sampleRate;           /* in (analysis only): requested rate; out: rate in use */
    int floatScaling;         /* in: also scale float data by floatScale */
    int64_t samplesRemaining;
    int64_t framesRemaining;
    int64_t framesToRead;
    MYFLT floatScale;         /* in */
    MYFLT skipTime;           /* in: seconds; negative inserts silence */
    char fileName[512];       /* in: a path or a name searched on SFDIR;SSDIR */
    MYFLT buffer[4096];
};

/* A data file loaded whole and shared by name (ldmemfile). */
struct LoadedFile {
    char name[256];           /* the name asked for: the cache key */
    unsigned char *begin;     /* the file's bytes */
    unsigned char *end;       /* begin + length */
    int32_t length;
    LoadedFile *next;         /* load order */
};

/* PVOC-EX analysis files: the format part and the analysis description of
   the fmt chunk, as stored (little-endian in the file). */
struct PvocWaveFormatEx {
    uint16_t formatTag;       /* 0xFFFE */
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
    uint16_t extensionSize;   /* 62 */
};

struct PvocAnalysisFormat {
    uint16_t wordFormat;      /* 0: 32-bit floats */
    uint16_t analysisFormat;  /* 0 amplitude and frequency, 1 amplitude and phase, 2 complex */
    uint16_t sourceFormat;    /* 1 PCM, 3 float */
    uint16_t windowType;      /* 0 default, 1 Hamming, 2 Hann, 3 Kaiser, 4 rectangular, 5 custom */
    uint32_t analysisBins;    /* N / 2 + 1 */
    uint32_t windowLength;
    uint32_t overlap;
    uint32_t frameAlign;      /* bytes of one channel's frame: bins * 8 */
    float analysisRate;
    float windowParam;
};

/* A PVOC-EX analysis held in memory and shared by name (PVOCEX_LoadFile). */
struct LoadedPvocexFile {
    char name[256];
    LoadedPvocexFile *next;
    float *data;              /* frames of N + 2 floats, channels interleaved by frame */
    uint32_t frameCount;      /* frames of all channels together */
    int format;               /* 0 amplitude and frequency */
    int fftSize;
    int overlap;
    int windowSize;
    int windowType;           /* fsig numbering: 0 Hamming, 1 Hann, 2 Kaiser */
    int channels;
    MYFLT sampleRate;
};

/* A sound file decoded to floats and shared by name (quarelLoadSoundFile). */
struct LoadedSoundFile {
    char *name;               /* the name asked for: the cache key */
    LoadedSoundFile *next;    /* same hash bucket */
    char *fullName;
    int32_t frameCount;
    double sampleRate;
    int channelCount;
    int sampleFormat;         /* libsndfile encoding code */
    int fileType;             /* libsndfile major format >> 16 */
    int loopMode;             /* 0 none, 1 off, 2 forward, 3 backward, 4 both ways */
    double startOffset;       /* frames */
    double loopStart;
    double loopEnd;
    double baseFrequency;     /* Hz; 1.0 without instrument data */
    double scale;             /* amplitude factor; 1.0 without instrument data */
    float data[1];            /* frameCount * channelCount samples, then a 0 */
};

/* Spin lock word of the engine (see quarelSpinLock*). */
typedef volatile int QuarelSpinLock;

/* Configuration-variable types. */
#define QUAREL_CFG_INTEGER 1
#define QUAREL_CFG_BOOLEAN 2
#define QUAREL_CFG_FLOAT 3
#define QUAREL_CFG_DOUBLE 4
#define QUAREL_CFG_MYFLT 5
#define QUAREL_CFG_STRING 6

/* Configuration-variable flags. */
enum { cfgPowerOfTwo = 1 };

/* Configuration-variable result codes. */
#define QUAREL_CFG_SUCCESS 0
#define QUAREL_CFG_INVALID_NAME (-1)
#define QUAREL_CFG_INVALID_TYPE (-2)
#define QUAREL_CFG_INVALID_FLAG (-3)
#define QUAREL_CFG_NULL_POINTER (-4)
#define QUAREL_CFG_TOO_HIGH (-5)
#define QUAREL_CFG_TOO_LOW (-6)
#define QUAREL_CFG_NOT_POWER_OF_TWO (-7)
#define QUAREL_CFG_INVALID_BOOLEAN (-8)
#define QUAREL_CFG_MEMORY (-9)
#define QUAREL_CFG_STRING_LENGTH (-10)

/* A named, typed setting bound to storage its creator owns. */
struct ConfigurationVariable {
    ConfigurationVariable *next;
    char *name;
    void *data;
    int type;
    int flags;
    char *shortDescription; /* NULL when none */
    char *longDescription;  /* NULL when none */
    union {
        struct { int32_t minimum, maximum; } i; /* QUAREL_CFG_INTEGER */
        struct { float minimum, maximum; } f;   /* QUAREL_CFG_FLOAT, QUAREL_CFG_MYFLT */
        struct { double minimum, maximum; } d;  /* QUAREL_CFG_DOUBLE */
        struct { int32_t maxLength; } s;        /* QUAREL_CFG_STRING, NUL included */
    } limits;
};

/* A started timer: wall-clock seconds and processor clock at its start. */
struct TimerStruct {
    int64_t realStart;
    uint64_t cpuStart;
};

/* Mersenne Twister state: index of the next word, then the 624 words. */
typedef struct RandMTState {
    int mti;
    uint32_t mt[624];
} RandMTState;

/* The options record. */
typedef struct EngineOptions {
    int debug;
    int soundInput;
    int soundOutput;
    int writeHeader;
    int fileType;
    int inputBufferSize;
    int outputBufferSize;
    int inputFormat;
    int sampleFormat;
    int sampleSize;
    int displays;
    int asciiGraphs;
    int postscriptGraphs;
    int messageLevel;
    int beatMode;
    int commandTempo;
    int hardwareBufferSize;
    int useQlscore;
    int lineEvents;
    int realtimeEvents;
    int midiDeviceInput;
    int midiFileInput;
    int remoteMidiInput;
    int ringBell;
    int terminateOnMidiEnd;
    int rewriteHeader;
    int heartbeat;
    int deferGen01;
    int expressionOpt;
    float srOverride;
    float krOverride;
    char *inputName;
    char *outputName;
    Corfile *playScore;
    char *lineEventsDevice;
    char *midiDevice;
    char *midiFileName;
    char *midiOutDevice;
    char *midiOutFileName;
    int midiKey;
    int midiKeyCps;
    int midiKeyOct;
    int midiKeyPch;
    int midiVelocity;
    int midiVelocityAmp;
    int noDefaultPaths;
    int numThreads;
    int syntaxCheckOnly;
    int documentLineNumbers;
    int newParser;
    int calculateWeights;
} EngineOptions;

/* The engine instance record. */
struct QUAREL_ {
    /* ---- function table (246 slots, fixed order) ---- */
    int (*quarelGetVersion)(void); /* 0 */
    int (*quarelGetAPIVersion)(void); /* 1 */
    void *(*quarelGetHostData)(QUAREL *); /* 2 */
    void (*quarelSetHostData)(QUAREL *, void *hostData); /* 3 */
    QUAREL *(*quarelCreate)(void *hostData); /* 4 */
    int (*quarelCompile)(QUAREL *, int argc, char **argv); /* 5 */
    int (*quarelPerform)(QUAREL *); /* 6 */
    int (*quarelPerformKsmps)(QUAREL *); /* 7 */
    int (*quarelPerformBuffer)(QUAREL *); /* 8 */
    int (*quarelCleanup)(QUAREL *); /* 9 */
    void (*quarelReset)(QUAREL *); /* 10 */
    void (*quarelDestroy)(QUAREL *); /* 11 */
    MYFLT (*quarelGetSr)(QUAREL *); /* 12 */
    MYFLT (*quarelGetKr)(QUAREL *); /* 13 */
    int (*quarelGetKsmps)(QUAREL *); /* 14 */
    int (*quarelGetNchnls)(QUAREL *); /* 15 */
    int (*quarelGetSampleFormat)(QUAREL *); /* 16 */
    int (*quarelGetSampleSize)(QUAREL *); /* 17 */
    int (*quarelGetInputBufferSize)(QUAREL *); /* 18 */
    int (*quarelGetOutputBufferSize)(QUAREL *); /* 19 */
    MYFLT *(*quarelGetInputBuffer)(QUAREL *); /* 20 */
    MYFLT *(*quarelGetOutputBuffer)(QUAREL *); /* 21 */
    MYFLT *(*quarelGetSpin)(QUAREL *); /* 22 */
    MYFLT *(*quarelGetSpout)(QUAREL *); /* 23 */
    double (*quarelGetScoreTime)(QUAREL *); /* 24 */
    void (*quarelSetMakeXYinCallback)(QUAREL *, QuarelMakeXYinRoutine routine); /* 25 */
    void (*quarelSetReadXYinCallback)(QUAREL *, QuarelReadXYinRoutine routine); /* 26 */
    void (*quarelSetKillXYinCallback)(QUAREL *, QuarelKillXYinRoutine routine); /* 27 */
    int (*quarelIsScorePending)(QUAREL *); /* 28 */
    void (*quarelSetScorePending)(QUAREL *, int pending); /* 29 */
    MYFLT (*quarelGetScoreOffsetSeconds)(QUAREL *); /* 30 */
    void (*quarelSetScoreOffsetSeconds)(QUAREL *, MYFLT seconds); /* 31 */
    void (*quarelRewindScore)(QUAREL *); /* 32 */
    void (*quarelMessage)(QUAREL *, const char *format, ...); /* 33 */
    void (*quarelMessageS)(QUAREL *, int attr, const char *format, ...); /* 34 */
    void (*quarelMessageV)(QUAREL *, int attr, const char *format, va_list args); /* 35 */
    void (*quarelDeleteUtilityList)(QUAREL *, char **list); /* 36 */
    void (*quarelDeleteChannelList)(QUAREL *, ChannelListItem *list); /* 37 */
    void (*quarelSetMessageCallback)(QUAREL *, QuarelMessageRoutine routine); /* 38 */
    void (*quarelDeleteCfgVarList)(ConfigurationVariable **list); /* 39 */
    int (*quarelGetMessageLevel)(QUAREL *); /* 40 */
    void (*quarelSetMessageLevel)(QUAREL *, int messageLevel); /* 41 */
    void (*quarelInputMessage)(QUAREL *, const char *message); /* 42 */
    void (*quarelKeyPress)(QUAREL *, char c); /* 43 */
    void (*quarelSetInputValueCallback)(QUAREL *, QuarelInputValueRoutine routine); /* 44 */
    void (*quarelSetOutputValueCallback)(QUAREL *, QuarelOutputValueRoutine routine); /* 45 */
    int (*quarelScoreEvent)(QUAREL *, char type, const MYFLT *pFields, int numFields); /* 46 */
    int (*quarelScoreEventAbsolute)(QUAREL *, char type, const MYFLT *pFields, int numFields, double timeOffset); /* 47 */
    void (*quarelSetExternalMidiInOpenCallback)(QUAREL *, QuarelMidiInOpenRoutine routine); /* 48 */
    void (*quarelSetExternalMidiReadCallback)(QUAREL *, QuarelMidiReadRoutine routine); /* 49 */
    void (*quarelSetExternalMidiInCloseCallback)(QUAREL *, QuarelMidiInCloseRoutine routine); /* 50 */
    void (*quarelSetExternalMidiOutOpenCallback)(QUAREL *, QuarelMidiOutOpenRoutine routine); /* 51 */
    void (*quarelSetExternalMidiWriteCallback)(QUAREL *, QuarelMidiWriteRoutine routine); /* 52 */
    void (*quarelSetExternalMidiOutCloseCallback)(QUAREL *, QuarelMidiOutCloseRoutine routine); /* 53 */
    void (*quarelSetExternalMidiErrorStringCallback)(QUAREL *, QuarelMidiErrorStringRoutine routine); /* 54 */
    int (*quarelSetIsGraphable)(QUAREL *, int isGraphable); /* 55 */
    void (*quarelSetMakeGraphCallback)(QUAREL *, QuarelMakeGraphRoutine routine); /* 56 */
    void (*quarelSetDrawGraphCallback)(QUAREL *, QuarelDrawGraphRoutine routine); /* 57 */
    void (*quarelSetKillGraphCallback)(QUAREL *, QuarelKillGraphRoutine routine); /* 58 */
    void (*quarelSetExitGraphCallback)(QUAREL *, QuarelExitGraphRoutine routine); /* 59 */
    int (*quarelNewOpcodeList)(QUAREL *, OpcodeListEntry **list); /* 60 */
    void (*quarelDisposeOpcodeList)(QUAREL *, OpcodeListEntry *list); /* 61 */
    int (*quarelAppendOpcode)(QUAREL *, const char *name, int dataSize, int threadFlags, const char *outputTypes, const char *inputTypes, SUBR initRoutine, SUBR controlRoutine, SUBR audioRoutine); /* 62 */
    int (*quarelAppendOpcodes)(QUAREL *, const OpcodeEntry *rows, int count); /* 63 */
    int (*quarelOpenLibrary)(void **library, const char *path); /* 64 */
    int (*quarelCloseLibrary)(void *library); /* 65 */
    void *(*quarelGetLibrarySymbol)(void *library, const char *symbolName); /* 66 */
    int (*quarelYield)(QUAREL *); /* 67 */
    void (*quarelSetYieldCallback)(QUAREL *, QuarelYieldRoutine routine); /* 68 */
    const char *(*quarelGetEnv)(QUAREL *, const char *name); /* 69 */
    char *(*quarelFindInputFile)(QUAREL *, const char *name, const char *envList); /* 70 */
    char *(*quarelFindOutputFile)(QUAREL *, const char *name, const char *envList); /* 71 */
    void (*quarelSetPlayopenCallback)(QUAREL *, QuarelPlayOpenRoutine routine); /* 72 */
    void (*quarelSetRtplayCallback)(QUAREL *, QuarelRtPlayRoutine routine); /* 73 */
    void (*quarelSetRecopenCallback)(QUAREL *, QuarelRecordOpenRoutine routine); /* 74 */
    void (*quarelSetRtrecordCallback)(QUAREL *, QuarelRtRecordRoutine routine); /* 75 */
    void (*quarelSetRtcloseCallback)(QUAREL *, QuarelRtCloseRoutine routine); /* 76 */
    void (*quarelAuxAlloc)(QUAREL *, size_t size, AuxChunk *chunk); /* 77 */
    void *(*mmalloc)(QUAREL *, size_t size); /* 78 */
    void *(*mcalloc)(QUAREL *, size_t size); /* 79 */
    void *(*mrealloc)(QUAREL *, void *block, size_t size); /* 80 */
    void (*mfree)(QUAREL *, void *block); /* 81 */
    void (*dispset)(QUAREL *, GraphWindow *window, MYFLT *samples, int pointCount, const char *caption, int waitFlag, const char *name); /* 82 */
    void (*display)(QUAREL *, GraphWindow *window); /* 83 */
    int (*dispexit)(QUAREL *); /* 84 */
    MYFLT (*intpow)(MYFLT x, int n); /* 85 */
    LoadedFile *(*ldmemfile)(QUAREL *, const char *name); /* 86 */
    int (*strarg2insno)(QUAREL *, void *argument, int isString); /* 87 */
    char *(*strarg2name)(QUAREL *, char *buffer, void *argument, const char *baseName, int isString); /* 88 */
    int (*hfgens)(QUAREL *, FunctionTable **table, EventBlock *event, int allowAutoNumber); /* 89 */
    int (*insert_score_event)(QUAREL *, const EventBlock *event, double timeOffset); /* 90 */
    int (*quarelFTAlloc)(QUAREL *, int tableNumber, int length); /* 91 */
    int (*quarelFTDelete)(QUAREL *, int tableNumber); /* 92 */
    FunctionTable *(*quarelFTFind)(QUAREL *, MYFLT *argument); /* 93 */
    FunctionTable *(*quarelFTFindP)(QUAREL *, MYFLT *argument); /* 94 */
    FunctionTable *(*quarelFTnp2Find)(QUAREL *, MYFLT *argument); /* 95 */
    int (*quarelGetTable)(QUAREL *, MYFLT **values, int tableNumber); /* 96 */
    LoadedSoundFile *(*quarelLoadSoundFile)(QUAREL *, const char *name, void *sfInfo); /* 97 */
    const char *(*getstrformat)(int format); /* 98 */
    int (*sfsampsize)(int format); /* 99 */
    const char *(*type2string)(int type); /* 100 */
    void *(*SAsndgetset)(QUAREL *, const char *name, SoundFileInput **input, MYFLT *startTime, MYFLT *duration, MYFLT *sampleRate, int channel); /* 101 */
    void *(*sndgetset)(QUAREL *, SoundFileInput *input); /* 102 */
    int (*getsndin)(QUAREL *, void *soundFile, MYFLT *destination, int count, SoundFileInput *input); /* 103 */
    int (*rewriteheader)(void *soundFile); /* 104 */
    int (*quarelRand31)(int *seed); /* 105 */
    void (*fdrecord)(QUAREL *, FdEntry *entry); /* 106 */
    void (*fdclose)(QUAREL *, FdEntry *entry); /* 107 */
    void (*quarelSetDebug)(QUAREL *, int debug); /* 108 */
    int (*quarelGetDebug)(QUAREL *); /* 109 */
    int (*quarelTableLength)(QUAREL *, int table); /* 110 */
    MYFLT (*quarelTableGet)(QUAREL *, int table, int index); /* 111 */
    void (*quarelTableSet)(QUAREL *, int table, int index, MYFLT value); /* 112 */
    void *(*quarelCreateThread)(QuarelThreadRoutine routine, void *userData); /* 113 */
    uintptr_t (*quarelJoinThread)(void *thread); /* 114 */
    void *(*quarelCreateThreadLock)(void); /* 115 */
    void (*quarelDestroyThreadLock)(void *lock); /* 116 */
    int (*quarelWaitThreadLock)(void *lock, size_t milliseconds); /* 117 */
    int (*quarelNotifyThreadLock)(void *lock); /* 118 */
    int (*quarelWaitThreadLockNoTimeout)(void *lock); /* 119 */
    void (*quarelSleep)(size_t milliseconds); /* 120 */
    void (*quarelInitTimerStruct)(TimerStruct *timer); /* 121 */
    double (*quarelGetRealTime)(TimerStruct *timer); /* 122 */
    double (*quarelGetCPUTime)(TimerStruct *timer); /* 123 */
    uint32_t (*quarelGetRandomSeedFromTime)(void); /* 124 */
    void (*quarelSeedRandMT)(RandMTState *state, const uint32_t *keys, uint32_t countOrSeed); /* 125 */
    uint32_t (*quarelRandMT)(RandMTState *state); /* 126 */
    int (*quarelPerformKsmpsAbsolute)(QUAREL *); /* 127 */
    const char *(*quarelLocalizeString)(const char *text); /* 128 */
    int (*quarelCreateGlobalVariable)(QUAREL *, const char *name, size_t size); /* 129 */
    void *(*quarelQueryGlobalVariable)(QUAREL *, const char *name); /* 130 */
    void *(*quarelQueryGlobalVariableNoCheck)(QUAREL *, const char *name); /* 131 */
    int (*quarelDestroyGlobalVariable)(QUAREL *, const char *name); /* 132 */
    int (*quarelCreateConfigurationVariable)(QUAREL *, const char *name, void *storage, int type, int flags, const void *minimum, const void *maximum, const char *shortDescription, const char *longDescription); /* 133 */
    int (*quarelSetConfigurationVariable)(QUAREL *, const char *name, const void *value); /* 134 */
    int (*quarelParseConfigurationVariable)(QUAREL *, const char *name, const char *value); /* 135 */
    ConfigurationVariable *(*quarelQueryConfigurationVariable)(QUAREL *, const char *name); /* 136 */
    ConfigurationVariable **(*quarelListConfigurationVariables)(QUAREL *); /* 137 */
    int (*quarelDeleteConfigurationVariable)(QUAREL *, const char *name); /* 138 */
    const char *(*quarelCfgErrorCodeToString)(int code); /* 139 */
    int (*quarelGetSizeOfMYFLT)(void); /* 140 */
    void **(*quarelGetRtRecordUserData)(QUAREL *); /* 141 */
    void **(*quarelGetRtPlayUserData)(QUAREL *); /* 142 */
    MYFLT (*quarelGetInverseComplexFFTScale)(QUAREL *, int size); /* 143 */
    MYFLT (*quarelGetInverseRealFFTScale)(QUAREL *, int size); /* 144 */
    void (*quarelComplexFFT)(QUAREL *, MYFLT *buffer, int size); /* 145 */
    void (*quarelInverseComplexFFT)(QUAREL *, MYFLT *buffer, int size); /* 146 */
    void (*quarelRealFFT)(QUAREL *, MYFLT *buffer, int size); /* 147 */
    void (*quarelInverseRealFFT)(QUAREL *, MYFLT *buffer, int size); /* 148 */
    void (*quarelRealFFTMult)(QUAREL *, MYFLT *output, MYFLT *input1, MYFLT *input2, int size, MYFLT scale); /* 149 */
    void (*quarelRealFFTnp2)(QUAREL *, MYFLT *buffer, int size); /* 150 */
    void (*quarelInverseRealFFTnp2)(QUAREL *, MYFLT *buffer, int size); /* 151 */
    int (*quarelAddUtility)(QUAREL *, const char *name, QuarelUtilityRoutine routine); /* 152 */
    int (*quarelRunUtility)(QUAREL *, const char *name, int argc, char **argv); /* 153 */
    char **(*quarelListUtilities)(QUAREL *); /* 154 */
    int (*quarelSetUtilityDescription)(QUAREL *, const char *name, const char *description); /* 155 */
    const char *(*quarelGetUtilityDescription)(QUAREL *, const char *name); /* 156 */
    int (*quarelRegisterSenseEventCallback)(QUAREL *, QuarelSenseEventRoutine routine, void *userData); /* 157 */
    int (*quarelRegisterDeinitCallback)(QUAREL *, void *dataBlock, QuarelDeinitRoutine routine); /* 158 */
    int (*quarelRegisterResetCallback)(QUAREL *, void *userData, QuarelResetRoutine routine); /* 159 */
    FileHandle *(*quarelCreateFileHandle)(QUAREL *, void *openHandle, int openType, const char *fullName); /* 160 */
    FileHandle *(*quarelFileOpen)(QUAREL *, void *handle, int openType, const char *name, void *parameter, const char *envList); /* 161 */
    const char *(*quarelGetFileName)(FileHandle *file); /* 162 */
    int (*quarelFileClose)(QUAREL *, FileHandle *file); /* 163 */
    int (*pvoc_createfile)(QUAREL *, const char *name, int fftSize, int overlap, int channels, int format, int sampleRate, int sampleType, int windowType, MYFLT windowParam, const MYFLT *customWindow, int windowLength); /* 164 */
    int (*pvoc_openfile)(QUAREL *, const char *name, PvocAnalysisFormat *analysisFormat, PvocWaveFormatEx *waveFormat); /* 165 */
    int (*pvoc_closefile)(QUAREL *, int index); /* 166 */
    int (*pvoc_putframes)(QUAREL *, int index, const MYFLT *frames, int count); /* 167 */
    int (*pvoc_getframes)(QUAREL *, int index, MYFLT *frames, int count); /* 168 */
    int (*pvoc_framecount)(QUAREL *, int index); /* 169 */
    int (*pvoc_fseek)(QUAREL *, int index, int frame); /* 170 */
    const char *(*pvoc_errorstr)(QUAREL *); /* 171 */
    int (*PVOCEX_LoadFile)(QUAREL *, const char *name, LoadedPvocexFile *destination); /* 172 */
    const char *(*quarelGetOpcodeName)(void *dataBlock); /* 173 */
    int (*quarelGetInputArgCnt)(void *dataBlock); /* 174 */
    int (*quarelGetInputArgAMask)(void *dataBlock); /* 175 */
    int (*quarelGetInputArgSMask)(void *dataBlock); /* 176 */
    const char *(*quarelGetInputArgName)(void *dataBlock, int n); /* 177 */
    int (*quarelGetOutputArgCnt)(void *dataBlock); /* 178 */
    int (*quarelGetOutputArgAMask)(void *dataBlock); /* 179 */
    int (*quarelGetOutputArgSMask)(void *dataBlock); /* 180 */
    const char *(*quarelGetOutputArgName)(void *dataBlock, int n); /* 181 */
    int (*quarelSetReleaseLength)(void *dataBlock, int periods); /* 182 */
    MYFLT (*quarelSetReleaseLengthSeconds)(void *dataBlock, MYFLT seconds); /* 183 */
    int (*quarelGetMidiChannelNumber)(void *dataBlock); /* 184 */
    MidiChannelState *(*quarelGetMidiChannel)(void *dataBlock); /* 185 */
    int (*quarelGetMidiNoteNumber)(void *dataBlock); /* 186 */
    int (*quarelGetMidiVelocity)(void *dataBlock); /* 187 */
    int (*quarelGetReleaseFlag)(void *dataBlock); /* 188 */
    double (*quarelGetOffTime)(void *dataBlock); /* 189 */
    MYFLT *(*quarelGetPFields)(void *dataBlock); /* 190 */
    int (*quarelGetInstrumentNumber)(void *dataBlock); /* 191 */
    void (*quarelDie)(QUAREL *, const char *format, ...); /* 192 */
    int (*quarelInitError)(QUAREL *, const char *format, ...); /* 193 */
    int (*quarelPerfError)(QUAREL *, const char *format, ...); /* 194 */
    void (*quarelWarning)(QUAREL *, const char *format, ...); /* 195 */
    void (*quarelDebugMsg)(QUAREL *, const char *format, ...); /* 196 */
    void (*quarelLongJmp)(QUAREL *, int code); /* 197 */
    void (*quarelErrorMsg)(QUAREL *, const char *format, ...); /* 198 */
    void (*quarelErrMsgV)(QUAREL *, const char *prefix, const char *format, va_list args); /* 199 */
    int (*quarelGetChannelPtr)(QUAREL *, MYFLT **data, const char *name, int type); /* 200 */
    int (*quarelListChannels)(QUAREL *, ChannelListItem **list); /* 201 */
    int (*quarelSetControlChannelParams)(QUAREL *, const char *name, int type, MYFLT dflt, MYFLT minimum, MYFLT maximum); /* 202 */
    int (*quarelGetControlChannelParams)(QUAREL *, const char *name, MYFLT *dflt, MYFLT *minimum, MYFLT *maximum); /* 203 */
    int (*quarelChanIKSet)(QUAREL *, MYFLT value, int index); /* 204 */
    int (*quarelChanOKGet)(QUAREL *, MYFLT *value, int index); /* 205 */
    int (*quarelChanIASet)(QUAREL *, const MYFLT *samples, int index); /* 206 */
    int (*quarelChanOAGet)(QUAREL *, MYFLT *samples, int index); /* 207 */
    void (*dispinit)(QUAREL *); /* 208 */
    void *(*quarelCreateMutex)(int isRecursive); /* 209 */
    int (*quarelLockMutexNoWait)(void *mutex); /* 210 */
    int (*quarelLockMutex)(void *mutex); /* 211 */
    int (*quarelUnlockMutex)(void *mutex); /* 212 */
    void (*quarelDestroyMutex)(void *mutex); /* 213 */
    long (*quarelRunCommand)(const char *const *argv, int noWait); /* 214 */
    void *(*quarelGetCurrentThreadId)(void); /* 215 */
    void (*quarelSetChannelIOCallback)(QUAREL *, QuarelChannelIoRoutine routine); /* 216 */
    int (*quarelSetCallback)(QUAREL *, QuarelHostCallback routine, void *userData, unsigned int typeMask); /* 217 */
    void (*quarelRemoveCallback)(QUAREL *, QuarelHostCallback routine); /* 218 */
    int (*quarelPvsinSet)(QUAREL *, const FsigChannelFrame *frame, int index); /* 219 */
    int (*quarelPvsoutGet)(QUAREL *, FsigChannelFrame *frame, int index); /* 220 */
    void (*quarelSetInternalYieldCallback)(QUAREL *, QuarelYieldRoutine routine); /* 221 */
    void *(*quarelCreateBarrier)(unsigned int threadCount); /* 222 */
    int (*quarelDestroyBarrier)(void *barrier); /* 223 */
    int (*quarelWaitBarrier)(void *barrier); /* 224 */
    FileHandle *(*quarelFileOpenWithType)(QUAREL *, void *handle, int openType, const char *name, void *parameter, const char *envList, int fileTypeCode, int isTemporary); /* 225 */
    int (*type2qlfiletype)(int type, int format); /* 226 */
    LoadedFile *(*ldmemfile2)(QUAREL *, const char *name, int fileTypeCode); /* 227 */
    void (*quarelNotifyFileOpened)(QUAREL *, const char *path, int fileTypeCode, int isOutput, int isTemporary); /* 228 */
    int (*sftype2qlfiletype)(int sfFormat); /* 229 */
    int (*insert_score_event_at_sample)(QUAREL *, const EventBlock *event, int64_t sampleOffset); /* 230 */
    void *(*quarelGetChannelLock)(QUAREL *, const char *name, int type); /* 231 */
    LoadedFile *(*ldmemfile2withCB)(QUAREL *, const char *name, int fileTypeCode, QuarelLoadedFileRoutine callback); /* 232 */
    void (*quarelAddSpinSample)(QUAREL *, int frame, int channel, MYFLT sample); /* 233 */
    MYFLT (*quarelGetSpoutSample)(QUAREL *, int frame, int channel); /* 234 */
    int (*quarelChanIKSetValue)(QUAREL *, int index, MYFLT value); /* 235 */
    MYFLT (*quarelChanOKGetValue)(QUAREL *, int index); /* 236 */
    int (*quarelChanIASetSample)(QUAREL *, int index, int frame, MYFLT sample); /* 237 */
    MYFLT (*quarelChanOAGetSample)(QUAREL *, int index, int frame); /* 238 */
    void (*quarelStop)(QUAREL *); /* 239 */
    NamedGen *(*quarelGetNamedGens)(QUAREL *); /* 240 */
    MYFLT (*quarelPow2)(QUAREL *, MYFLT x); /* 241 */
    CircularBuffer *(*quarelCreateCircularBuffer)(QUAREL *, int slotCount); /* 242 */
    int (*quarelReadCircularBuffer)(QUAREL *, CircularBuffer *buffer, void *destination, int items); /* 243 */
    int (*quarelWriteCircularBuffer)(QUAREL *, CircularBuffer *buffer, const void *source, int items); /* 244 */
    void (*quarelFreeCircularBuffer)(QUAREL *, CircularBuffer *buffer); /* 245 */
    /* ---- reserved slots ---- */
    void (*reserved[QL_RESERVED_SLOTS])(void);
    char *loaderMessages;
    int holdLoaderMessages;
    void *messageBuffer;         /* the enabled message buffer, or NULL; survives reset */
    /* ---- end of the head kept by reset ---- */

    OpcodeInstanceHeader *currentInitOpcode;
    OpcodeInstanceHeader *currentPerfOpcode;
    int ksmps;
    int globalKsmps;
    int nchnls;
    int spoutactive;
    int64_t kcounter;
    int64_t globalKcounter;
    int reinitFlag;
    int tieFlag;
    float sr;
    float onedsr;
    float sicvt;
    float tpidsr;
    float pidsr;
    float mpidsr;
    float mtpdsr;
    float kr;
    float globalKr;
    float onedkr;
    float maxLenByKr;            /* 16777216 / kr: phase step per period of 1 Hz */
    float ksmpsReciprocal;       /* 1 / ksmps */
    float zeroDbfs;
    float dbfsToOne;
    int64_t currentTimeSamples;
    double currentBeat;
    /* score clocks (event sensing; the template loader resets them) */
    double beatIncrement;        /* beats added per control period */
    int64_t beatTimeSamples;     /* samples per beat under beat mode */
    double previousSegmentBeat;
    double currentSegmentBeat;
    double nextEventBeat;
    double currentSegmentTime;   /* seconds */
    double nextEventTime;
    double sectionTimeOffset;    /* seconds at which the current section began */
    double sectionBeatOffset;
    int64_t cyclesRemaining;     /* periods until the pending score event */
    int64_t advanceCount;        /* periods still to skip (fast-forward) */
    QuarelSpinLock spoutBufferLock;
    QuarelSpinLock spinBufferLock;
    StandardOpcodeGlobals *standardOpcodeGlobals;
    MYFLT *spin;
    MYFLT *spout;
    int nspout;
    int nspin;
    /* audio I/O: per-period transfers, buffer routines and output statistics */
    void (*spinTransfer)(QUAREL *);  /* fills spin once per period */
    void (*spoutTransfer)(QUAREL *); /* moves spout to the output once per period */
    int (*audioBufferRead)(QUAREL *, MYFLT *buffer, int nbytes);
    void (*audioBufferWrite)(QUAREL *, MYFLT *buffer, int nbytes); /* may dither in place */
    void *soundIoState;              /* SoundIoState, engine memory */
    MYFLT channelPeak[256];          /* per output channel: largest |sample| */
    uint32_t channelPeakPos[256];    /* output frame number where it was reached */
    int32_t outOfRangeCount[256];    /* samples beyond zeroDbfs */
    int16_t outOfRangeFlag;
    int16_t multichannel;            /* nchnls > 1 */
    int32_t buffersWritten;          /* output buffers handed to audioBufferWrite */
    EngineOptions *options;
    EventBlock *currentEvent;
    InstrumentInstance *currentInstance;
    void *hostData;
    void *rtRecordUserData;
    void *rtPlayUserData;
    uint32_t lcgSeed;
    int randSeed1;               /* 31-bit seed shared by opcodes */
    int randSeed2;               /* 31-bit seed taken from the clock */
    RandMTState randMTState;     /* the engine's Mersenne Twister */
    RandMTState *randMT;         /* points at randMTState */
    int strVarMaxLen;
    int stringVarWords;          /* words of one string variable (template loader) */
    int maxInstrumentNumber;
    int stringSetsMax;
    char **stringSets;
    InstrumentTemplate **instrumentTemplates;
    MidiChannelState *midiChannels[16];
    void *compileTimer;
    QuarelSpinLock memoryLock;
    int nchnls_i;

    /* host callback block (kept by reset) */
    int (*inputValueCallback)(QUAREL *, const char *name, MYFLT *value);
    int (*outputValueCallback)(QUAREL *, const char *name, MYFLT value);
    QuarelMessageRoutine messageCallback;
    void (*makeGraphCallback)(QUAREL *, GraphWindow *, const char *name);
    void (*drawGraphCallback)(QUAREL *, GraphWindow *);
    void (*killGraphCallback)(QUAREL *, GraphWindow *);
    int (*exitGraphCallback)(QUAREL *);
    QuarelYieldRoutine yieldCallback;
    void (*makeXYinCallback)(QUAREL *, XyInputWindow *, MYFLT x, MYFLT y);
    void (*readXYinCallback)(QUAREL *, XyInputWindow *);
    void (*killXYinCallback)(QUAREL *, XyInputWindow *);
    int (*qlscoreCallback)(QUAREL *);
    void (*fileOpenCallback)(QUAREL *, const char *name, int type, int isOutput, int isTemporary);
    QuarelChannelIoRoutine channelIoCallback; /* set by quarelSetChannelIOCallback; null: none */

    /* real-time audio routines (not kept by reset) */
    int (*playopenCallback)(QUAREL *, const RealtimeAudioParams *);
    void (*rtplayCallback)(QUAREL *, const MYFLT *buffer, int nbytes);
    int (*recopenCallback)(QUAREL *, const RealtimeAudioParams *);
    int (*rtrecordCallback)(QUAREL *, MYFLT *buffer, int nbytes);
    void (*rtcloseCallback)(QUAREL *);

    /* opcode registry */
    OpcodeEntry *opcodeEntries;
    int *opcodeHashBuckets;
    OpcodeEntry *opcodeEntriesEnd;

    HostCallbackEntry *hostCallbacks;
    void *errorJump;
    int initErrorCount;
    int syntaxErrorCount;
    int perfErrorCount;
    InstrumentInstance *activeAnchor; /* anchor record: its nxtact is the first active instance */
    InstrumentInstance *frstoff;      /* timed turn-offs, by off time */
    float cpuLoadTotal;               /* percent claimed by active notes */
    int scorePending;

    /* orchestra header values */
    float orcSr;
    float orcKr;
    float orcKsmps;              /* a float: a header ksmps of 10.5 must show */
    float orcZeroDbfs;
    int orcNchnls;
    int orcNchnlsI;

    UserOpcodeInfo *opcodeInfo;
    void *namedInstruments;
    void *stringPoolBuckets;
    void *stringPool;
    void *functionTables;        /* the table store (tables), null until first use */
    void *globalVariables;
    MemBlockHeader *memoryBlockList;
    MidiIoState *midiState;
    int messageAttributesEnabled;
    float scoreOffsetSeconds;
    int lastKey;
    int isGraphable;
    NamedGen *namedGens;
    ResetCallbackEntry *resetCallbacks;
    int hostAudioIO;
    int hostAudioBufferSize;
    int engineState;
    PluginModule *pluginModules;
    char *commandLineLibraries;

    /* set by the option decoder */
    int optionSource;            /* pass: 0 first/document, 1 command line again, 2 option file */
    char *orchestraName;
    char *scoreName;
    int orchestraOnly;           /* --orc: the single name is an orchestra */
    int initOnly;
    int peakChunks;
    int keepSortedScore;
    char *extractFileName;
    int ditherMode;              /* 0 none, 1 triangular, 2 uniform */
    int stdinUse;                /* 1 sound, 2 line events, 4 MIDI file, 8 MIDI device */
    int stdoutUse;               /* 1 sound */
    OptionMacro *orchestraMacros; /* newest first */
    OptionMacro *scoreMacros;
    char *weightInfoFile;
    char *weightDumpFile;
    char *weightsFile;
    char *idTitle;
    char *idCopyright;
    char *idSoftware;
    char *idArtist;
    char *idComment;
    char *idDate;
    int ignoreQlOptions;
    volatile int performStopRequested;
    EngineOptions engineOptions;
    int (*hostCallbackDispatcher)(QUAREL *, void *data, unsigned int type);
    const unsigned char *pearsonTable;
    unsigned int (*stringHash32)(const char *);
    QuarelYieldRoutine internalYieldCallback;

    /* per-subsystem state that plug-ins do not see */
    int foreignCallDepth; /* > 0 while host or plug-in code runs */
    int pendingJump;      /* fatal error raised by that code, raised on its return */
    void *environmentTable;                 /* 256 environment buckets, engine memory */
    void *searchPathCache;                  /* newest search-path entry first */
    ConfigurationVariable **cfgVarTable;    /* 256 buckets, platform allocator */
    UtilityEntry *utilityList;              /* registration order, engine memory */
    FileHandle *openFileList;               /* open files, newest first */
    void *tempFiles;                        /* temporary-file state, engine memory */
    void *documentState;         /* unified-document reader state, engine memory */
    int documentFlags;           /* qlOrcMask ... qlPlayScoMask */
    int orchestraLineOffset;     /* document line of the orchestra's first line */
    int scoreLineOffset;         /* document line before the score's first line */
    char *unifiedDocumentName;   /* document being compiled, for line messages */
    char *licenceText;           /* licence section of the document, engine memory */
    int optionOrigin;            /* 0 trusted; else a document or local option file is decoded */
    const char *optionOriginName; /* that document or file, for messages */
    int allowCommands;           /* allow_commands: those may run programs and load code too */
    WorkerThreadNode *workerThreads; /* extra performance threads, in start order */
    void *barrierStart;          /* all performance threads meet here before a period */
    void *barrierEnd;            /* ... and here after it */
    int performanceComplete;     /* 1 once the workers are to end */
    void *parallelState;         /* ParallelState of parallel performance, engine memory */
    Corfile *orchestraText;      /* orchestra handed to the compilers */
    Corfile *expandedOrchestra;  /* preprocessor output read by the lexer */
    char *sourceFileNames[64];   /* source file names by file index (platform allocator) */
    int udoDeclarationState;     /* place in an opcode declaration line; -1 outside */
    int instrumentHeaderFlag;    /* 1 while an instr line's names are read */
    void *compilerState;         /* CompilerState of the orchestra compilers, engine memory */
    void *readerState;           /* OrchestraReaderState of the first translator, engine memory */
    /* compiled orchestra (orchestra compilers; read by the template loader) */
    InstrumentTemplate *templateAnchor; /* head of the template list: next is instrument 0 */
    int maxOpcodeInstrumentNumber;      /* highest table slot for opcode bodies; -1 none */
    MYFLT *constantPool;                /* numeric constants, then the global pool */
    MYFLT *globalPoolBase;              /* constantPool - 1: argument index n is [n] */
    int *argumentIndexSpace;            /* every ArgumentIndexList; first word 0 */
    int poolConstantCount;
    int poolFixedSize;
    int poolAudioCount;
    int poolStringCount;
    int16_t labelCapacity;              /* most labels of one template (at least 5) */
    int16_t labelReferenceCapacity;     /* most label arguments of one template (at least 40) */
    void *labelOpcodes;                 /* instance allocator's label blocks (template loader) */
    void *labelReferences;              /* its (label number, argument slot) pairs */
    int tempCountA, tempCountK, tempCountI, tempCountB, tempCountb; /* expression temporaries */
    void *performanceState;
    void *scoreState;
    void *ioState;
    void *psGraphFile;           /* PostScript graph file while one is open (graphs) */
    MYFLT *fftDisplayBuffer;     /* 8192 floats: the spectrum every dispfft shows; null until the first (engine memory) */
    /* core opcodes: conversion tables (engine memory) and the rnd state */
    MYFLT *cpsOctTable;          /* 8192: frequency of octave 0 in 1/8192 steps */
    MYFLT *pow2Table;            /* 4096: 2^(j/4096 - 15) */
    MYFLT *log2Table;            /* 32769 over [0.25, 4]; null until logbtwo needs it */
    double rndState;             /* rnd and birnd; 0.5 at pre-compilation */
    /* core opcodes: pluck noise seeds (shared by every pluck, 1000 by default)
       and the delayr lines whose delayw has not been initialised, oldest first */
    uint32_t pluckSeed16;
    uint32_t pluckSeed15;
    void *pendingDelayrFirst;
    void *pendingDelayrLast;
    int pendingDelayrCount;
    int32_t reverbLoopSamples[6]; /* reverb's loop lengths, set at the first orchestra load */
    int32_t reverbLoopTotal;      /* their sum; 0 until then */
    /* core opcodes: the zak patch space (engine memory; null and 0 until zakinit) */
    MYFLT *zkStart;              /* zkLast + 1 control values */
    MYFLT *zaStart;              /* zaLast + 1 channels of ksmps samples */
    int32_t zkLast;
    int32_t zaLast;
    /* core opcodes: linear-prediction sources by slot (engine memory; null and 0 until lpslot or lpread) */
    struct LpcSource **lpcSlots;
    int lpcSlotCount;
    int currentLpcSlot;
    /* line events */
    int Linefd;                  /* descriptor read for line events: 0 stdin, -1 none */
    long linePipe;               /* process id of a "|" line-event command, 0 none */
    void *lineEventState;        /* LineEventState, engine memory; NULL until line input */
    void *remoteGlobals;         /* RemoteGlobals, engine memory; NULL until a remote opcode */
    /* performance: MIDI input as event sensing sees it */
    int midiTrackEnded;          /* the MIDI input track (file or remote) has ended */
    int extraMidiNoteOffs;       /* MIDI note-offs that found no playing note */
    int forcedMidiDecays;        /* MIDI notes cut short, for the MIDI file end report */
    /* channel bus: numbered channels (engine memory) and the named-channel table */
    int controlInCount, audioInCount, controlOutCount, audioOutCount;
    MYFLT *controlIn, *audioIn, *controlOut, *audioOut;
    int fsigInCount, fsigOutCount;
    FsigChannelFrame *fsigIn, *fsigOut;
    /* FFT tables, built per size on first use (engine memory) */
    uint32_t fftTableMask;       /* bit M: tables of size 2^M exist */
    MYFLT **fftCosineTables;     /* 32, by M: N/4 + 1 cosines */
    int16_t **fftBitReverseTables; /* 32, by M/2 */
    void **fftPlans;             /* 32, by M: the transforms' own twiddles */
    void *channelTable;          /* 256 buckets, platform allocator; null until the first channel */
    /* memory-loaded files (engine memory; null until the first load) */
    void *memoryFiles;
    int16_t *adsynSineTable;     /* 32768 values; built by the first adsyn */
    /* PVOC-EX files open through the pvoc_* service (platform allocator) */
    struct PvocFile **pvocFileTable;
    int32_t pvocFileTableSize;
    int32_t pvocLastError;       /* 0 or a negative code, see pvoc_errorstr */
    LoadedPvocexFile *pvocexFiles; /* PVOCEX_LoadFile's cache (engine memory) */
};

/* ---- exported functions ---- */

/* instance lifecycle and versions */
QL_API int quarelInitialize(int *argc, char ***argv, int flags);
QL_API QUAREL *quarelCreate(void *hostData);
QL_API int quarelPreCompile(QUAREL *);
QL_API void quarelReset(QUAREL *);
QL_API void quarelDestroy(QUAREL *);
QL_API int quarelQueryInterface(const char *name, void **iface, int *version);
QL_API int quarelGetVersion(void);
QL_API int quarelGetAPIVersion(void);
QL_API void *quarelGetHostData(QUAREL *);
QL_API void quarelSetHostData(QUAREL *, void *hostData);
QL_API int quarelYield(QUAREL *);
QL_API void quarelSetYieldCallback(QUAREL *, QuarelYieldRoutine);
QL_API int quarelRegisterResetCallback(QUAREL *, void *userData, QuarelResetRoutine routine);

/* compile: options, option files, unified documents, orchestra and score */
QL_API int quarelCompile(QUAREL *, int argc, char **argv);
QL_API int quarelCompileFromStrings(QUAREL *, const char *orchestra, const char *score,
                                    int argc, char **argv);

/* perform and end a performance (quarelStop: see the host API) */
QL_API int quarelPerform(QUAREL *);
QL_API int quarelPerformKsmps(QUAREL *);
QL_API int quarelPerformKsmpsAbsolute(QUAREL *);
QL_API int quarelPerformBuffer(QUAREL *);
QL_API int quarelCleanup(QUAREL *);
/* The errors reported since the last compile (the end report's "%d errors
   in performance"): init and performance errors, undefined instruments,
   failed score tables, score text the score reader dropped, fatal errors;
   not warnings. Still there after quarelCleanup, until the next compile. */
QL_API int quarelGetErrorCount(QUAREL *);
QL_API int quarelRegisterSenseEventCallback(QUAREL *, QuarelSenseEventRoutine routine,
                                            void *userData);
QL_API void singleThreadedLayer(QUAREL *, InstrumentInstance *start, InstrumentInstance *end);
QL_API void advanceINSDSPointer(InstrumentInstance **holder, int count);

/* host API: rates, buffers, options and score time */
QL_API MYFLT quarelGetSr(QUAREL *);
QL_API MYFLT quarelGetKr(QUAREL *);
QL_API int quarelGetKsmps(QUAREL *);
QL_API int quarelGetNchnls(QUAREL *);
QL_API MYFLT quarelGet0dBFS(QUAREL *);
QL_API int quarelGetStrVarMaxLen(QUAREL *);
QL_API int quarelGetSampleFormat(QUAREL *);
QL_API int quarelGetSampleSize(QUAREL *);
QL_API int quarelGetInputBufferSize(QUAREL *);
QL_API int quarelGetOutputBufferSize(QUAREL *);
QL_API const char *quarelGetOutputFileName(QUAREL *);
QL_API MYFLT *quarelGetSpin(QUAREL *);
QL_API MYFLT *quarelGetSpout(QUAREL *);
QL_API void quarelAddSpinSample(QUAREL *, int frame, int channel, MYFLT value);
QL_API MYFLT quarelGetSpoutSample(QUAREL *, int frame, int channel);

/* channel bus: numbered and named channels shared with the host */
QL_API int quarelChanIKSet(QUAREL *, MYFLT value, int index);
QL_API int quarelChanIKSetValue(QUAREL *, int index, MYFLT value);
QL_API int quarelChanOKGet(QUAREL *, MYFLT *value, int index);
QL_API MYFLT quarelChanOKGetValue(QUAREL *, int index);
QL_API int quarelChanIASet(QUAREL *, const MYFLT *samples, int index);
QL_API int quarelChanIASetSample(QUAREL *, int index, int frame, MYFLT sample);
QL_API int quarelChanOAGet(QUAREL *, MYFLT *samples, int index);
QL_API MYFLT quarelChanOAGetSample(QUAREL *, int index, int frame);
QL_API int quarelPvsinSet(QUAREL *, const FsigChannelFrame *frame, int index);
QL_API int quarelPvsoutGet(QUAREL *, FsigChannelFrame *frame, int index);
QL_API int quarelGetChannelPtr(QUAREL *, MYFLT **data, const char *name, int type);
QL_API void *quarelGetChannelLock(QUAREL *, const char *name, int type);
QL_API int quarelListChannels(QUAREL *, ChannelListItem **list);
QL_API void quarelDeleteChannelList(QUAREL *, ChannelListItem *list);
QL_API int quarelSetControlChannelParams(QUAREL *, const char *name, int type, MYFLT dflt, MYFLT minimum, MYFLT maximum);
QL_API int quarelGetControlChannelParams(QUAREL *, const char *name, MYFLT *dflt, MYFLT *minimum, MYFLT *maximum);
QL_API void quarelSetChannelIOCallback(QUAREL *, QuarelChannelIoRoutine routine);

QL_API double quarelGetScoreTime(QUAREL *);
QL_API int quarelIsScorePending(QUAREL *);
QL_API void quarelSetScorePending(QUAREL *, int pending);
QL_API MYFLT quarelGetScoreOffsetSeconds(QUAREL *);
QL_API NamedGen *quarelGetNamedGens(QUAREL *);
QL_API int quarelGetDebug(QUAREL *);
QL_API void quarelSetDebug(QUAREL *, int debug);
QL_API int quarelGetSizeOfMYFLT(void);
QL_API void **quarelGetRtRecordUserData(QUAREL *);
QL_API void **quarelGetRtPlayUserData(QUAREL *);
QL_API void quarelStop(QUAREL *);
QL_API void quarelKeyPress(QUAREL *, char c);
QL_API void quarelSetHostImplementedAudioIO(QUAREL *, int flag, int bufferSize);
QL_API int quarelSetIsGraphable(QUAREL *, int isGraphable);

/* host API: routine setters (MIDI device routines: after pre-compilation) */
QL_API void quarelSetInputValueCallback(QUAREL *, QuarelInputValueRoutine routine);
QL_API void quarelSetOutputValueCallback(QUAREL *, QuarelOutputValueRoutine routine);
QL_API void quarelSetMakeGraphCallback(QUAREL *, QuarelMakeGraphRoutine routine);
QL_API void quarelSetDrawGraphCallback(QUAREL *, QuarelDrawGraphRoutine routine);
QL_API void quarelSetKillGraphCallback(QUAREL *, QuarelKillGraphRoutine routine);
QL_API void quarelSetExitGraphCallback(QUAREL *, QuarelExitGraphRoutine routine);
QL_API void quarelSetMakeXYinCallback(QUAREL *, QuarelMakeXYinRoutine routine);
QL_API void quarelSetReadXYinCallback(QUAREL *, QuarelReadXYinRoutine routine);
QL_API void quarelSetKillXYinCallback(QUAREL *, QuarelKillXYinRoutine routine);
QL_API void quarelSetPlayopenCallback(QUAREL *, QuarelPlayOpenRoutine routine);
QL_API void quarelSetRtplayCallback(QUAREL *, QuarelRtPlayRoutine routine);
QL_API void quarelSetRecopenCallback(QUAREL *, QuarelRecordOpenRoutine routine);
QL_API void quarelSetRtrecordCallback(QUAREL *, QuarelRtRecordRoutine routine);
QL_API void quarelSetRtcloseCallback(QUAREL *, QuarelRtCloseRoutine routine);
QL_API void quarelSetQlscoreCallback(QUAREL *, int (*routine)(QUAREL *));
QL_API void quarelSetFileOpenCallback(QUAREL *, void (*routine)(QUAREL *, const char *path,
                                                                int fileTypeCode, int isOutput,
                                                                int isTemporary));
QL_API void quarelSetExternalMidiInOpenCallback(QUAREL *, QuarelMidiInOpenRoutine routine);
QL_API void quarelSetExternalMidiReadCallback(QUAREL *, QuarelMidiReadRoutine routine);
QL_API void quarelSetExternalMidiInCloseCallback(QUAREL *, QuarelMidiInCloseRoutine routine);
QL_API void quarelSetExternalMidiOutOpenCallback(QUAREL *, QuarelMidiOutOpenRoutine routine);
QL_API void quarelSetExternalMidiWriteCallback(QUAREL *, QuarelMidiWriteRoutine routine);
QL_API void quarelSetExternalMidiOutCloseCallback(QUAREL *, QuarelMidiOutCloseRoutine routine);
QL_API void quarelSetExternalMidiErrorStringCallback(QUAREL *, QuarelMidiErrorStringRoutine routine);
QL_API const char *quarelExternalMidiErrorString(QUAREL *, int code);

/* host API: calls an opcode makes on its own data block */
QL_API MidiChannelState *quarelGetMidiChannel(void *dataBlock);
QL_API int quarelGetMidiChannelNumber(void *dataBlock);
QL_API int quarelGetMidiNoteNumber(void *dataBlock);
QL_API int quarelGetMidiVelocity(void *dataBlock);
QL_API int quarelGetReleaseFlag(void *dataBlock);
QL_API double quarelGetOffTime(void *dataBlock);
QL_API MYFLT *quarelGetPFields(void *dataBlock);
QL_API int quarelGetInstrumentNumber(void *dataBlock);
QL_API int quarelSetReleaseLength(void *dataBlock, int periods);
QL_API MYFLT quarelSetReleaseLengthSeconds(void *dataBlock, MYFLT seconds);

/* host API: score events, score offset and line input (at most 1998 p-fields) */
QL_API int quarelScoreEvent(QUAREL *, char type, const MYFLT *pFields, int numFields);
QL_API int quarelScoreEventAbsolute(QUAREL *, char type, const MYFLT *pFields, int numFields,
                                    double timeOffset);
QL_API void quarelSetScoreOffsetSeconds(QUAREL *, MYFLT seconds);
QL_API void quarelRewindScore(QUAREL *);
QL_API void quarelInputMessage(QUAREL *, const char *message);

/* host API: tables (a missing table or an index outside it reads 0) */
QL_API int quarelTableLength(QUAREL *, int table);
QL_API MYFLT quarelTableGet(QUAREL *, int table, int index);
QL_API void quarelTableSet(QUAREL *, int table, int index, MYFLT value);

/* host API: typed host callbacks, file notification, deinit callbacks */
QL_API int quarelSetCallback(QUAREL *, QuarelHostCallback routine, void *userData,
                             unsigned int typeMask);
QL_API void quarelRemoveCallback(QUAREL *, QuarelHostCallback routine);
QL_API void quarelNotifyFileOpened(QUAREL *, const char *path, int fileTypeCode, int isOutput,
                                   int isTemporary);
QL_API int quarelRegisterDeinitCallback(QUAREL *, void *dataBlock, QuarelDeinitRoutine routine);
QL_API int quarelDeinitialiseOpcodes(QUAREL *, InstrumentInstance *instance);

/* message buffer (the buffer is the host data while enabled) */
QL_API void quarelEnableMessageBuffer(QUAREL *, int echo);
QL_API const char *quarelGetFirstMessage(QUAREL *);
QL_API int quarelGetFirstMessageAttr(QUAREL *);
QL_API void quarelPopFirstMessage(QUAREL *);
QL_API int quarelGetMessageCnt(QUAREL *);
QL_API void quarelDestroyMessageBuffer(QUAREL *);

/* messages, fatal errors and localisation */
QL_API void quarelSetMessageCallback(QUAREL *, QuarelMessageRoutine routine);
QL_API void quarelMessage(QUAREL *, const char *format, ...) QL_PRINTF(2, 3);
QL_API void quarelMessageS(QUAREL *, int attr, const char *format, ...) QL_PRINTF(3, 4);
QL_API void quarelMessageV(QUAREL *, int attr, const char *format, va_list args) QL_PRINTF(3, 0);
QL_API void quarelWarning(QUAREL *, const char *format, ...) QL_PRINTF(2, 3);
QL_API void quarelDebugMsg(QUAREL *, const char *format, ...) QL_PRINTF(2, 3);
QL_API void quarelErrorMsg(QUAREL *, const char *format, ...) QL_PRINTF(2, 3);
QL_API void quarelErrMsgV(QUAREL *, const char *prefix, const char *format, va_list args)
    QL_PRINTF(3, 0);
/* Both return when no API entry is active (or host/plug-in code is running). */
QL_API void quarelDie(QUAREL *, const char *format, ...) QL_PRINTF(2, 3);
QL_API void quarelLongJmp(QUAREL *, int code);
QL_API int quarelGetMessageLevel(QUAREL *);
QL_API void quarelSetMessageLevel(QUAREL *, int messageLevel);
QL_API const char *quarelLocalizeString(const char *text) QL_FORMAT_ARG(1);
QL_API void quarelSetLanguage(int languageCode);

/* init and performance errors of opcodes (return the running count) */
QL_API int quarelInitError(QUAREL *, const char *format, ...) QL_PRINTF(2, 3);
QL_API int quarelPerfError(QUAREL *, const char *format, ...) QL_PRINTF(2, 3);

/* ending notes: with release time, at once, or a held note by its p1 */
QL_API void xturnoff(QUAREL *, InstrumentInstance *instance);
QL_API void xturnoff_now(QUAREL *, InstrumentInstance *instance);
QL_API void infoff(QUAREL *, MYFLT p1);

/* engine memory allocator */
QL_API void *mmalloc(QUAREL *, size_t size);
QL_API void *mcalloc(QUAREL *, size_t size);
QL_API void *mrealloc(QUAREL *, void *pointer, size_t size);
QL_API void mfree(QUAREL *, void *pointer);

/* threads, locks, barriers, timers and processes */
QL_API void *quarelCreateThread(QuarelThreadRoutine routine, void *userData);
QL_API uintptr_t quarelJoinThread(void *thread);
QL_API void *quarelGetCurrentThreadId(void);
QL_API void *quarelCreateThreadLock(void);
QL_API int quarelWaitThreadLock(void *lock, size_t milliseconds);
QL_API int quarelWaitThreadLockNoTimeout(void *lock);
QL_API int quarelNotifyThreadLock(void *lock);
QL_API void quarelDestroyThreadLock(void *lock);
QL_API void *quarelCreateMutex(int isRecursive);
QL_API int quarelLockMutex(void *mutex);
QL_API int quarelLockMutexNoWait(void *mutex);
QL_API int quarelUnlockMutex(void *mutex);
QL_API void quarelDestroyMutex(void *mutex);
QL_API void *quarelCreateBarrier(unsigned int threadCount);
QL_API int quarelDestroyBarrier(void *barrier);
QL_API int quarelWaitBarrier(void *barrier);
QL_API int quarelSpinInit(QuarelSpinLock *lock);
QL_API int quarelSpinLock(QuarelSpinLock *lock);
QL_API int quarelSpinUnLock(QuarelSpinLock *lock);
QL_API int quarelSpinDestroy(QuarelSpinLock *lock);
QL_API void quarelLock(void);
QL_API void quarelUnLock(void);
QL_API void quarelInitTimerStruct(TimerStruct *timer);
QL_API double quarelGetRealTime(TimerStruct *timer);
QL_API double quarelGetCPUTime(TimerStruct *timer);
QL_API uint32_t quarelGetRandomSeedFromTime(void);
QL_API long quarelRunCommand(const char *const *argv, int noWait);
QL_API void quarelSleep(size_t milliseconds);

/* random numbers */
QL_API int quarelRand31(int *seed);
QL_API void quarelSeedRandMT(RandMTState *state, const uint32_t *keys, uint32_t count);
QL_API uint32_t quarelRandMT(RandMTState *state);

/* circular buffer */
QL_API CircularBuffer *quarelCreateCircularBuffer(QUAREL *, int slotCount);
QL_API int quarelReadCircularBuffer(QUAREL *, CircularBuffer *, void *destination, int n);
QL_API int quarelWriteCircularBuffer(QUAREL *, CircularBuffer *, const void *source, int n);
QL_API void quarelFreeCircularBuffer(QUAREL *, CircularBuffer *);

/* configuration variables */
QL_API int quarelCreateConfigurationVariable(QUAREL *, const char *name, void *storage, int type,
                                             int flags, const void *minimum, const void *maximum,
                                             const char *shortDescription,
                                             const char *longDescription);
QL_API int quarelSetConfigurationVariable(QUAREL *, const char *name, const void *value);
QL_API int quarelParseConfigurationVariable(QUAREL *, const char *name, const char *text);
QL_API ConfigurationVariable *quarelQueryConfigurationVariable(QUAREL *, const char *name);
QL_API ConfigurationVariable **quarelListConfigurationVariables(QUAREL *);
QL_API void quarelDeleteCfgVarList(ConfigurationVariable **list);
QL_API int quarelDeleteConfigurationVariable(QUAREL *, const char *name);
QL_API const char *quarelCfgErrorCodeToString(int code);

/* environment variables and search paths (path results: free with mfree) */
QL_API const char *quarelGetEnv(QUAREL *, const char *name);
QL_API int quarelSetGlobalEnv(const char *name, const char *value);
QL_API int quarelSetEnv(QUAREL *, const char *name, const char *value);
QL_API int quarelAppendEnv(QUAREL *, const char *name, const char *value);
QL_API int quarelPrependEnv(QUAREL *, const char *name, const char *value);
QL_API char **quarelGetSearchPathFromEnv(QUAREL *, const char *variableList);
QL_API char *quarelConvertPathname(QUAREL *, const char *path);
QL_API int quarelIsNameFullpath(const char *path);
QL_API int quarelIsNameRelativePath(const char *path);
QL_API int quarelIsNameJustFilename(const char *path);
QL_API char *quarelConcatenatePaths(QUAREL *, const char *directory, const char *name);
QL_API char *quarelSplitDirectoryFromPath(QUAREL *, const char *path);
QL_API char *quarelSplitFilenameFromPath(QUAREL *, const char *path);
QL_API char *quarelGetDirectoryForPath(QUAREL *, const char *path);

/* aux memory and file services (path results: free with mfree) */
QL_API void quarelAuxAlloc(QUAREL *, size_t size, AuxChunk *chunk);
QL_API FileHandle *quarelFileOpenWithType(QUAREL *, void *handle, int openType,
                                          const char *name, void *parameter,
                                          const char *envList, int fileTypeCode,
                                          int isTemporary);
QL_API FileHandle *quarelFileOpen(QUAREL *, void *handle, int openType, const char *name,
                                  void *parameter, const char *envList);
QL_API FileHandle *quarelCreateFileHandle(QUAREL *, void *openHandle, int openType,
                                          const char *fullName);
QL_API const char *quarelGetFileName(FileHandle *file);
QL_API int quarelFileClose(QUAREL *, FileHandle *file);
QL_API char *quarelFindInputFile(QUAREL *, const char *name, const char *envList);
QL_API char *quarelFindOutputFile(QUAREL *, const char *name, const char *envList);

/* audio I/O buffers and sound-file helpers (handles are SNDFILE *) */
QL_API MYFLT *quarelGetInputBuffer(QUAREL *);
QL_API MYFLT *quarelGetOutputBuffer(QUAREL *);
QL_API int rewriteheader(void *soundFile);
QL_API void *SAsndgetset(QUAREL *, const char *name, SoundFileInput **input, MYFLT *startTime,
                         MYFLT *duration, MYFLT *sampleRate, int channel);

/* standard MIDI file input ("stdin" reads standard input) */
QL_API int quarelMIDIFileOpen(QUAREL *, const char *name);
QL_API int quarelMIDIFileRead(QUAREL *, unsigned char *buffer, int space);
QL_API int quarelMIDIFileClose(QUAREL *);

/* MIDI output: the common sender, typed senders, and the output file's close */
QL_API void send_midi_message(QUAREL *, int status, int data1, int data2);
QL_API void note_on(QUAREL *, int channel, int key, int velocity);
QL_API void note_off(QUAREL *, int channel, int key, int velocity);
QL_API void control_change(QUAREL *, int channel, int controller, int value);
QL_API void after_touch(QUAREL *, int channel, int value);
QL_API void program_change(QUAREL *, int channel, int program);
QL_API void pitch_bend(QUAREL *, int channel, int lsb, int msb);
QL_API void poly_after_touch(QUAREL *, int channel, int key, int value);
QL_API void quarelCloseMidiOutFile(QUAREL *);

/* opcode registration, introspection and listing (row texts are not copied:
   they must outlive the registry) */
QL_API int quarelAppendOpcode(QUAREL *, const char *name, int dataSize, int threadFlags,
                              const char *outputTypes, const char *inputTypes,
                              SUBR initRoutine, SUBR controlRoutine, SUBR audioRoutine);
QL_API int quarelAppendOpcodes(QUAREL *, const OpcodeEntry *rows, int count);
QL_API int quarelNewOpcodeList(QUAREL *, OpcodeListEntry **list);
QL_API void quarelDisposeOpcodeList(QUAREL *, OpcodeListEntry *list);
QL_API const char *quarelGetOpcodeName(void *dataBlock);
QL_API int quarelGetInputArgCnt(void *dataBlock);
QL_API int quarelGetInputArgAMask(void *dataBlock);
QL_API int quarelGetInputArgSMask(void *dataBlock);
QL_API const char *quarelGetInputArgName(void *dataBlock, int n);
QL_API int quarelGetOutputArgCnt(void *dataBlock);
QL_API int quarelGetOutputArgAMask(void *dataBlock);
QL_API int quarelGetOutputArgSMask(void *dataBlock);
QL_API const char *quarelGetOutputArgName(void *dataBlock, int n);

/* global variables (zero-filled; memory stays put until destroyed or reset) */
QL_API int quarelCreateGlobalVariable(QUAREL *, const char *name, size_t size);
QL_API void *quarelQueryGlobalVariable(QUAREL *, const char *name);
QL_API void *quarelQueryGlobalVariableNoCheck(QUAREL *, const char *name);
QL_API int quarelDestroyGlobalVariable(QUAREL *, const char *name);

/* sorted-score writer to the engine's sorted-score stream (set by a host) */
QL_API void swrite(QUAREL *);

/* score preprocessor over the sorted-score text */
QL_API void sread_init(QUAREL *);

/* plug-in libraries */
QL_API int quarelOpenLibrary(void **library, const char *path);
QL_API int quarelCloseLibrary(void *library);
QL_API void *quarelGetLibrarySymbol(void *library, const char *symbolName);
QL_API int quarelLoadAndInitModule(QUAREL *, const char *libraryPath);

/* utilities, score sort and extract */
QL_API int quarelAddUtility(QUAREL *, const char *name, QuarelUtilityRoutine routine);
QL_API int quarelRunUtility(QUAREL *, const char *name, int argc, char **argv);
QL_API char **quarelListUtilities(QUAREL *);
QL_API void quarelDeleteUtilityList(QUAREL *, char **list);
QL_API int quarelSetUtilityDescription(QUAREL *, const char *name, const char *description);
QL_API const char *quarelGetUtilityDescription(QUAREL *, const char *name);
QL_API int quarelScoreSort(QUAREL *, FILE *input, FILE *output);
QL_API int quarelScoreExtract(QUAREL *, FILE *input, FILE *output, FILE *extract);

/* orchestra compiler: syntax-tree dumps and the template list */
QL_API void print_tree(QUAREL *, const char *heading, SyntaxTreeNode *tree);
QL_API void print_tree_i(QUAREL *, SyntaxTreeNode *tree, int indent);
QL_API void append_instrument(QUAREL *, InstrumentTemplate *ip);

/* name hashes shared with plug-ins: the 8-bit table and the 32-bit hash */
QL_API extern const unsigned char strhash_tabl_8[256];
QL_API unsigned int quarel_str_hash_32(const char *text);

/* function tables */
QL_API int hfgens(QUAREL *, FunctionTable **table, EventBlock *event, int allowAutoNumber);
QL_API int quarelFTAlloc(QUAREL *, int tableNumber, int length);
QL_API int quarelFTDelete(QUAREL *, int tableNumber);
QL_API FunctionTable *quarelFTFind(QUAREL *, MYFLT *argument);
QL_API FunctionTable *quarelFTFindP(QUAREL *, MYFLT *argument);
QL_API FunctionTable *quarelFTnp2Find(QUAREL *, MYFLT *argument);
QL_API int quarelGetTable(QUAREL *, MYFLT **values, int tableNumber);
QL_API int allocgen(QUAREL *, const char *name, GenRoutine routine);

/* FFT services: power-of-two sizes 1 .. 2^28 (a size <= 0 is -M), inverses
   divide by N; the np2 pair takes any even size in N + 2 floats */
QL_API MYFLT quarelGetInverseComplexFFTScale(QUAREL *, int size);
QL_API MYFLT quarelGetInverseRealFFTScale(QUAREL *, int size);
QL_API void quarelComplexFFT(QUAREL *, MYFLT *buffer, int size);
QL_API void quarelInverseComplexFFT(QUAREL *, MYFLT *buffer, int size);
QL_API void quarelRealFFT(QUAREL *, MYFLT *buffer, int size);
QL_API void quarelInverseRealFFT(QUAREL *, MYFLT *buffer, int size);
QL_API void quarelRealFFTMult(QUAREL *, MYFLT *output, MYFLT *input1, MYFLT *input2, int size,
                              MYFLT scale);
QL_API void quarelRealFFTnp2(QUAREL *, MYFLT *buffer, int size);
QL_API void quarelInverseRealFFTnp2(QUAREL *, MYFLT *buffer, int size);

/* PVOC-EX analysis files: indices >= 0, or -1 (or 0 for close and put) with
   the engine's error code set; pvoc_errorstr gives its text */
QL_API extern const unsigned char KSDATAFORMAT_SUBTYPE_PVOC[16];
QL_API int pvoc_createfile(QUAREL *, const char *name, int fftSize, int overlap, int channels,
                           int format, int sampleRate, int sampleType, int windowType,
                           MYFLT windowParam, const MYFLT *customWindow, int windowLength);
QL_API int pvoc_openfile(QUAREL *, const char *name, PvocAnalysisFormat *analysisFormat,
                         PvocWaveFormatEx *waveFormat);
QL_API int pvoc_closefile(QUAREL *, int index);
QL_API int pvoc_putframes(QUAREL *, int index, const MYFLT *frames, int count);
QL_API int pvoc_getframes(QUAREL *, int index, MYFLT *frames, int count);
QL_API int pvoc_framecount(QUAREL *, int index);
QL_API int pvoc_fseek(QUAREL *, int index, int frame);
QL_API const char *pvoc_errorstr(QUAREL *);
QL_API int init_pvsys(QUAREL *);
QL_API int pvsys_release(QUAREL *);
QL_API int PVOCEX_LoadFile(QUAREL *, const char *name, LoadedPvocexFile *destination);

/* spectral streams: I0(x), and 1 when two streams have the same shape */
QL_API double besseli(double x);
QL_API int fsigs_equal(const FsigStream *a, const FsigStream *b);

/* graph displays */
QL_API void dispset(QUAREL *, GraphWindow *window, MYFLT *samples, int pointCount,
                    const char *caption, int waitFlag, const char *name);
QL_API void display(QUAREL *, GraphWindow *window);
QL_API int dispexit(QUAREL *);

#ifdef __cplusplus
}
#endif

#include "qlscore.h"

#endif /* QUAREL_H */
