// Processor load as percentages, total and per processor, from the
// system's processor-time counters, re-read once per chosen period.
#include "opcodes/control/cpumeter.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

using quarel::init_error;
using quarel::perf_error;

namespace {

// A static inside the function is built on first use, so the path is ready whatever the order of
// static construction.
std::string &stat_path()
{
    static std::string path;
    return path;
}

constexpr int kMaxProcessors = 8;
constexpr int kLine = 512;

struct ProcessorTimes {
    int32_t number;
    // now holds the latest counters and before those of the previous reading; the load comes from
    // their differences.
    uint64_t now[8], before[8];
};

struct Cpumeter {
    OpcodeInstanceHeader h;
    MYFLT *out[1 + kMaxProcessors];
    MYFLT *period;
    AuxChunk timesMemory;
    // One record per processor in line order, then the totals at index processorCount.
    ProcessorTimes *times;
    int32_t processorCount;
    // samplesLeft falls by ksmps per call; dropping below 0 causes a reading and reloads it from
    // periodSamples.
    int32_t samplesLeft, periodSamples;
    FILE *statFile;
};

// The eight counters of a "cpu" line; the count of fields decoded.
int decode_total(const char *line, uint64_t *c)
{
    unsigned long long v[8];
    // The space in the pattern also matches no space at all, so a "cpu0" line would decode here
    // with 0 as its first counter. The callers tell the lines apart by their order.
    int n = std::sscanf(line, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                        &v[3], &v[4], &v[5], &v[6], &v[7]);
    for (int i = 0; i < 8 && i < n; i++)
        c[i] = v[i];
    return n;
}

// The result counts the processor number as a field, so a full line gives 9.
int decode_processor(const char *line, int32_t &number, uint64_t *c)
{
    unsigned long long id, v[8];
    int n = std::sscanf(line, "cpu%llu %llu %llu %llu %llu %llu %llu %llu %llu", &id, &v[0], &v[1],
                        &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
    if (n >= 1)
        number = static_cast<int32_t>(id & 0x7fffffff);
    for (int i = 0; i + 1 < n && i < 8; i++)
        c[i] = v[i];
    return n;
}

MYFLT busy_percent(ProcessorTimes &t)
{
    uint64_t sum = 0, idle = 0;
    for (int i = 0; i < 8; i++) {
        // A counter that went backwards counts as unchanged; the unsigned difference would
        // otherwise be enormous.
        const uint64_t d = t.now[i] >= t.before[i] ? t.now[i] - t.before[i] : 0;
        // The fourth counter of a /proc/stat line is idle time.
        if (i == 3)
            idle = d;
        sum += d;
        t.before[i] = t.now[i];
    }
    // Avoids a division by 0 when no counter moved; the result is then 100 - 0 = 100.
    if (sum == 0)
        sum = 1;
    // With 120 ticks passed and 30 of them idle, this gives 100 - 25 = 75.
    return static_cast<MYFLT>(100.0 - static_cast<double>(idle) * 100.0 / static_cast<double>(sum));
}

int reading(QUAREL *q, Cpumeter *p)
{
    char line[kLine];
    // Going back to the start and dropping the buffered text makes fgets fetch current counters
    // instead of those of the last reading.
    std::rewind(p->statFile);
    std::fflush(p->statFile);
    ProcessorTimes &total = p->times[p->processorCount];
    if (!std::fgets(line, sizeof line, p->statFile))
        return perf_error(q, "%s", Str("failed /proc/stat read"));
    if (decode_total(line, total.now) != 8)
        perf_error(q, "%s", Str("failed to decode /proc/stat"));
    *p->out[0] = busy_percent(total);
    const int outputs = quarelGetOutputArgCnt(p);
    // Limited by the outputs in use: a call with two outputs reads the totals and the first
    // processor.
    for (int i = 0; i < p->processorCount && i + 1 < outputs; i++) {
        if (!std::fgets(line, sizeof line, p->statFile))
            return perf_error(q, "%s", Str("failed /proc/stat read"));
        decode_processor(line, p->times[i].number, p->times[i].now);
        *p->out[i + 1] = busy_percent(p->times[i]);
    }
    return 0;
}

// The pointer is cleared after closing, so running this from init and again as the callback does
// not close the file twice.
int cpumeter_deinit(QUAREL *, void *data)
{
    auto *p = static_cast<Cpumeter *>(data);
    if (p->statFile) {
        std::fclose(p->statFile);
        p->statFile = nullptr;
    }
    return 0;
}

int cpupercent_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Cpumeter *>(data);
    cpumeter_deinit(q, data);  // a reused instance opens the file afresh
    const char *path = stat_path().empty() ? "/proc/stat" : stat_path().c_str();
    p->statFile = std::fopen(path, "re");
    if (!p->statFile)
        return init_error(q, Str("Failed to open /proc/stat: %s"), std::strerror(errno));
    if (p->h.instance)
        quarelRegisterDeinitCallback(q, data, cpumeter_deinit);
    // A note that fails here keeps no file open.
    auto read_failed = [&] {
        cpumeter_deinit(q, data);
        return init_error(q, "%s", Str("failed /proc/stat read"));
    };
    char line[kLine];
    uint64_t counters[8];
    if (!std::fgets(line, sizeof line, p->statFile))
        return read_failed();
    decode_total(line, counters);
    int lines = 0;
    for (;;) {
        if (!std::fgets(line, sizeof line, p->statFile))
            return read_failed();
        int32_t number;
        // The first line with too few fields for a processor ends the count.
        if (decode_processor(line, number, counters) <= 3)
            break;
        lines++;
    }
    // Every processor line gets a record, the totals one more.
    p->processorCount = lines;
    quarelAuxAlloc(q, static_cast<size_t>(lines + 1) * sizeof(ProcessorTimes), &p->timesMemory);
    p->times = static_cast<ProcessorTimes *>(p->timesMemory.auxp);
    if (!p->times)
        return read_failed();
    // Gives the outputs a value at init and stores the counters that the next reading is compared
    // with.
    const int first = reading(q, p);
    const double samples = std::trunc(static_cast<double>(*p->period) * q->sr);
    // Zero, negative and NaN periods become 0, which makes cpupercent read the counters in each
    // call.
    p->periodSamples = !(samples > 0) ? 0 : samples > 2147483647.0 ? INT32_MAX : static_cast<int32_t>(samples);
    p->samplesLeft = p->periodSamples;
    return first;
}

int cpupercent(QUAREL *q, void *data)
{
    auto *p = static_cast<Cpumeter *>(data);
    p->samplesLeft -= q->ksmps;
    // At a rate of 48000, a period of 1 and ksmps of 64, 750 calls bring the count to 0 and the
    // next one reads.
    if (p->samplesLeft >= 0)
        return 0;
    p->samplesLeft = p->periodSamples;
    if (!p->statFile)
        return perf_error(q, "%s", Str("failed /proc/stat read"));
    return reading(q, p);
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

const OpcodeEntry cpumeter_rows[] = {
    row("cpumeter", sizeof(Cpumeter), kInitAudio, "kzzzzzzzz", "i", cpupercent_init, cpupercent,
        nullptr),
};

}  // namespace

void quarel::cpumeter_set_stat_path(const char *path)
{
    stat_path() = path ? path : "";
}

extern "C" long cpumeter_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(cpumeter_rows, rows);
}
