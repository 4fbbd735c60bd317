// The one list of the tables that make the main opcode table: the core
// families, then the rows the performance engine, the MIDI file reader and
// the channel bus own. opcodlst.cpp takes them in this order after the
// fixed first rows.
//
// A family defines its table at the foot of its own .cpp, which includes
// this header first so that the table gets external C linkage (a
// namespace-scope const array is otherwise local to its file), and ends it
// with quarel::kEndOfRows:
//
//     #include "opcodes/core/families.h"
//     const OpcodeEntry arith_rows[] = { row(...), ..., quarel::kEndOfRows };
#pragma once

#include "quarel.h"
#include "engine/core/registry.h"

#define QUAREL_MAIN_TABLE_FAMILIES(X)                                                              \
    X(arith_rows)           /* assignment, arithmetic, comparison, conditions, vector elements */  \
    X(mathconv_rows)        /* math functions, pitch and amplitude conversions, table info */      \
    X(audio_io_rows)        /* audio input and output */                                           \
    X(table_read_rows)      /* table reads */                                                      \
    X(oscil_rows)           /* phasors and oscillators */                                          \
    X(envelope_rows)        /* line, expon and the segment envelopes */                            \
    X(print_rows)           /* timing and printing */                                              \
    X(flow_rows)            /* jumps, reinit, note holding and ending, loops */                    \
    X(power_rows)           /* pow, seed and random distributions */                               \
    X(string_rows)          /* strings and the strset table */                                     \
    X(release_env_rows)     /* release and ADSR envelopes */                                       \
    X(noise_rows)           /* buzz, gbuzz, pluck and the noise sources */                         \
    X(filter_rows)          /* first-order and resonant filters, portamento, limit */              \
    X(delay_rows)           /* fixed delays, delay lines and their taps */                         \
    X(reverb_pan_rows)      /* comb, combinv, alpass, reverb, reverb2, nreverb, pan */             \
    X(rise_decay_rows)      /* linen, linenr, envlpx, envlpxr */                                   \
    X(instance_rows)        /* prealloc, remove (performance engine) */                            \
    X(musmon_rows)          /* turnon, tempo, tempoval (performance engine) */                     \
    X(udo_rows)             /* user-defined opcodes and sub-instruments (performance engine) */    \
    X(fm_sample_rows)       /* FM oscillators and looping sample players */                        \
    X(table_write_zak_rows) /* table writes, copies, mixes and block transfers; zak space */       \
    X(sched_signal_rows)    /* rms, gain, balance, rate conversion, integ, diff, scheduling */     \
    X(midi_ops_rows)        /* MIDI note data, channel state, message ring, channel mapping */     \
    X(host_value_rows)      /* host value channels and keyboard sensing */                         \
    X(lfo_seq_rows)         /* lfo, trigseq */                                                     \
    X(io_table_rows)        /* print, display, tempest, control-signal dump files, ftresize */     \
    X(sound_stream_rows)    /* soundin, diskin, diskin2, soundout, soundouts */                    \
    X(file_info_rows)       /* filelen, filenchnls, filesr, filebit, filepeak, filevalid */        \
    X(adsyn_rows)           /* adsyn */                                                            \
    X(vdelay_rows)          /* vdelay, vdelay3, the vdelayx family, multitap */                   \
    X(midi_out_rows)        /* MIDI output, release sensing, MIDI note data into variables */     \
    X(lpc_rows)             /* lpread, lpinterp, lpslot, lpform, lpreson, lpfreson */             \
    X(pvs_stream_rows)      /* spectral streams: assignment, pvsinfo, pvsanal, pvsynth */         \
    X(pvs_bus_rows)         /* pvsin, pvsout */                                                    \
    X(pvs_table_rows)       /* pvsadsyn, pvscross, pvsfread, pvsmaska, pvsftw, pvsftr */           \
    X(line_event_rows)      /* event, event_i (performance engine) */                              \
    X(remote_rows)          /* remoteport, insremot, insglobal, midremot, midglobal */             \
    X(midi_file_rows)       /* miditempo (MIDI file reader) */                                     \
    X(channel_rows)         /* the channel bus opcodes */                                          \
    X(graph_rows)           /* xyin (graph displays) */                                            \
    X(crossfade_rows)       /* ntrpol, resolved to the control generators' forms */          \
    X(global_lock_rows)     /* ##globallock, ##globalunlock (performance engine) */

// The families' tables of rows that keep their state before their argument
// pointers (quarel::StateFirstRow in engine/core/registry.h).
#define QUAREL_STATE_FIRST_TABLES(X)                                                               \
    X(envelope_state_first)    /* the segment envelopes */                                         \
    X(release_env_state_first) /* the release and ADSR envelopes */

extern "C" {

#define QUAREL_DECLARE_ROWS(rows) extern const OpcodeEntry rows[];
QUAREL_MAIN_TABLE_FAMILIES(QUAREL_DECLARE_ROWS)
#undef QUAREL_DECLARE_ROWS

#define QUAREL_DECLARE_STATE_FIRST(rows) extern const quarel::StateFirstRow rows[];
QUAREL_STATE_FIRST_TABLES(QUAREL_DECLARE_STATE_FIRST)
#undef QUAREL_DECLARE_STATE_FIRST

// The main opcode table: row 0 has an empty name, then the fixed rows the
// compilers address by index, then the family tables; a null name ends it.
extern const OpcodeEntry *const opcodlst_1;

}  // extern "C"
