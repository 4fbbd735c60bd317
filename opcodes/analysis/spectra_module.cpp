// The spectra module's opcode table: its envelope, noise, shaper and
// instrument-control rows, in the module's order.
#include "opcodes/analysis/coloured_noise.h"
#include "opcodes/analysis/transeg.h"
#include "opcodes/common/support.h"

namespace {

using namespace quarel::row_flags;
using quarel::opcode_row;

const OpcodeEntry spectra_rows[] = {
    opcode_row("pinkish", sizeof(PinkishState), kInitAudio, "a", "xoooo", pinkset, nullptr, pinkish),
    opcode_row("noise", sizeof(VaricolState), kInitAudio, "a", "xk", varicolset, nullptr, varicol),
    opcode_row("transeg", sizeof(TransegState), kAllPasses, "s", "iiim", trnset, ktrnseg, trnseg),
    opcode_row("transegb", sizeof(TransegState), kAllPasses, "s", "iiim", trnset_bkpt, ktrnseg,
               trnseg),
    opcode_row("transegr", sizeof(TransegState), kAllPasses, "s", "iiim", trnsetr, ktrnsegr,
               trnsegr),
};

}  // namespace

extern "C" long spectra_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(spectra_rows, rows);
}
