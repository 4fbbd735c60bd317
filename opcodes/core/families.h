// Row tables of the core opcode families. opcodlst.cpp puts them, in this
// order, after the fixed first rows to make the main opcode table.
//
// Each family defines its table in its own .cpp, which must include this
// header first so the table gets external C linkage (a namespace-scope const
// array is otherwise local to its file):
//
//     #include "opcodes/core/families.h"
//     const OpcodeEntry arith_rows[] = { {...}, ..., {nullptr} };
//
// Every table ends with a row whose name is null.
#pragma once

#include "quarel.h"

extern "C" {

// assignment, arithmetic, comparison, conditional values, vector elements
extern const OpcodeEntry arith_rows[];
// math functions, pitch and amplitude conversions, table information
extern const OpcodeEntry mathconv_rows[];
// audio input and output
extern const OpcodeEntry audio_io_rows[];
// table reads
extern const OpcodeEntry table_read_rows[];
// phasors and oscillators
extern const OpcodeEntry oscil_rows[];
// segment, release, ADSR and rise-decay envelopes
extern const OpcodeEntry envelope_rows[];
// timing and printing
extern const OpcodeEntry print_rows[];
// flow control: jumps, reinit, note holding and ending, loops
extern const OpcodeEntry flow_rows[];
// pow, seed and random distributions
extern const OpcodeEntry power_rows[];
// strings and the strset table
extern const OpcodeEntry string_rows[];
// release and ADSR envelopes
extern const OpcodeEntry release_env_rows[];
// buzz, gbuzz, pluck and the noise sources
extern const OpcodeEntry noise_rows[];
// first-order and resonant filters, portamento, limit
extern const OpcodeEntry filter_rows[];
// fixed delays, delay lines and their taps
extern const OpcodeEntry delay_rows[];
// comb, combinv, alpass, reverb, reverb2, nreverb, pan
extern const OpcodeEntry reverb_pan_rows[];
// FM oscillators and looping sample players
extern const OpcodeEntry fm_sample_rows[];
// linen, linenr, envlpx, envlpxr
extern const OpcodeEntry rise_decay_rows[];
// MIDI note data, channel state, message ring and channel mapping
extern const OpcodeEntry midi_ops_rows[];
// rms, gain, balance, rate conversion, integ, diff, samphold
extern const OpcodeEntry sched_signal_rows[];
// table writes, copies, mixes and block transfers; the zak space
extern const OpcodeEntry table_write_zak_rows[];
// host value channels and keyboard sensing
extern const OpcodeEntry host_value_rows[];
// lfo, trigseq
extern const OpcodeEntry lfo_seq_rows[];
// spectral streams: assignment, pvsinfo, pvsanal, pvsynth
extern const OpcodeEntry pvs_stream_rows[];
// pvsin, pvsout
extern const OpcodeEntry pvs_bus_rows[];

// The main opcode table: row 0 has an empty name, then the fixed rows the
// compilers address by index, then the family tables; a null name ends it.
extern const OpcodeEntry *const opcodlst_1;

}  // extern "C"
