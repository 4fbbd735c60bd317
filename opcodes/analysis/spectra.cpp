// Registration of the spectra module: the spectral-data and pitch rows,
// then its envelope, noise, shaper and instrument-control rows, in order.
#include "opcodes/analysis/coloured_noise.h"
#include "opcodes/analysis/instrument_control.h"
#include "opcodes/analysis/osc_banks.h"
#include "opcodes/analysis/pitch.h"
#include "opcodes/analysis/pitchamdf.h"
#include "opcodes/analysis/spectral_ops.h"
#include "opcodes/analysis/specptrk.h"
#include "opcodes/analysis/spectrum.h"
#include "opcodes/analysis/shapers.h"
#include "opcodes/analysis/transeg.h"
#include "opcodes/common/support.h"

namespace {

// Data-block sizes travel in 16 bits.
static_assert(sizeof(Spectrum) <= 0xffff && sizeof(Pitch) <= 0xffff &&
              sizeof(SpecPtrk) <= 0xffff && sizeof(PitchAmdf) <= 0xffff);

// Gives the engine one table of opcodes, from the spectral-data and pitch operators to the
// envelope, noise and instrument-control ones. A row ties an opcode name to the size of its state
// block, its pass flags, its output and input type letters, and its set-up, control-rate and
// audio-rate functions. The functions of a row work together through that state block, which they
// receive as an untyped pointer, so the size and the functions have to agree on one struct.
// spectra_localops_init is the exported entry and passes the table on through quarel::hand_rows.
constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;

// The sizeof must name the struct that the row's functions cast their data to, as spadmset casts
// to SpecAddm; a smaller one would let them write past the block. Type letters follow that
// struct's argument pointers in order: for specptrk, kk stands for koct and kamp, and the thirteen
// input letters for wsig to iwtflg. A pass without a function holds nullptr, so clockon has no
// audio function. Rows may share state: transeg and transegb differ in set-up alone. The plain
// active row has no functions and kByOutput in place of a size; active.i and active.k carry the
// real ones.
const OpcodeEntry spectra_rows[] = {
    row("spectrum", sizeof(Spectrum), kAllPasses, "w", "siiiqoooo", spectset, spectrum, spectrum),
    row("specaddm", sizeof(SpecAddm), kInitAudio, "w", "wwp", spadmset, nullptr, specaddm),
    row("specdiff", sizeof(SpecDiff), kInitAudio, "w", "w", spdifset, nullptr, specdiff),
    row("specscal", sizeof(SpecScal), kInitAudio, "w", "wii", spsclset, nullptr, specscal),
    row("spechist", sizeof(SpecHist), kInitAudio, "w", "w", sphstset, nullptr, spechist),
    row("specfilt", sizeof(SpecFilt), kInitAudio, "w", "wi", spfilset, nullptr, specfilt),
    row("specptrk", sizeof(SpecPtrk), kInitAudio, "kk", "wkiiiiiioqooo", sptrkset, nullptr,
        specptrk),
    row("specsum", sizeof(SpecSum), kInitAudio, "k", "wo", spsumset, nullptr, specsum),
    row("specdisp", sizeof(SpecDisp), kInitAudio, "", "wio", spdspset, nullptr, specdisp),
    row("pitch", sizeof(Pitch), kInitAudio, "kk", "aiiiiqooooojo", pitchset, nullptr, pitch),
    row("pitchamdf", sizeof(PitchAmdf), kInitAudio, "kk", "aiioppoo", pitchamdfset, nullptr,
        pitchamdf),
    row("maca", sizeof(MacState), kInitAudio, "a", "y", macset, nullptr, maca),
    row("mac", sizeof(MacState), kInitAudio, "a", "Z", macset, nullptr, mac),
    row("clockon", sizeof(ClockState), kInitControl, "", "i", clockset, clockon, nullptr),
    row("clockoff", sizeof(ClockState), kInitControl, "", "i", clockset, clockoff, nullptr),
    row("readclock", sizeof(ClockReadState), kInitOnly, "i", "i", clockread, nullptr, nullptr),
    row("hsboscil", sizeof(HsboscilState), kInitAudio | kTableRead, "a", "kkkiiioo", hsboscset,
               nullptr, hsboscil),
    row("phasorbnk", sizeof(PhasorBankState), kAllPasses, "s", "xkio", phsbnkset, kphsorbnk,
               phsorbnk),
    row("adsynt", sizeof(AdsyntState), kInitAudio | kTableRead, "a", "kkiiiio", adsyntset,
               nullptr, adsynt),
    row("mpulse", sizeof(ImpulseState), kInitAudio, "a", "kko", impulse_set, nullptr, impulse),
    row("lpf18", sizeof(Lpf18State), kInitAudio, "a", "akkko", lpf18set, nullptr, lpf18db),
    row("waveset", sizeof(WavesetState), kInitAudio, "a", "ako", wavesetset, nullptr, waveset),
    row("pinkish", sizeof(PinkishState), kInitAudio, "a", "xoooo", pinkset, nullptr, pinkish),
    row("noise", sizeof(VaricolState), kInitAudio, "a", "xk", varicolset, nullptr, varicol),
    row("transeg", sizeof(TransegState), kAllPasses, "s", "iiim", trnset, ktrnseg, trnseg),
    row("transegb", sizeof(TransegState), kAllPasses, "s", "iiim", trnset_bkpt, ktrnseg,
               trnseg),
    row("transegr", sizeof(TransegState), kAllPasses, "s", "iiim", trnsetr, ktrnsegr,
               trnsegr),
    row("clip", sizeof(ClipState), kInitAudio, "a", "aiiv", clip_set, nullptr, clip),
    row("cpuprc", sizeof(InstrumentSettingState), kInitOnly, "", "Ti", cpuperc, nullptr, nullptr),
    row("maxalloc", sizeof(InstrumentSettingState), kInitOnly, "", "Ti", maxalloc, nullptr,
               nullptr),
    row("active", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("active.i", sizeof(ActiveState), kInitOnly, "i", "Too", instcount, nullptr, nullptr),
    // the k form resolves a name once, at init
    row("active.k", sizeof(ActiveState), kInitControl, "k", "Uoo", instcount_set, instcount_k,
               nullptr),
    row("p.i", sizeof(PfieldState), kInitOnly, "i", "i", pfun, nullptr, nullptr),
    row("p.k", sizeof(PfieldState), kInitControl, "k", "k", pfunk_init, pfunk, nullptr),
    row("mute", sizeof(MuteState), kInitOnly, "", "To", mute_inst, nullptr, nullptr),
    row("median", sizeof(MedianState), kInitAudio, "a", "akio", medfiltset, nullptr, medfilt),
    row("mediank", sizeof(MedianState), kInitAudio, "k", "kkio", medfiltset, kmedfilt, nullptr),
};

}  // namespace

// C linkage keeps the exported name unmangled, so it can be found by that exact text. The engine
// argument is unnamed because the table does not depend on it.
extern "C" long spectra_localops_init(QUAREL *, OpcodeEntry **rows)
{
    // The table has static storage, so a pointer to it stays valid after the call returns.
    return quarel::hand_rows(spectra_rows, rows);
}
