// Init and performance errors of opcodes: the message names the note's
// instrument (and the user-defined opcode or sub-instrument it happened
// in), echoes the failing statement and is counted.
#include "engine/performance/parallel.h"
#include "engine/compiler/statement.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"
#include "engine/performance/insert.h"

#include <cstdarg>
#include <cstdio>
#include <string>

// The compiler's statement printer, linked when the first translator is in.
extern "C" void putop(QUAREL *, StatementText *) __attribute__((weak));

namespace {

// Outputs, opcode and inputs, each followed by a tab.
void echo_statement(QUAREL *q, StatementText *t)
{
    if (putop) {
        putop(q, t);
        return;
    }
    std::string line;
    if (t->outputNames && t->outputNames->count > 0)
        for (int i = 0; i < t->outputNames->count; i++)
            (line += t->outputNames->names[i]) += '\t';
    else
        line += '\t';
    (line += t->opcodeName ? t->opcodeName : "") += '\t';
    if (t->inputNames)
        for (int i = 0; i < t->inputNames->count; i++)
            (line += t->inputNames->names[i]) += '\t';
    quarelMessage(q, "%s\n", line.c_str());
}

// The note an opcode belongs to: walks out of user-defined opcode and
// sub-instrument bodies to the outermost instance. `info` ends as the
// outermost call's opcode (null for a sub-instrument), `steps` counts the
// bodies left.
InstrumentInstance *outermost(InstrumentInstance *ip, UserOpcodeInfo **info, int *steps)
{
    *info = nullptr;
    *steps = 0;
    while (ip->udoBuffers && ip->udoBuffers->callerInstance) {
        *info = ip->udoBuffers->opcodeInfo;
        ip = ip->udoBuffers->callerInstance;
        ++*steps;
    }
    return ip;
}

void make_prefix(char *buf, size_t size, OpcodeInstanceHeader *op, bool init)
{
    UserOpcodeInfo *info;
    int steps;
    InstrumentInstance *ip = outermost(op->instance, &info, &steps);
    if (steps > 0 && info)
        std::snprintf(buf, size,
                      init ? Str("INIT ERROR in instr %d (opcode %s): ")
                           : Str("PERF ERROR in instr %d (opcode %s): "),
                      ip->insno, info->name ? info->name : "");
    else if (steps > 0)
        std::snprintf(buf, size,
                      init ? Str("INIT ERROR in instr %d (subinstr %d): ")
                           : Str("PERF ERROR in instr %d (subinstr %d): "),
                      ip->insno, op->instance->insno);
    else
        std::snprintf(buf, size,
                      init ? Str("INIT ERROR in instr %d: ") : Str("PERF ERROR in instr %d: "),
                      ip->insno);
}

}  // namespace

extern "C" {

QL_API int quarelInitError(QUAREL *q, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    OpcodeInstanceHeader *op = q->currentInitOpcode;
    if (!op || !op->instance) {
        quarelErrMsgV(q, Str("\nINIT ERROR: "), format, args);
        va_end(args);
        quarelLongJmp(q, 1);
        return 1;  // no API call to leave
    }
    char prefix[512];
    make_prefix(prefix, sizeof prefix, op, true);
    quarelErrMsgV(q, prefix, format, args);
    va_end(args);
    if (op->statement)
        echo_statement(q, &op->statement->text);
    return ++q->initErrorCount;
}

QL_API int quarelPerfError(QUAREL *q, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    OpcodeInstanceHeader *op = quarel::perf_cursor(q);
    if (!op || !op->instance) {
        quarelErrMsgV(q, Str("\nPERF ERROR: "), format, args);
        va_end(args);
        quarelLongJmp(q, 1);
        return 1;
    }
    quarel::ParallelMessageGuard whole_report(q);
    char prefix[512];
    make_prefix(prefix, sizeof prefix, op, false);
    quarelErrMsgV(q, prefix, format, args);
    va_end(args);
    if (op->statement)
        echo_statement(q, &op->statement->text);
    quarelMessage(q, "%s", Str("   note aborted\n"));
    int count = __atomic_add_fetch(&q->perfErrorCount, 1, __ATOMIC_RELAXED);
    UserOpcodeInfo *info;
    int steps;
    InstrumentInstance *note = outermost(op->instance, &info, &steps);
    // Other threads may be walking the instance lists in this period.
    if (quarel::in_parallel_period(q))
        quarel::defer_turnoff(q, note);
    else
        xturnoff_now(q, note);
    // The chain walk that called the routine ends after it returns.
    while (op->nextPerf)
        op = op->nextPerf;
    quarel::perf_cursor(q) = op;
    return count;
}

}  // extern "C"
