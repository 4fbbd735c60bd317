// Registration of the ATS module's rows.
#include "opcodes/analysis/ats_readers.h"
#include "opcodes/analysis/ats_synth.h"
#include "opcodes/common/support.h"

namespace {

using namespace quarel::row_flags;
using quarel::opcode_row;

const OpcodeEntry ats_rows[] = {
    opcode_row("ATSread", sizeof(AtsReadState), kInitControl, "kk", "kTi", atsreadset, atsread, nullptr),
    opcode_row("ATSreadnz", sizeof(AtsReadNzState), kInitControl, "k", "kTi", atsreadnzset, atsreadnz,
               nullptr),
    opcode_row("ATSadd", sizeof(AtsAddState), kInitAudio | kTableRead, "a", "kkTiiopo", atsaddset, nullptr,
               atsadd),
    opcode_row("ATSaddnz", sizeof(AtsAddNzState), kInitAudio, "a", "kTiop", atsaddnzset, nullptr, atsaddnz),
    opcode_row("ATSsinnoi", sizeof(AtsSinNoiState), kInitAudio, "a", "kkkkTiop", atssinnoiset, nullptr,
               atssinnoi),
    // The buffer is handed on through one engine-wide pointer each period:
    // marked as a table write and reads, so parallel periods keep the
    // order of one thread.
    opcode_row("ATSbufread", sizeof(AtsBufReadState), kInitControl | kTableWrite, "", "kkTiop", atsbufreadset, atsbufread,
               nullptr),
    opcode_row("ATSpartialtap", sizeof(AtsPartialTapState), kInitControl | kTableRead, "kk", "i", atspartialtapset,
               atspartialtap, nullptr),
    opcode_row("ATSinterpread", sizeof(AtsInterpReadState), kInitControl | kTableRead, "k", "k", atsinterpreadset,
               atsinterpread, nullptr),
    opcode_row("ATScross", sizeof(AtsCrossState), kInitAudio | kTableRead, "a", "kkTikkiopoo", atscrossset,
               nullptr, atscross),
    opcode_row("ATSinfo", sizeof(AtsInfoState), kInitOnly, "i", "Ti", atsinfo, nullptr, nullptr),
};

}  // namespace

extern "C" int ats_init_(QUAREL *q) { return quarel::append_rows(q, ats_rows); }
