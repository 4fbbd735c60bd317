// Registration of the spectral-data and analysis module.
#include "opcodes/analysis/pitch.h"
#include "opcodes/analysis/pitchamdf.h"
#include "opcodes/analysis/spectral_ops.h"
#include "opcodes/analysis/specptrk.h"
#include "opcodes/analysis/spectrum.h"

namespace {

// Data-block sizes travel in 16 bits.
static_assert(sizeof(Spectrum) <= 0xffff && sizeof(Pitch) <= 0xffff &&
              sizeof(SpecPtrk) <= 0xffff && sizeof(PitchAmdf) <= 0xffff);

constexpr auto &row = quarel::opcode_row;
using quarel::kAllPasses;
using quarel::kInitAudio;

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
};

}  // namespace

extern "C" long spectra_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(spectra_rows, rows);
}
