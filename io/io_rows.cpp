// Rows of the main opcode table that belong to the I/O and table
// subsystems: print, display, pvsdisp, dispfft, tempest, the control-signal
// dump files and table resizing.
#include "opcodes/core/families.h"
#include "engine/core/registry.h"
#include "io/dump_ops.h"
#include "io/print_display.h"
#include "tables/ftgen_ops.h"

namespace {

// Lists opcodes for printing, displays, tempo estimation, control-signal files and table resizing
// as plain data. A row ties an opcode name to the size of its data block, its pass flags, its
// output and input types, and then its init, control-rate and audio-rate routines, with nullptr
// where a pass has no routine.
constexpr auto &row = quarel::opcode_row;
using quarel::kAllPasses;
using quarel::kInitAudio;
using quarel::kInitControl;
using quarel::kInitOnly;
using quarel::kControlOnly;
using quarel::kTableRead;
using quarel::kTableWrite;

}  // namespace

// The flags have to agree with the routine slots: ftresizei fills the init slot alone and ftresize
// the control slot alone, though both use FtResizeState. In the dumpk and readk families the
// template number equals the count of k arguments, so dumpk3 pairs DumpState<3> with kkkTii. The
// closing row with a null name marks the end of the table.
extern "C" const OpcodeEntry io_table_rows[] = {
    row("print", sizeof(PrintState), kInitOnly, "", "m", printv, nullptr, nullptr),
    row("display", sizeof(DisplayState), kAllPasses, "", "sioo", dspset, kdsplay, dsplay),
    row("pvsdisp", sizeof(PvsDisplayState), kInitControl, "", "foo", fdspset, fdsplay, nullptr),
    row("dispfft", sizeof(FftDisplayState), kAllPasses, "", "siiooo", fftset, kdspfft, dspfft),
    // One control value per period, from the audio-rate slot.
    row("tempest", sizeof(TempestState), kInitAudio, "k", "kiiiiiiiiiop", tempeset, nullptr,
        tempest),
    row("dumpk", sizeof(DumpState<1>), kInitControl, "", "kTii", kdmpset, kdump, nullptr),
    row("dumpk2", sizeof(DumpState<2>), kInitControl, "", "kkTii", kdmp2set, kdump2, nullptr),
    row("dumpk3", sizeof(DumpState<3>), kInitControl, "", "kkkTii", kdmp3set, kdump3, nullptr),
    row("dumpk4", sizeof(DumpState<4>), kInitControl, "", "kkkkTii", kdmp4set, kdump4, nullptr),
    row("readk", sizeof(ReadState<1>), kInitControl, "k", "Tii", krdset, kread, nullptr),
    row("readk2", sizeof(ReadState<2>), kInitControl, "kk", "Tii", krd2set, kread2, nullptr),
    row("readk3", sizeof(ReadState<3>), kInitControl, "kkk", "Tii", krd3set, kread3, nullptr),
    row("readk4", sizeof(ReadState<4>), kInitControl, "kkkk", "Tii", krd4set, kread4, nullptr),
    row("readks", sizeof(ReadLineState), kInitControl, "S", "Ti", krdsset, kreads, nullptr),
    row("ftresizei", sizeof(FtResizeState), kTableRead | kTableWrite | kInitOnly, "i", "ii",
        resize_table_i, nullptr, nullptr),
    row("ftresize", sizeof(FtResizeState), kTableRead | kTableWrite | kControlOnly, "k", "kk",
        nullptr, resize_table_k, nullptr),
    {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};
