// The function-table store: f statements, allocation and deletion, the
// lookups opcodes and hosts use, deferred sound-file tables and named GENs.
#include "tables/ftstore.h"
#include "tables/gens.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"
#include "io/graphs.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tables/gens_more.h"

// Table files store the header up to gen01args.sample_rate as it lies here.
static_assert(offsetof(FunctionTable, fno) == 60);
// The stored header ends where fileName begins, and 88 is kTableFileHeaderSize. A field added or
// resized before this point changes the file layout and stops the build here.
static_assert(offsetof(FunctionTable, gen01args.fileName) == 88);

namespace {

// A table number beyond this would make the store's array itself a memory
// hazard.
constexpr int kMaxTableNumber = MAX_TABLE_LENGTH;
// A p-field equal to this marker carries no number: its text is the event's stringArgument.
constexpr MYFLT kStringMarker = static_cast<MYFLT>(STRING_ARG_MARKER);

// Null entries stand for GENs not linked in and become gen_unknown.
const GenRoutine GEN_ROUTINES[GEN_ROUTINE_COUNT] = {
    nullptr, gen01,   gen02,   gen03,   gen04,   gen05,   gen06,   gen07,   gen08,   gen09,
    gen10,   gen11,   gen12,   gen13,   gen14,   gen15,   gen16,   gen17,   gen18,   gen19,
    gen20,   gen21,   nullptr, gen23,   gen24,   gen25,   nullptr, gen27,   gen28,   nullptr,
    gen30,   gen31,   gen32,   gen33,   gen34,   nullptr, nullptr, nullptr, nullptr, nullptr,
    gen40,   gen41,   gen42,   gen43,   nullptr, nullptr, nullptr, nullptr, nullptr, gen49,
    nullptr, gen51,   gen52,   gen53,   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr};

// dst needs room for GEN_ROUTINE_COUNT entries. Filling the gaps with gen_unknown lets call_gen
// jump through any entry without a null test.
void copy_builtin_gens(GenRoutine *dst)
{
    for (int i = 0; i < GEN_ROUTINE_COUNT; i++)
        dst[i] = GEN_ROUTINES[i] ? GEN_ROUTINES[i] : gen_unknown;
}

// Statement fields round while the lookups truncate: p1 of 1.6 creates table 2, but a lookup of
// 1.6 finds table 1.
int round_field(MYFLT v) { return quarel::round_arg(v); }

// The lookups truncate toward zero; anything outside int is no table.
bool truncate_number(MYFLT v, int *n)
{
    double d = v;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // test must come before the cast, which is undefined for values int can't hold.
    if (!(d > -2147483648.0 && d < 2147483648.0))
        return false;
    *n = static_cast<int>(d);
    return true;
}

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 12 & 11 is 8.
// Zero and negative lengths are ruled out first.
bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// Doublings that take a power-of-two length to 2^24.
int lobits_for(int length)
{
    int bits = 0;
    // A length of 1024 takes 14 doublings to reach 16777216. The length must be at least 1, since
    // zero stays zero when shifted and the loop would not end.
    for (int64_t l = length; l < MAX_TABLE_LENGTH; l <<= 1)
        bits++;
    return bits;
}

bool any_instance_active(QUAREL *q)
{
    // The anchor is only the list's head, so a note is playing when something follows it.
    return q->activeAnchor && q->activeAnchor->nxtact;
}

void warn_relocation(QUAREL *q, int number)
{
    quarelWarning(q,
                  Str("ftable %d relocating due to size change\n"
                      "         currently active instruments may find this disturbing"),
                  number);
}

FunctionTable *slot_table(TableStore *st, int n)
{
    // Entry 0 is never a table. Before the first growth maxTableNumber is 0, so this range test
    // also keeps the still-null array from being read. A null result means out of range or an
    // empty slot.
    if (n < 1 || n > st->maxTableNumber)
        return nullptr;
    return st->tables[n];
}

// Retired blocks go once no note can hold them.
void free_retired(QUAREL *q, TableStore *st)
{
    if (!st->retired || any_instance_active(q))
        return;
    for (RetiredTable *r = st->retired; r;) {
        // The link is read before its record is freed.
        RetiredTable *next = r->next;
        mfree(q, r->table);
        mfree(q, r);
        r = next;
    }
    st->retired = nullptr;
    st->retiredBytes = 0;
}

// Notes that looked the table up keep reading it until they end: while any
// plays, its block is retired rather than freed.
void free_slot(QUAREL *q, TableStore *st, int n)
{
    if (n < 1 || n > st->maxTableNumber || !st->tables[n])
        return;
    FunctionTable *t = st->tables[n];
    // The slot is emptied before the block is freed or retired, so no later lookup can hand it out
    // again.
    st->tables[n] = nullptr;
    free_retired(q, st);
    if (!any_instance_active(q)) {
        mfree(q, t);
        return;
    }
    auto *r = static_cast<RetiredTable *>(mcalloc(q, sizeof(RetiredTable)));
    if (!r) {
        mfree(q, t);
        return;
    }
    r->table = t;
    // Takes the larger length, so a table whose flen was lowered after allocation is still counted
    // at its full allocated size.
    r->bytes = quarel::table_block_size(std::max(st->slots[n].allocatedLength, t->flen));
    // New records go to the head, which leaves the oldest at the tail for the trimming loop below.
    r->next = st->retired;
    st->retired = r;
    st->retiredBytes += r->bytes;
    // Bounded for notes that never end: the oldest blocks go first.
    while (st->retiredBytes > st->retiredLimit && st->retired->next) {
        // Walks to the link that holds the final record, so that clearing it unlinks the oldest
        // block. With a limit of 256 MiB and blocks of 100 MiB, the third brings the sum to 300
        // and the first is dropped, leaving 200. The newest block stays even when it alone exceeds
        // the limit, because the loop needs a second record.
        RetiredTable **last = &st->retired;
        while ((*last)->next)
            last = &(*last)->next;
        st->retiredBytes -= (*last)->bytes;
        mfree(q, (*last)->table);
        mfree(q, *last);
        *last = nullptr;
    }
}

// Init and performance errors go through the engine's reporters; without
// them the error is reported as outside any note and ends the API call.
void lookup_error(QUAREL *q, bool init, const char *format, ...) QL_PRINTF(3, 4);
void lookup_error(QUAREL *q, bool init, const char *format, ...)
{
    // Text beyond 511 characters is cut off.
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    auto reporter = init ? q->quarelInitError : q->quarelPerfError;
    if (reporter) {
        // The message is already formatted, so it is passed as an argument; as a format, any
        // percent sign in it would be read as a conversion.
        reporter(q, "%s", text);
        return;
    }
    quarelErrorMsg(q, "%s%s", init ? Str("\nINIT ERROR: ") : Str("\nPERF ERROR: "), text);
    quarelLongJmp(q, 1);
}

// Copies the statement into the context; an overflow array becomes the
// context's own copy (the caller frees it).
MYFLT *copy_statement(QUAREL *q, GenCallContext *ctx, const EventBlock *e)
{
    ctx->event.stringArgument = e->stringArgument;
    ctx->event.opcode = e->opcode;
    ctx->event.pfieldCount = e->pfieldCount;
    ctx->event.p2Unwarped = e->p2Unwarped;
    ctx->event.p3Unwarped = e->p3Unwarped;
    ctx->event.overflow = nullptr;
    int count = e->pfieldCount;
    // p[0] and p[1] are copied by hand, and the block copy covers p[2] to p[last], which is last -
    // 1 values: a count of 5 copies four, p2 to p5.
    int last = count < PMAX ? count : PMAX;
    ctx->event.p[0] = e->p[0];
    ctx->event.p[1] = e->p[1];
    if (last >= 2)
        std::memcpy(&ctx->event.p[2], &e->p[2], static_cast<size_t>(last - 1) * sizeof(MYFLT));
    // Null here means there was nothing to copy, and further down that memory ran out. hfgens
    // tells the two apart by repeating this condition on the original event.
    if (count <= PMAX || !e->overflow)
        return nullptr;
    quarelDebugMsg(q, "T%d/%d(%d): x=%p memcpy from %p to %p length %d\n",
                   quarel::trunc_arg(e->p[1]), quarel::trunc_arg(e->p[4]), count,
                   static_cast<void *>(e->overflow), static_cast<const void *>(&e->p[2]),
                   static_cast<void *>(&ctx->event.p[2]),
                   static_cast<int>((PMAX - 1) * sizeof(MYFLT)));
    // Element 0 of the overflow array holds how many values follow, so a count of 3 copies four
    // entries.
    double used = e->overflow[0];
    int n = used > 0 && used < 32768 ? static_cast<int>(used) : 0;
    auto *copy = static_cast<MYFLT *>(mmalloc(q, (static_cast<size_t>(n) + 1) * sizeof(MYFLT)));
    if (!copy)
        return nullptr;
    std::memcpy(copy, e->overflow, (static_cast<size_t>(n) + 1) * sizeof(MYFLT));
    ctx->event.overflow = copy;
    return copy;
}

// Frees the overflow copy on every return from hfgens after its declaration, so the error returns
// need no cleanup of their own.
struct OverflowCopy {
    QUAREL *q;
    MYFLT *p = nullptr;
    ~OverflowCopy() { mfree(q, p); }
};

// Named GENs may come from plug-ins: their frames must not be unwound.
int call_gen(QUAREL *q, GenRoutine routine, int g, GenCallContext *ctx, FunctionTable *t)
{
    // allocgen hands out numbers from GEN_ROUTINE_COUNT upward, so a smaller number is a built-in
    // routine and can be called directly.
    if (g < GEN_ROUTINE_COUNT)
        return routine(ctx, t);
    return quarel::foreignCall(q, [&] { return routine(ctx, t); });
}

}  // namespace

// Creates the store on first use, zeroed, so there are no tables, slots or retired blocks to begin
// with. Returns null when memory runs out.
TableStore *table_store(QUAREL *q)
{
    auto *st = static_cast<TableStore *>(q->functionTables);
    if (!st) {
        st = static_cast<TableStore *>(mcalloc(q, sizeof(TableStore)));
        if (!st)
            return nullptr;
        // The count is set although genRoutines is still null. hfgens or allocgen builds the array
        // later, and allocgen takes its size and the next free number from this count.
        st->genCount = GEN_ROUTINE_COUNT;
        // hfgens increments before it tests a number, so the first automatic table is 101.
        st->tableAutoNumberBase = 100;
        st->retiredLimit = size_t{256} << 20;
        q->functionTables = st;
    }
    return st;
}

namespace quarel {

// Makes number a valid index into both tables and slots. Either array may move, so pointers into
// them must not be kept across a call.
bool ftable_grow(QUAREL *q, int number)
{
    TableStore *st = table_store(q);
    if (!st)
        return false;
    if (number <= st->maxTableNumber)
        return true;
    // Rounds the growth up to whole hundreds: from 0, number 1 gives a new maximum of 100 and
    // number 101 gives 200. The arrays get one entry more, because entry 0 exists but is unused.
    int64_t grow = (static_cast<int64_t>(number) - st->maxTableNumber + 99) / 100 * 100;
    int newMax = static_cast<int>(st->maxTableNumber + grow);
    size_t entries = static_cast<size_t>(newMax) + 1;
    auto **t = static_cast<FunctionTable **>(
        mrealloc(q, st->tables, entries * sizeof(FunctionTable *)));
    if (!t)
        return false;
    for (int i = st->maxTableNumber + 1; i <= newMax; i++)
        t[i] = nullptr;
    if (!st->tables)
        t[0] = nullptr;
    // Stored at once, since the old pointer may be dead after the reallocation. maxTableNumber
    // rises only when both arrays have grown, so if the second one fails, lookups keep to the old
    // range.
    st->tables = t;
    auto *slots = static_cast<TableSlotInfo *>(
        mrealloc(q, st->slots, entries * sizeof(TableSlotInfo)));
    if (!slots)
        return false;
    // On the first growth entry 0 is cleared as well; later only the added entries are, so
    // existing slot data survives.
    int firstNew = st->slots ? st->maxTableNumber + 1 : 0;
    std::memset(slots + firstNew, 0, (entries - static_cast<size_t>(firstNew)) * sizeof(TableSlotInfo));
    st->slots = slots;
    st->maxTableNumber = newMax;
    return true;
}

// 2^30. Capping here leaves room for callers to negate the result, as hfgens does with table
// numbers and lengths, without overflowing int.
constexpr double kArgLimit = 1073741824.0;

// Saturates instead of overflowing: 3e9 gives 1073741824, and NaN gives 0.
int trunc_arg(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= kArgLimit)
        return static_cast<int>(kArgLimit);
    if (v <= -kArgLimit)
        return -static_cast<int>(kArgLimit);
    return static_cast<int>(v);
}

int round_arg(double v)
{
    if (std::isnan(v))
        return 0;
    // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    return trunc_arg(v < 0 ? v - 0.5 : v + 0.5);
}

// Reads the store directly, so that asking about a table doesn't create one. The pointer lies
// inside the slots array and is stale once ftable_grow moves it.
const TableSlotInfo *table_slot(QUAREL *q, int n)
{
    auto *st = static_cast<TableStore *>(q->functionTables);
    if (!st || !slot_table(st, n) || !st->slots)
        return nullptr;
    return &st->slots[n];
}

bool table_named(QUAREL *q, MYFLT number)
{
    int n;
    // The number is truncated, so 5.9 names table 5 and 0.5 names none.
    return truncate_number(number, &n) && table_slot(q, n) != nullptr;
}

// Call this after the table is allocated, because ft_alloc clears the flag. quarelFTnp2Find and
// quarelGetTable test it and load the sound file on first use.
void mark_deferred_load(QUAREL *q, int n)
{
    auto *st = static_cast<TableStore *>(q->functionTables);
    if (st && slot_table(st, n))
        st->slots[n].deferredLoad = true;
}

bool table_messages_on(QUAREL *q) { return (q->options->messageLevel & 7) != 0; }

// Reads p-field k whether it lies in the event or in its overflow array. A field past the
// statement's count reads as 0, so GENs can treat missing arguments as zero.
MYFLT gen_arg(const GenCallContext *ctx, int k)
{
    if (k < 1 || k > ctx->event.pfieldCount)
        return 0;
    if (k <= PMAX)
        return ctx->event.p[k];
    const MYFLT *x = ctx->event.overflow;
    // Field PMAX + 1 is x[1], because x[0] is the number of overflow values.
    if (!x || k - PMAX > static_cast<int>(x[0]))
        return 0;
    return x[k - PMAX];
}

void warn_extended_args(const GenCallContext *ctx)
{
    if (ctx->event.pfieldCount > PMAX - 1)
        quarelWarning(ctx->engine, "%s", Str("using extended arguments\n"));
}

}  // namespace quarel

extern "C" {

// Its -1 makes hfgens drop the table it had just allocated.
int gen_unknown(GenCallContext *ctx, FunctionTable *)
{
    return ft_error(ctx, "%s", Str("unknown GEN number"));
}

// Prints the message and then the start of the failing statement. The result is always -1, so
// callers can report and fail in one return statement.
int ft_error(const GenCallContext *ctx, const char *format, ...)
{
    QUAREL *q = ctx->engine;
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, Str("ftable %d: "), ctx->tableNumber);
    va_list ap;
    va_start(ap, format);
    quarelErrMsgV(q, prefix, format, ap);
    va_end(ap);
    const EventBlock &e = ctx->event;
    const char *s = e.stringArgument ? e.stringArgument : "";
    quarelMessage(q, "f%3.0f %8.2f %8.2f ", e.p[1], e.p2Unwarped, e.p3Unwarped);
    // A deletion or a short statement has nothing defined past its count.
    if (e.pfieldCount >= 4) {
        if (e.p[4] == kStringMarker)
            quarelMessage(q, "%s", s);
        else
            quarelMessage(q, "%8.2f", e.p[4]);
    }
    if (e.pfieldCount >= 5) {
        if (e.p[5] == kStringMarker)
            quarelMessage(q, "  \"%s\" ...\n", s);
        else
            quarelMessage(q, "%8.2f ...\n", e.p[5]);
    } else {
        quarelMessage(q, " ...\n");
    }
    return -1;
}

// Takes the number and length from the context, so a GEN called with a deferred size must set
// ctx->length first. Everything but the number, the length and the slot record comes back zeroed.
FunctionTable *ft_alloc(GenCallContext *ctx)
{
    QUAREL *q = ctx->engine;
    int n = ctx->tableNumber;
    if (n < 1 || !quarel::ftable_grow(q, n))
        return nullptr;
    TableStore *st = table_store(q);
    free_retired(q, st);
    FunctionTable *t = st->tables[n];
    if (t) {
        quarelWarning(q, Str("replacing previous ftable %d"), n);
        // With an unchanged length the block is cleared and reused, so notes that hold its address
        // go on reading a live table and get the new contents.
        if (t->flen == ctx->length) {
            std::memset(t, 0, quarel::table_block_size(t->flen));
        } else {
            free_slot(q, st, n);
            t = nullptr;
            if (any_instance_active(q))
                warn_relocation(q, n);
        }
    }
    if (!t) {
        t = static_cast<FunctionTable *>(mcalloc(q, quarel::table_block_size(ctx->length)));
        if (!t)
            return nullptr;
        st->tables[n] = t;
        st->slots[n].allocatedLength = ctx->length;
    }
    // The serial advances even when the block is reused, as neither address nor length would then
    // show that the contents were replaced.
    st->slots[n].serial = ++st->lastSerial;
    st->slots[n].deferredLoad = false;
    t->fno = n;
    t->flen = ctx->length;
    return t;
}

void ft_finish(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    int len = t->flen;
    MYFLT *d = t->data;
    // The block holds one point more than its length. Without an extended guard that point repeats
    // the first, so interpolation past the end wraps around; with one, the value the GEN wrote is
    // kept.
    if (!ctx->extendedGuard)
        d[len] = d[0];
    // A positive GEN number asks for rescaling to a peak of 1, guard point included: 0.5 and -2
    // become 0.25 and -1. An all-zero table is left alone, which avoids dividing by zero.
    if (ctx->event.p[4] > 0) {
        MYFLT peak = 0;
        for (int i = 0; i <= len; i++) {
            MYFLT a = std::fabs(d[i]);
            if (a > peak)
                peak = a;
        }
        if (peak != 0 && peak != 1) {
            for (int i = 0; i <= len; i++)
                d[i] /= peak;
        }
    }
    if (q->options->displays) {
        GraphWindow w;
        std::memset(&w, 0, sizeof w);
        char caption[40];
        std::snprintf(caption, sizeof caption, Str("ftable %d:"), t->fno);
        dispset(q, &w, d, len + (ctx->extendedGuard ? 1 : 0), caption, 0, "ftable");
        display(q, &w);
    }
}

// Returns 0 with the table in *out, or -1 on failure. *out is null, still with 0, after a deletion
// or when p1 is 0 and automatic numbers are not allowed.
QL_API int hfgens(QUAREL *q, FunctionTable **out, EventBlock *event, int allowAutoNumber)
{
    *out = nullptr;
    TableStore *st = table_store(q);
    if (!st)
        return -1;
    // The routines are copied from the constant array because allocgen has to extend them at run
    // time.
    if (!st->genRoutines) {
        st->genRoutines =
            static_cast<GenRoutine *>(mmalloc(q, GEN_ROUTINE_COUNT * sizeof(GenRoutine)));
        if (!st->genRoutines)
            return -1;
        copy_builtin_gens(st->genRoutines);
        st->genCount = GEN_ROUTINE_COUNT;
    }
    bool messages = quarel::table_messages_on(q);

    GenCallContext ctx;
    ctx.engine = q;
    ctx.length = 0;
    ctx.tableNumber = 0;
    ctx.extendedGuard = 0;
    // Only the header and p1 are copied until the statement proves to be
    // more than a deletion.
    ctx.event.stringArgument = event->stringArgument;
    ctx.event.opcode = event->opcode;
    ctx.event.pfieldCount = event->pfieldCount;
    ctx.event.p2Unwarped = event->p2Unwarped;
    ctx.event.p3Unwarped = event->p3Unwarped;
    ctx.event.overflow = nullptr;
    ctx.event.p[0] = event->p[0];
    ctx.event.p[1] = event->p[1];

    int n = round_field(event->p[1]);
    if (n == 0) {
        if (!allowAutoNumber)
            return 0;
        // Takes the first free number above the base. A number beyond maxTableNumber is free by
        // definition, and testing that first keeps the array read in range.
        n = st->tableAutoNumberBase;
        do {
            n++;
        } while (n <= st->maxTableNumber && st->tables[n]);
        // Written back into the caller's event, which is how the caller learns the number chosen.
        event->p[1] = static_cast<MYFLT>(n);
        ctx.event.p[1] = event->p[1];
    } else if (n < 0) {
        // Stored as a positive number for the error prefix, since p1 of -5 deletes table 5.
        ctx.tableNumber = -n;
        if (!slot_table(st, -n))
            return ft_error(&ctx, "%s", Str("ftable does not exist"));
        free_slot(q, st, -n);
        if (messages)
            quarelMessage(q, Str("ftable %d now deleted\n"), -n);
        return 0;
    }
    ctx.tableNumber = n;

    OverflowCopy extra{q};
    extra.p = copy_statement(q, &ctx, event);
    if (event->pfieldCount > PMAX && event->overflow && !extra.p)
        return -1;

    // Must precede ftable_grow, which would otherwise try to allocate arrays for whatever number
    // the score gives.
    if (n > kMaxTableNumber)
        return ft_error(&ctx, Str("illegal table number %d"), n);
    if (!quarel::ftable_grow(q, n))
        return -1;

    // A GEN needs at least p5. This test also ensures that p3 and p4, read next, were really
    // supplied.
    if (event->pfieldCount <= 4)
        return ft_error(&ctx, "%s", Str("insufficient gen arguments"));

    int g = round_field(ctx.event.p[4]);
    if (ctx.event.p[4] == kStringMarker) {
        const char *name = event->stringArgument ? event->stringArgument : "";
        const NamedGen *ng = q->namedGens;
        while (ng && std::strcmp(ng->name, name) != 0)
            ng = ng->next;
        if (!ng)
            return ft_error(&ctx, Str("Named gen \"%s\" not defined"), name);
        g = ng->genNumber;
    } else {
        // The sign matters only to the rescaling in ft_finish: -10 runs GEN 10 and leaves its
        // values unscaled.
        g = g < 0 ? -g : g;
        if (g == 0 || g >= st->genCount)
            return ft_error(&ctx, "%s", Str("illegal gen number"));
    }

    int s = round_field(ctx.event.p[3]);
    int length;
    int lobits = 0;
    // With size 0 the GEN decides the length. It gets a null table, has to allocate one itself,
    // and the result is picked up from the slot. ft_finish is not called on this path, so guard
    // point and scaling are left to the GEN.
    if (s == 0) {
        ctx.extendedGuard = 1;
        if (g != 1 && g != 23 && g != 28 && g != 49)
            return ft_error(&ctx, "%s", Str("deferred size for GENs 1, 23, 28 or 49 only"));
        if (messages)
            quarelMessage(q, Str("ftable %d:\n"), n);
        int r = call_gen(q, st->genRoutines[g], g, &ctx, nullptr);
        if (r != 0) {
            free_slot(q, st, n);
            return -1;
        }
        *out = slot_table(st, n);
        return 0;
    }
    // A negative size keeps its exact length and an extended guard. For a positive size the low
    // bit asks for the extended guard: 1025 gives 1024 points with it, 1024 gives 1024 points
    // without.
    if (s < 0) {
        ctx.extendedGuard = 1;
        length = -s;
    } else {
        ctx.extendedGuard = s & 1;
        length = s & ~1;
    }
    // Only a negative size may have a length that is no power of two, such as -1000. -1024 still
    // takes the ordinary path and gets working masks, while 1000 is refused.
    bool anyLength = s < 0 && !is_power_of_two(length) && length <= MAX_TABLE_LENGTH;
    if (!anyLength) {
        if (length < 1 || length > MAX_TABLE_LENGTH || !is_power_of_two(length))
            return ft_error(&ctx, "%s", Str("illegal table length"));
        lobits = lobits_for(length);
    }

    ctx.length = length;
    FunctionTable *t = ft_alloc(&ctx);
    if (!t)
        return -1;
    // These fields split a 24-bit phase into index and fraction. For 1024 points lenmask is 1023,
    // lobits 14, lomask 16383 and lodiv 1/16384. Other lengths end up with a lenmask of -1, which
    // the lookups test for.
    t->lenmask = is_power_of_two(length) ? length - 1 : 0;
    t->lobits = lobits;
    t->lomask = (1 << lobits) - 1;
    t->lodiv = 1.0f / static_cast<MYFLT>(1 << lobits);
    t->nchnls = 1;
    t->flenfrms = length;
    if (anyLength)
        t->lenmask = -1;

    if (messages)
        quarelMessage(q, Str("ftable %d:\n"), n);
    if (call_gen(q, st->genRoutines[g], g, &ctx, t) != 0) {
        free_slot(q, st, n);
        return -1;
    }
    // The GEN may have replaced the table (a second allocation).
    t = slot_table(st, n);
    if (!t)
        return -1;
    ft_finish(&ctx, t);
    *out = t;
    return 0;
}

// Makes an empty table without running a GEN. Unlike hfgens it accepts any length from 1 to
// MAX_TABLE_LENGTH with no sign or guard convention.
QL_API int quarelFTAlloc(QUAREL *q, int n, int length)
{
    if (n < 1 || n > kMaxTableNumber || length < 1 || length > MAX_TABLE_LENGTH)
        return -1;
    if (!quarel::ftable_grow(q, n))
        return -1;
    TableStore *st = table_store(q);
    free_retired(q, st);
    FunctionTable *t = st->tables[n];
    if (t && t->flen != length) {
        if (any_instance_active(q))
            warn_relocation(q, n);
        free_slot(q, st, n);
        t = nullptr;
    }
    if (!t) {
        t = static_cast<FunctionTable *>(mmalloc(q, quarel::table_block_size(length)));
        if (!t)
            return -1;
        st->tables[n] = t;
        st->slots[n].allocatedLength = length;
    }
    st->slots[n].serial = ++st->lastSerial;
    st->slots[n].deferredLoad = false;
    // Only the header is cleared. The points keep old values in a reused block and are undefined
    // in a new one, so the caller has to fill them.
    std::memset(t, 0, offsetof(FunctionTable, data));
    t->flen = length;
    if (is_power_of_two(length)) {
        t->lenmask = length - 1;
        t->lobits = lobits_for(length);
        // The same masks as in hfgens, reached by division: 16777216 / 1024 is 16384, so lomask is
        // 16383.
        t->lomask = MAX_TABLE_LENGTH / length - 1;
        t->lodiv = 1.0f / static_cast<MYFLT>(MAX_TABLE_LENGTH / length);
    }
    t->flenfrms = length;
    t->nchnls = 1;
    t->fno = n;
    return 0;
}

QL_API int quarelFTDelete(QUAREL *q, int n)
{
    TableStore *st = table_store(q);
    if (!st || !slot_table(st, n))
        return -1;
    free_slot(q, st, n);
    return 0;
}

// The strictest lookup, for init-time code that indexes with lenmask: it refuses both tables of
// arbitrary length (-1) and those of deferred size (0).
QL_API FunctionTable *quarelFTFind(QUAREL *q, MYFLT *argp)
{
    TableStore *st = table_store(q);
    int n;
    FunctionTable *t = st && truncate_number(*argp, &n) ? slot_table(st, n) : nullptr;
    if (!t) {
        lookup_error(q, true, Str("Invalid ftable no. %f"), static_cast<double>(*argp));
        return nullptr;
    }
    if (t->lenmask == -1) {
        lookup_error(q, true, Str("illegal table length %d in table %f"), t->flen,
                     static_cast<double>(*argp));
        return nullptr;
    }
    if (t->lenmask == 0) {
        lookup_error(q, true, Str("deferred-size ftable %f illegal here"),
                     static_cast<double>(*argp));
        return nullptr;
    }
    return t;
}

// The lookup for performance time. It lets a lenmask of -1 through, so callers must not use
// lenmask as a mask unchecked.
QL_API FunctionTable *quarelFTFindP(QUAREL *q, MYFLT *argp)
{
    TableStore *st = table_store(q);
    int n;
    FunctionTable *t = st && truncate_number(*argp, &n) ? slot_table(st, n) : nullptr;
    if (!t) {
        lookup_error(q, false, Str("Invalid ftable no. %f"), static_cast<double>(*argp));
        return nullptr;
    }
    if (t->lenmask == 0) {
        lookup_error(q, false, Str("Deferred-size ftable %f load not available at perf time."),
                     static_cast<double>(*argp));
        return nullptr;
    }
    return t;
}

QL_API FunctionTable *quarelFTnp2Find(QUAREL *q, MYFLT *argp)
{
    TableStore *st = table_store(q);
    int n;
    FunctionTable *t = st && truncate_number(*argp, &n) ? slot_table(st, n) : nullptr;
    if (!t) {
        lookup_error(q, true, Str("Invalid ftable no. %f"), static_cast<double>(*argp));
        return nullptr;
    }
    // n is set whenever t is non-null, because t is only looked up after the number converted. The
    // flag is tested before flen, so a table still waiting for its file is loaded rather than
    // rejected as empty.
    if (st->slots[n].deferredLoad) {
        t = gen01_deferred_load(q, n);
        if (!t)
            q->initErrorCount++;
    } else if (t->flen == 0) {
        lookup_error(q, true, Str("ftable %f has no points"), static_cast<double>(*argp));
        return nullptr;
    }
    return t;
}

// Returns the length without the guard point, or -1 with *values null. The pointer leads straight
// into the table, so it is valid only until the table is replaced or deleted. A deferred table is
// loaded here first.
QL_API int quarelGetTable(QUAREL *q, MYFLT **values, int n)
{
    TableStore *st = table_store(q);
    FunctionTable *t = st ? slot_table(st, n) : nullptr;
    if (t && st->slots[n].deferredLoad)
        t = gen01_deferred_load(q, n);
    if (!t || t->flen == 0) {
        *values = nullptr;
        return -1;
    }
    *values = t->data;
    return t->flen;
}

// Loads the sound file by rebuilding the original GEN01 statement from the arguments kept in the
// table. Returns the loaded table, or null after printing a message if the read fails.
FunctionTable *gen01_deferred_load(QUAREL *q, int n)
{
    TableStore *st = table_store(q);
    FunctionTable *t = st ? slot_table(st, n) : nullptr;
    if (!t)
        return nullptr;
    // Copied out because the name lives inside the table's own block, which the read may clear or
    // replace while the event still points at the string.
    char name[sizeof t->gen01args.fileName];
    std::memcpy(name, t->gen01args.fileName, sizeof name);
    name[sizeof name - 1] = '\0';

    // The context holds an event block of some 8 KB; keep it off the stack
    // of opcode init routines.
    auto *ctx = static_cast<GenCallContext *>(mcalloc(q, sizeof(GenCallContext)));
    if (!ctx)
        return nullptr;
    ctx->engine = q;
    ctx->tableNumber = n;
    ctx->event.stringArgument = name;
    ctx->event.opcode = 'f';
    // Covers p1 to p8. p2 and p3 stay 0 from the zeroed allocation, as does the context's length.
    ctx->event.pfieldCount = 8;
    ctx->event.p[1] = static_cast<MYFLT>(n);
    ctx->event.p[4] = t->gen01args.gen01;
    ctx->event.p[5] = t->gen01args.ifilno;
    ctx->event.p[6] = t->gen01args.iskptim;
    ctx->event.p[7] = t->gen01args.iformat;
    ctx->event.p[8] = t->gen01args.channel;
    struct Release {
        QUAREL *q;
        void *p;
        ~Release() { mfree(q, p); }
    } release{q, ctx};
    int r = gen01_read(ctx, t);
    if (r != 0) {
        quarelErrorMsg(q, Str("Deferred load of '%s' failed"), name);
        return nullptr;
    }
    // Looked up again, since the read may have put a different block in the slot.
    return slot_table(st, n);
}

// Registers a routine under a name and returns its GEN number, or -1 when memory runs out. A name
// already known returns its existing number, and the routine passed in is ignored.
QL_API int allocgen(QUAREL *q, const char *name, GenRoutine routine)
{
    for (NamedGen *g = q->namedGens; g; g = g->next) {
        if (std::strcmp(g->name, name) == 0)
            return g->genNumber;
    }
    TableStore *st = table_store(q);
    if (!st)
        return -1;
    // Everything is allocated before anything is linked, so a failure
    // leaves the store as it was.
    size_t len = std::strlen(name) + 1;
    // Room for the present routines and the new one.
    size_t bytes = (static_cast<size_t>(st->genCount) + 1) * sizeof(GenRoutine);
    auto *g = static_cast<NamedGen *>(mmalloc(q, sizeof(NamedGen)));
    char *copy = g ? static_cast<char *>(mmalloc(q, len)) : nullptr;
    GenRoutine *routines = nullptr;
    // The array is resized last, because the old pointer may be dead afterwards and no later step
    // can fail before the new one is stored.
    if (copy) {
        routines = static_cast<GenRoutine *>(
            st->genRoutines ? mrealloc(q, st->genRoutines, bytes) : mmalloc(q, bytes));
    }
    if (!routines) {
        mfree(q, copy);
        mfree(q, g);
        return -1;
    }
    // A new array has no contents yet, so the built-in routines go in first. An array that hfgens
    // or an earlier registration made already holds them.
    if (!st->genRoutines)
        copy_builtin_gens(routines);
    st->genRoutines = routines;
    std::memcpy(copy, name, len);
    g->name = copy;
    g->genNumber = st->genCount;
    g->next = q->namedGens;
    q->namedGens = g;
    // The slot index must equal the genNumber assigned above, so the count is raised only after
    // both have used it.
    routines[st->genCount] = routine;
    st->genCount++;
    return g->genNumber;
}

}  // extern "C"
