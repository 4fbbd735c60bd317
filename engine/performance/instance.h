// Instrument instances: one playable copy of an instrument, with its
// p-fields, locals and opcode data blocks in one engine-allocated block;
// the records that link user-defined opcode and sub-instrument bodies to
// their callers; the instance allocator, compaction and deletion.
#pragma once

#include "quarel.h"

#include <cstddef>

struct DeinitCallbackEntry;
struct ReleaseHookEntry;
struct UserOpcodeInstance;
struct SubinstrumentCall;

// Argument transfer record of a user-defined opcode body (engine memory,
// made with the body instance). `transfers` points at the table that
// follows the record in the same block; the copy embedded in a
// sub-instrument call has no table.
struct UserOpcodeIoBuffers {
    UserOpcodeInfo *opcodeInfo;        // null for a sub-instrument body
    UserOpcodeInstance *callerBlock;   // the call that holds the body now
    InstrumentInstance *callerInstance;
    MYFLT **transfers;                 // (source, destination) pairs, lists ended by null
};

struct InstrumentInstance {
    // Same place as in OpcodeInstanceHeader: chain walks start here.
    OpcodeInstanceHeader *nextInit;
    OpcodeInstanceHeader *nextPerf;
    InstrumentInstance *nxtinst;          // template's instance list
    InstrumentInstance *prvinst;
    InstrumentInstance *nxtact;           // active list; free list while inactive
    InstrumentInstance *prvact;           // null while not on the active list
    InstrumentInstance *nxtoff;           // timed turn-off list
    FdEntry *fdList;                      // files its opcodes keep open
    AuxChunk *auxList;                    // working memory of its opcodes
    int releaseTime;                      // extra periods after turn-off
    uint32_t blockBytes;                  // the whole block: record, p-fields, locals, opcodes
    MidiChannelState *midiChannel;        // channel whose note-on started it
    InstrumentInstance *nextOverlap;      // next one on the same key
    int16_t insno;
    int16_t sustained;
    uint8_t noteNumber;
    uint8_t velocity;
    uint8_t releasing;
    uint8_t actflg;
    double offBeat;                       // -1: held
    double offtim;                        // -1: held
    QUAREL *engine;
    UserOpcodeIoBuffers *udoBuffers;      // set while it is a call's body
    UserOpcodeInstance *udoCallChain;     // newest user-defined opcode call it made
    SubinstrumentCall *subinstrCallChain; // newest sub-instrument call it made
    DeinitCallbackEntry *deinitList;
    ReleaseHookEntry *releaseHooks;       // run just before its memory is freed
    MYFLT p0, p1, p2, p3;                 // further p-fields, locals and opcode blocks follow
};

static_assert(offsetof(InstrumentInstance, nextInit) == offsetof(OpcodeInstanceHeader, nextInit));
static_assert(offsetof(InstrumentInstance, nextPerf) == offsetof(OpcodeInstanceHeader, nextPerf));

namespace quarel {
// Where the argument pointers of a row's blocks begin, in bytes from the
// header: right after it, after a user-defined opcode's call fields, or after
// the state of a row that keeps its state first (StateFirstRow).
size_t argument_offset(const OpcodeEntry *e);

// Runs `routine(q, data)` just before the instance's memory is returned
// (inactive instances freed at a section end, a deleted instrument), for
// opcodes whose memory another instance may point at after the note ends:
// the routine withdraws that link. Registering the same pair again (a reused
// instance) adds nothing. Init time only; returns 0, or -1 without memory.
int on_instance_release(QUAREL *q, InstrumentInstance *ip, void *data,
                        void (*routine)(QUAREL *, void *));

// Counts one level of a call or start nested on this thread while it
// lives: inits that start themselves would otherwise exhaust the stack.
class NestingLevel {
public:
    explicit NestingLevel(int &depth) : depth_(depth) { ++depth_; }
    ~NestingLevel() { --depth_; }
    NestingLevel(const NestingLevel &) = delete;
    NestingLevel &operator=(const NestingLevel &) = delete;

private:
    int &depth_;
};
}  // namespace quarel

// A chain walk starts at the instance itself.
inline OpcodeInstanceHeader *chain_head(InstrumentInstance *ip)
{
    return reinterpret_cast<OpcodeInstanceHeader *>(ip);
}

// p-field k (0 is p0); p-fields and locals are one run of floats from p0.
inline MYFLT *pfield(InstrumentInstance *ip, int k)
{
    return reinterpret_cast<MYFLT *>(reinterpret_cast<char *>(ip) +
                                     offsetof(InstrumentInstance, p0)) + k;
}

// Block of a label statement: the opcodes after which the label stands in
// the init and performance chains, where a jump resumes.
struct LabelBlock {
    OpcodeInstanceHeader h;
    OpcodeInstanceHeader *prevInit;
    OpcodeInstanceHeader *prevPerf;
};

// Data block of a user-defined opcode call. The argument pointers (outputs,
// inputs, then the optional local ksmps) follow the record.
struct UserOpcodeInstance {
    OpcodeInstanceHeader h;
    InstrumentInstance *bodyInstance;  // null before the first init and after deactivation
    InstrumentInstance *callerInstance;
    UserOpcodeIoBuffers *ioBuffers;
    int localKsmps;
    int ksmpsScale;
    MYFLT localKr;
    MYFLT localKrReciprocal;
    MYFLT localKsmpsReciprocal;
    MYFLT localControlIncrementScale;
    MYFLT *arguments[];
};

// Data block of subinstr and subinstrinit.
struct SubinstrumentCall {
    OpcodeInstanceHeader h;
    MYFLT *arguments[1999];            // subinstr: 8 outputs, then the inputs
    InstrumentInstance *bodyInstance;
    InstrumentInstance *callerInstance;
    AuxChunk outputBuffer;             // subinstr: nspout floats
    UserOpcodeIoBuffers ioBuffers;     // lets error reports walk out to the caller
};

// One label argument waiting for its label block.
struct LabelReference {
    int label;
    MYFLT **slot;
};

extern "C" {

// Loads the compiled orchestra (rates, global pool, argument offsets,
// buffers) and runs the init pass of instrument 0. Failures are fatal.
void oload(QUAREL *engine);

// Allocates one instance of instrumentTemplates[n] onto the template's free
// list. Failures are fatal.
void instance_alloc(QUAREL *engine, int n);

// Makes an active instance inactive; its memory stays for the next note.
void deactivate_instance(QUAREL *engine, InstrumentInstance *ip);

// Frees every inactive instance of every template.
void orcompact(QUAREL *engine);

// Debug dump of every instance.
void print_instance_table(QUAREL *engine);

// Init routines of prealloc and remove.
int prealloc(QUAREL *engine, void *dataBlock);
int delete_instr(QUAREL *engine, void *dataBlock);

// Rows of prealloc and remove for the main opcode table; a null name ends it.
extern const OpcodeEntry instance_rows[];

}  // extern "C"

// Data blocks of prealloc and remove.
struct PreallocCall {
    OpcodeInstanceHeader h;
    MYFLT *instrument;
    MYFLT *count;
    MYFLT *isOpcode;
};

struct RemoveCall {
    OpcodeInstanceHeader h;
    MYFLT *instrument;
};
