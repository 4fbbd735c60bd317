// Effect opcodes on hand-built data blocks, with the registry as
// compilation leaves it: after pre-compilation the first row registered is
// the unfindable row 0, which the rebuild of compilation replaces by the
// main table's own.
#pragma once

#include "opcodes/filters/tests/filter_fixture.h"
#include "engine/core/compile.h"

namespace effectstest {

struct Env : sigtest::Engine {
    Env(double sr, int ksmps, MYFLT zeroDbfs = 1.0f) : sigtest::Engine(sr, ksmps)
    {
        rebuild_opcode_list(q);
        q->zeroDbfs = zeroDbfs;
        q->dbfsToOne = 1.0f / zeroDbfs;
    }
};

}  // namespace effectstest
