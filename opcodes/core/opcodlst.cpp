// The main opcode table: the rows the compilers address by index, then the
// core families in a fixed order. The compile driver registers it first on
// every registry rebuild.
#include "opcodes/core/families.h"
// Rows owned by the performance engine and the MIDI file reader.
#include "engine/performance/instance.h"
#include "engine/performance/kperf.h"
#include "engine/performance/line_events.h"
#include "engine/performance/udo.h"
#include "io/midi_state.h"

#include <cstddef>

// Rows owned by the channel bus.
extern "C" const OpcodeEntry channel_rows[];

namespace {

// Block of a label statement: the opcodes after which the label stands in
// the init and the performance chain (set by the template loader).
struct LabelBlock {
    OpcodeInstanceHeader h;
    OpcodeInstanceHeader *prevInit;
    OpcodeInstanceHeader *prevPerf;
};

constexpr OpcodeEntry fixed_rows[] = {
    {"", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"instr", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"endin", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"opcode", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"endop", 0, 0, "", "", nullptr, nullptr, nullptr, nullptr, 0},
    {"$label", static_cast<uint16_t>(sizeof(LabelBlock)), 0, "", "", nullptr, nullptr, nullptr,
     nullptr, 0},
    // The loader takes its values from the statement; it gets no block.
    {"pset", 0, 0, "", "m", nullptr, nullptr, nullptr, nullptr, 0},
};

const OpcodeEntry *const families[] = {
    arith_rows, mathconv_rows, audio_io_rows, table_read_rows, oscil_rows, envelope_rows,
    print_rows, flow_rows, power_rows, string_rows, release_env_rows, noise_rows, filter_rows,
    delay_rows, reverb_pan_rows, rise_decay_rows, instance_rows, musmon_rows, udo_rows,
    fm_sample_rows,
    table_write_zak_rows,
    sched_signal_rows,
    midi_ops_rows,
    host_value_rows,
    lfo_seq_rows,
    line_event_rows, midi_file_rows, channel_rows,
    pvs_stream_rows,
    pvs_bus_rows,
};

// Room for every row with some to spare; the rows beyond the last stay zero,
// so a full table still ends in a null name.
constexpr size_t kCapacity = 2048;

struct MainTable {
    OpcodeEntry rows[kCapacity];

    MainTable() : rows{}
    {
        size_t n = 0;
        for (const OpcodeEntry &r : fixed_rows)
            rows[n++] = r;
        for (const OpcodeEntry *family : families) {
            if (!family)
                continue;
            for (; family->name && n + 1 < kCapacity; family++)
                rows[n++] = *family;
        }
    }
};

// Built before main from tables that are constant-initialised themselves.
const MainTable mainTable;

}  // namespace

extern "C" const OpcodeEntry *const opcodlst_1 = mainTable.rows;
