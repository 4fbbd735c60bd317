// Instrument instances: one playable copy of an instrument, with its
// p-fields, locals and opcode data blocks in one engine-allocated block.
#pragma once

#include "quarel.h"

struct UserOpcodeIoBuffers;
struct UserOpcodeInstance;
struct SubinstrumentCall;
struct DeinitCallbackEntry;

struct InstrumentInstance {
    // Same place as in OpcodeInstanceHeader: chain walks start here.
    OpcodeInstanceHeader *nextInit;
    OpcodeInstanceHeader *nextPerf;
    InstrumentInstance *nxtinst;          // template's instance list
    InstrumentInstance *prvinst;
    InstrumentInstance *nxtact;           // active list; free list while inactive
    InstrumentInstance *prvact;
    InstrumentInstance *nxtoff;           // timed turn-off list
    FdEntry *fdList;                      // files its opcodes keep open
    AuxChunk *auxList;                    // working memory of its opcodes
    int releaseTime;                      // extra periods after turn-off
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
    UserOpcodeIoBuffers *udoBuffers;
    UserOpcodeInstance *udoCallChain;
    SubinstrumentCall *subinstrCallChain;
    DeinitCallbackEntry *deinitList;
    MYFLT p0, p1, p2, p3;                 // further p-fields, locals and opcode blocks follow
};
