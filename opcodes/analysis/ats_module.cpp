// Registration of the ATS module's rows.
#include "opcodes/analysis/ats_readers.h"
#include "opcodes/common/support.h"

namespace {

using namespace quarel::row_flags;
using quarel::opcode_row;

const OpcodeEntry ats_rows[] = {
    opcode_row("ATSread", sizeof(AtsReadState), kInitControl, "kk", "kTi", atsreadset, atsread, nullptr),
    opcode_row("ATSreadnz", sizeof(AtsReadNzState), kInitControl, "k", "kTi", atsreadnzset, atsreadnz,
               nullptr),
    opcode_row("ATSinfo", sizeof(AtsInfoState), kInitOnly, "i", "Ti", atsinfo, nullptr, nullptr),
};

}  // namespace

extern "C" int ats_init_(QUAREL *q) { return quarel::append_rows(q, ats_rows); }
