// The spectra module's opcode table: its envelope, noise, shaper and
// instrument-control rows, in the module's order.
#include "opcodes/analysis/coloured_noise.h"
#include "opcodes/analysis/instrument_control.h"
#include "opcodes/analysis/osc_banks.h"
#include "opcodes/analysis/shapers.h"
#include "opcodes/analysis/transeg.h"
#include "opcodes/common/support.h"

namespace {

using namespace quarel::row_flags;
using quarel::opcode_row;

// Describes to the engine the opcodes from maca to mediank, with rows that pair state sizes and
// type letters with set-up and performance functions. The same rows, with the same arguments,
// close the table in spectra.cpp, so an edit here has to be repeated there for the two to agree.
// Some names share a struct and its set-up: maca and mac start with macset, clockon and clockoff
// with clockset, median and mediank with medfiltset, so a change to one of those set-ups reaches
// both names. spectra_localops_init hands the table out.
const OpcodeEntry spectra_rows[] = {
    opcode_row("maca", sizeof(MacState), kInitAudio, "a", "y", macset, nullptr, maca),
    opcode_row("mac", sizeof(MacState), kInitAudio, "a", "Z", macset, nullptr, mac),
    opcode_row("clockon", sizeof(ClockState), kInitControl, "", "i", clockset, clockon, nullptr),
    opcode_row("clockoff", sizeof(ClockState), kInitControl, "", "i", clockset, clockoff, nullptr),
    opcode_row("readclock", sizeof(ClockReadState), kInitOnly, "i", "i", clockread, nullptr, nullptr),
    opcode_row("hsboscil", sizeof(HsboscilState), kInitAudio | kTableRead, "a", "kkkiiioo", hsboscset,
               nullptr, hsboscil),
    opcode_row("phasorbnk", sizeof(PhasorBankState), kAllPasses, "s", "xkio", phsbnkset, kphsorbnk,
               phsorbnk),
    opcode_row("adsynt", sizeof(AdsyntState), kInitAudio | kTableRead, "a", "kkiiiio", adsyntset,
               nullptr, adsynt),
    opcode_row("mpulse", sizeof(ImpulseState), kInitAudio, "a", "kko", impulse_set, nullptr, impulse),
    opcode_row("lpf18", sizeof(Lpf18State), kInitAudio, "a", "akkko", lpf18set, nullptr, lpf18db),
    opcode_row("waveset", sizeof(WavesetState), kInitAudio, "a", "ako", wavesetset, nullptr, waveset),
    opcode_row("pinkish", sizeof(PinkishState), kInitAudio, "a", "xoooo", pinkset, nullptr, pinkish),
    opcode_row("noise", sizeof(VaricolState), kInitAudio, "a", "xk", varicolset, nullptr, varicol),
    opcode_row("transeg", sizeof(TransegState), kAllPasses, "s", "iiim", trnset, ktrnseg, trnseg),
    opcode_row("transegb", sizeof(TransegState), kAllPasses, "s", "iiim", trnset_bkpt, ktrnseg,
               trnseg),
    opcode_row("transegr", sizeof(TransegState), kAllPasses, "s", "iiim", trnsetr, ktrnsegr,
               trnsegr),
    opcode_row("clip", sizeof(ClipState), kInitAudio, "a", "aiiv", clip_set, nullptr, clip),
    opcode_row("cpuprc", sizeof(InstrumentSettingState), kInitOnly, "", "Ti", cpuperc, nullptr, nullptr),
    opcode_row("maxalloc", sizeof(InstrumentSettingState), kInitOnly, "", "Ti", maxalloc, nullptr,
               nullptr),
    opcode_row("active", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    opcode_row("active.i", sizeof(ActiveState), kInitOnly, "i", "Too", instcount, nullptr, nullptr),
    // the k form resolves a name once, at init
    opcode_row("active.k", sizeof(ActiveState), kInitControl, "k", "Uoo", instcount_set, instcount_k,
               nullptr),
    opcode_row("p.i", sizeof(PfieldState), kInitOnly, "i", "i", pfun, nullptr, nullptr),
    opcode_row("p.k", sizeof(PfieldState), kInitControl, "k", "k", pfunk_init, pfunk, nullptr),
    opcode_row("mute", sizeof(MuteState), kInitOnly, "", "To", mute_inst, nullptr, nullptr),
    opcode_row("median", sizeof(MedianState), kInitAudio, "a", "akio", medfiltset, nullptr, medfilt),
    opcode_row("mediank", sizeof(MedianState), kInitAudio, "k", "kkio", medfiltset, kmedfilt, nullptr),
};

}  // namespace

// Name and signature match the entry function in spectra.cpp, so a caller looks the same for
// either table. C linkage gives both the same symbol, so they cannot be linked into one binary.
extern "C" long spectra_localops_init(QUAREL *, OpcodeEntry **rows)
{
    // The array sits in an unnamed namespace, so its name does not clash with the table of the
    // same name in spectra.cpp.
    return quarel::hand_rows(spectra_rows, rows);
}
