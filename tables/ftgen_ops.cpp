// Table opcodes: f statements at init time (ftgen, ftgentmp), deletion
// (ftfree), table files (ftsave, ftload and their triggered forms) and
// resizing (ftresizei, ftresize).
#include "tables/ftgen_ops.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/score/score.h"
#include "opcodes/common/support.h"
#include "tables/ftstore.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

using quarel::init_error;
using quarel::perf_error;
using quarel::round_arg;

namespace {

// Implements the opcodes that create, delete, save, load and resize function tables, and lists
// most of them in the row table that ftgen_init_ appends to the engine. Creation builds an 'f'
// event from the opcode's arguments and hands it to hfgens; deletions that wait for the note's end
// go through a record registered as a deinit callback. Saving and loading share one path for init
// and performance time: a FileJob describes the request, a TableFile owns the stream, and each
// listed table is written or read in turn. Loading checks a parsed header before it allocates the
// table.
constexpr int kMaxArgs = 1999;

// Shared by ftgen and ftgentmp. The members after the header follow the order of the row's output
// and input arguments, so a change in one needs the same change in the other. Five named inputs
// plus 1994 in argums make up the 1999 of kMaxArgs.
struct FtgenState {
    OpcodeInstanceHeader h;
    MYFLT *ifno;
    MYFLT *p1, *p2, *p3, *p4, *p5;
    MYFLT *argums[kMaxArgs - 5];
};

struct FtfreeState {
    OpcodeInstanceHeader h;
    MYFLT *iftno, *ifreeTime;
};

// Used by both ftsave and ftload, whose rows take the same arguments. init_job counts the tables
// afresh on each call, so no count is kept here.
struct FtsaveState {
    OpcodeInstanceHeader h;
    MYFLT *ifilno, *iflag;
    MYFLT *tables[kMaxArgs - 2];
};

// Used by both ftsavek and ftloadk. tableCount is not an argument: ftfile_k_init fills it, and
// perf_job relies on that having run first.
struct FtsavekState {
    OpcodeInstanceHeader h;
    MYFLT *ifilno, *ktrig, *iflag;
    MYFLT *tables[kMaxArgs - 3];
    int tableCount;
};

// A deletion at the note's end: the header carries the owning instance for
// the deinit list; the serial names the creation the note made.
struct DeletionRecord {
    // Must stay the first member, because schedule_table_deletion copies the instance's header
    // into it and the record itself is then registered as if it were an instance.
    OpcodeInstanceHeader h;
    int32_t number;
    uint32_t serial;
};

// Pairs std::free with the std::calloc in ftgen_i. It releases the block alone; stringArgument
// points at the opcode's own argument and must not be freed with it.
struct EventDeleter {
    void operator()(EventBlock *e) const { std::free(e); }
};

// Deinit callback for a DeletionRecord. It deletes the table only if the slot still carries the
// serial noted when the deletion was scheduled.
int delete_table_at_deinit(QUAREL *q, void *data)
{
    auto *r = static_cast<DeletionRecord *>(data);
    int n = r->number;
    uint32_t serial = r->serial;
    // The record goes first, once its fields are copied out, so that no return below can leak it.
    mfree(q, r);
    const TableSlotInfo *slot = quarel::table_slot(q, n);
    // A table made again under this number after the note's own is not
    // the note's to delete.
    if (slot && slot->serial != serial)
        return 0;
    // A table that has already gone counts as an error here, unlike one that was replaced, which
    // is left alone silently.
    if (!slot || quarelFTDelete(q, n) != 0) {
        quarelErrorMsg(q, Str("Error deleting ftable %d"), n);
        return -1;
    }
    return 0;
}

// Arranges for table n to be deleted when the instance in data ends. Both ftgentmp and ftfree with
// a non-zero ifreeTime use it. Call it after the table exists, since the serial is read from the
// slot at this moment.
int schedule_table_deletion(QUAREL *q, void *data, int n)
{
    auto *r = static_cast<DeletionRecord *>(mcalloc(q, sizeof(DeletionRecord)));
    if (!r)
        return init_error(q, "%s", Str("memory allocation failure"));
    r->h = *static_cast<OpcodeInstanceHeader *>(data);
    r->number = n;
    const TableSlotInfo *slot = quarel::table_slot(q, n);
    r->serial = slot ? slot->serial : 0;
    // Once registered, the record belongs to the callback, which frees it. When registration fails
    // the callback will not run, so it is freed here.
    if (quarelRegisterDeinitCallback(q, r, delete_table_at_deinit) != 0) {
        mfree(q, r);
        return init_error(q, "%s", Str("memory allocation failure"));
    }
    return 0;
}

// Builds the equivalent of a score f statement and runs it at once. ifno is cleared first, so a
// failure leaves 0 as the table number.
int ftgen_i(QUAREL *q, void *data)
{
    auto *p = static_cast<FtgenState *>(data);
    *p->ifno = 0;
    // calloc leaves the fields not set below at zero, p2 among them. The unique_ptr frees the
    // block on each of the error returns.
    std::unique_ptr<EventBlock, EventDeleter> ev(
        static_cast<EventBlock *>(std::calloc(1, sizeof(EventBlock))));
    if (!ev)
        return init_error(q, "%s", Str("memory allocation failure"));
    EventBlock *e = ev.get();
    e->opcode = 'f';
    e->p[1] = *p->p1;
    e->p[3] = e->p3Unwarped = *p->p3;

    // Bit k of the mask marks input k, counted from 0, as a string: 8 stands for p4 and 16 for p5.
    int mask = quarelGetInputArgSMask(data);
    if (mask & 8) {
        // For a string input the argument pointer addresses characters, not a number, hence the
        // cast instead of a dereference.
        const char *name = reinterpret_cast<const char *>(p->p4);
        const NamedGen *g = quarelGetNamedGens(q);
        while (g && std::strcmp(g->name, name) != 0)
            g = g->next;
        if (!g)
            return init_error(q, Str("Named gen \"%s\" not defined"), name);
        e->p[4] = static_cast<MYFLT>(g->genNumber);
        // A named generator takes a string p5 without the check on generator numbers made below.
        // The marker in p[5] tells that the value is in stringArgument.
        e->p[5] = (mask & 16) ? static_cast<MYFLT>(STRING_ARG_MARKER) : *p->p5;
        if (mask & 16)
            e->stringArgument = reinterpret_cast<char *>(p->p5);
    } else {
        e->p[4] = *p->p4;
        if (mask & 16) {
            // The sign is dropped before the comparison, so a p4 of -1 is accepted with a string
            // just as 1 is.
            int g = std::abs(quarel::trunc_arg(*p->p4));
            if (g != 1 && g != 23 && g != 28 && g != 43)
                return init_error(q, "%s", Str("ftgen string arg not allowed"));
            e->p[5] = static_cast<MYFLT>(STRING_ARG_MARKER);
            e->stringArgument = reinterpret_cast<char *>(p->p5);
        } else {
            e->p[5] = *p->p5;
        }
    }
    int count = quarelGetInputArgCnt(data);
    // Arguments beyond PMAX are dropped without a message, which keeps the copy below within the
    // event's p-fields.
    if (count > PMAX)
        count = PMAX;
    e->pfieldCount = static_cast<int16_t>(count);
    // p6 is the first optional argument, so p-field k comes from argums[k - 6]: p6 from argums[0],
    // p10 from argums[4].
    for (int k = 6; k <= count; k++)
        e->p[k] = *p->argums[k - 6];

    FunctionTable *t = nullptr;
    if (hfgens(q, &t, e, 1) != 0)
        return init_error(q, "%s", Str("ftgen error"));
    // hfgens can succeed without giving back a table; ifno then keeps the 0 set at the start.
    if (t)
        *p->ifno = static_cast<MYFLT>(t->fno);
    return 0;
}

// Creates the table through ftgen_i, then ties its life to the note, but only when p1 rounds to 0
// and the number was thus chosen by the engine. With a p1 of 5, table 5 outlives the note.
int ftgentmp_i(QUAREL *q, void *data)
{
    auto *p = static_cast<FtgenState *>(data);
    if (ftgen_i(q, data) != 0)
        return -1;
    if (round_arg(*p->p1) != 0)
        return 0;
    return schedule_table_deletion(q, data, round_arg(*p->ifno));
}

// Deletes at once when ifreeTime is 0; any other value, negative ones included, defers the
// deletion to the end of the note and is not read as a time.
int ftfree_i(QUAREL *q, void *data)
{
    auto *p = static_cast<FtfreeState *>(data);
    int n = round_arg(*p->iftno);
    if (n <= 0)
        return init_error(q, Str("Invalid table number: %d"), n);
    if (*p->ifreeTime != 0)
        return schedule_table_deletion(q, data, n);
    if (quarelFTDelete(q, n) != 0)
        return init_error(q, Str("Error deleting ftable %d"), n);
    return 0;
}

// ---- table files ----

// Where a save or load runs: init time reports init errors and accepts any
// length; performance time reports performance errors.
struct FileJob {
    QUAREL *q;
    void *data;
    MYFLT *file;
    bool fileIsString;
    bool text;
    MYFLT **tables;
    int count;
    bool perf;

    // Returns what the error function gives, so callers can report and leave in one statement.
    int fail(const char *message) const
    {
        return perf ? perf_error(q, "%s", message) : init_error(q, "%s", message);
    }
    FunctionTable *find(MYFLT *number) const
    {
        return perf ? quarelFTFindP(q, number) : quarelFTnp2Find(q, number);
    }
    // Passes on the error counter of the phase in which find ran, so the two must keep choosing by
    // the same flag.
    int lookup_failed() const
    {
        return quarel::lookup_failed(perf ? q->perfErrorCount : q->initErrorCount);
    }
};

// The open table file, closed on every path.
struct TableFile {
    QUAREL *q;
    FILE *f = nullptr;
    FileHandle *fh = nullptr;
    // The stream f is reached through fh and is closed only with it; fh is null if open failed
    // early.
    ~TableFile()
    {
        if (fh)
            quarelFileClose(q, fh);
    }
    // The name is worked out by strarg2name from a string or a number. The same "ftsave." prefix
    // is given for loading and saving, so a numeric argument leads to the same file both ways.
    bool open(const FileJob &job, bool writing)
    {
        char *name = strarg2name(q, nullptr, job.file, "ftsave.", job.fileIsString ? 1 : 0);
        if (!name)
            return false;
        const char *mode = job.text ? (writing ? "w" : "r") : (writing ? "wb" : "rb");
        fh = quarelFileOpenWithType(q, &f, QL_FILE_STREAM, name, const_cast<char *>(mode),
                                    nullptr, job.text ? 52 : 53, 0);
        mfree(q, name);
        return fh && f;
    }
    // Bytes between the position and the end, or -1 when the stream cannot
    // tell (a pipe).
    long remaining() const
    {
        // Measures by seeking to the end and back, so on success the position is where it was and
        // reading can go on from there.
        long at = std::ftell(f);
        if (at < 0 || std::fseek(f, 0, SEEK_END) != 0)
            return -1;
        long end = std::ftell(f);
        if (std::fseek(f, at, SEEK_SET) != 0 || end < at)
            return -1;
        return end - at;
    }
};

// The 88-byte header in the file's fixed layout, whatever the host's
// record padding.
void pack_header(const FunctionTable *t, unsigned char *b)
{
    auto put = [&](size_t at, const void *v, size_t n) { std::memcpy(b + at, v, n); };
    put(0, &t->flen, 4);
    put(4, &t->lenmask, 4);
    put(8, &t->lobits, 4);
    put(12, &t->lomask, 4);
    put(16, &t->lodiv, 4);
    put(20, &t->cvtbas, 4);
    put(24, &t->cpscvt, 4);
    put(28, &t->loopmode1, 2);
    put(30, &t->loopmode2, 2);
    put(32, &t->begin1, 4);
    put(36, &t->end1, 4);
    put(40, &t->begin2, 4);
    put(44, &t->end2, 4);
    put(48, &t->soundend, 4);
    put(52, &t->flenfrms, 4);
    put(56, &t->nchnls, 4);
    put(60, &t->fno, 4);
    const Gen01Args &g = t->gen01args;
    put(64, &g.gen01, 4);
    put(68, &g.ifilno, 4);
    put(72, &g.iskptim, 4);
    put(76, &g.iformat, 4);
    put(80, &g.channel, 4);
    put(84, &g.sample_rate, 4);
}

// Reverse of pack_header. It only copies; the values mean nothing until header_consistent has
// accepted them.
void unpack_header(const unsigned char *b, FunctionTable *t)
{
    auto get = [&](size_t at, void *v, size_t n) { std::memcpy(v, b + at, n); };
    get(0, &t->flen, 4);
    get(4, &t->lenmask, 4);
    get(8, &t->lobits, 4);
    get(12, &t->lomask, 4);
    get(16, &t->lodiv, 4);
    get(20, &t->cvtbas, 4);
    get(24, &t->cpscvt, 4);
    get(28, &t->loopmode1, 2);
    get(30, &t->loopmode2, 2);
    get(32, &t->begin1, 4);
    get(36, &t->end1, 4);
    get(40, &t->begin2, 4);
    get(44, &t->end2, 4);
    get(48, &t->soundend, 4);
    get(52, &t->flenfrms, 4);
    get(56, &t->nchnls, 4);
    get(60, &t->fno, 4);
    Gen01Args &g = t->gen01args;
    get(64, &g.gen01, 4);
    get(68, &g.ifilno, 4);
    get(72, &g.iskptim, 4);
    get(76, &g.iformat, 4);
    get(80, &g.channel, 4);
    get(84, &g.sample_rate, 4);
}

// Writes a title, 23 labelled values and an end mark, then one line per point and a closing line.
// read_text_header finds values by line order and not by label, so the order here is part of the
// format.
bool write_text_table(FILE *f, const FunctionTable *t)
{
    const Gen01Args &g = t->gen01args;
    bool ok = std::fprintf(f,
                           "======= TABLE %d size: %d values ======\n"
                           "flen: %d\nlenmask: %d\nlobits: %d\nlomask: %d\n"
                           "lodiv: %f\ncvtbas: %f\ncpscvt: %f\n"
                           "loopmode1: %d\nloopmode2: %d\n"
                           "begin1: %d\nend1: %d\nbegin2: %d\nend2: %d\n"
                           "soundend: %d\nflenfrms: %d\nnchnls: %d\nfno: %d\n"
                           "gen01args.gen01: %f\ngen01args.ifilno: %f\n"
                           "gen01args.iskptim: %f\ngen01args.iformat: %f\n"
                           "gen01args.channel: %f\ngen01args.sample_rate: %f\n"
                           "---------END OF HEADER--------------\n",
                           t->fno, t->flen, t->flen, t->lenmask, t->lobits, t->lomask,
                           static_cast<double>(t->lodiv), static_cast<double>(t->cvtbas),
                           static_cast<double>(t->cpscvt), t->loopmode1, t->loopmode2,
                           t->begin1, t->end1, t->begin2, t->end2, t->soundend, t->flenfrms,
                           t->nchnls, t->fno, static_cast<double>(g.gen01),
                           static_cast<double>(g.ifilno), static_cast<double>(g.iskptim),
                           static_cast<double>(g.iformat), static_cast<double>(g.channel),
                           static_cast<double>(g.sample_rate)) > 0;
    // Runs to i == flen inclusive: a table of 1024 has 1025 stored points, the last being the
    // guard point.
    for (int i = 0; ok && i <= t->flen; i++)
        ok = std::fprintf(f, "%f\n", static_cast<double>(t->data[i])) > 0;
    return ok && std::fputs("---------END OF TABLE---------------\n", f) >= 0;
}

// Writes the listed tables one after another into a single file. There is no count or index in it,
// so a load has to name its target tables in the order of the save.
int ftsave_run(const FileJob &job)
{
    QUAREL *q = job.q;
    if (job.count <= 0)
        return job.fail(Str("ftsave: no table numbers"));
    TableFile file{q};
    if (!file.open(job, true))
        return job.fail(Str("ftsave: unable to open file"));
    for (int i = 0; i < job.count; i++) {
        FunctionTable *t = job.find(job.tables[i]);
        if (!t)
            return job.fail(
                Str("ftsave: Bad table number. Saving is possible only for existing tables."));
        bool ok;
        if (job.text) {
            ok = write_text_table(file.f, t);
        } else {
            unsigned char header[quarel::kTableFileHeaderSize];
            pack_header(t, header);
            // The extra point is the guard point after the last value; ftload_run reads the same
            // flen + 1.
            size_t points = static_cast<size_t>(t->flen) + 1;
            ok = std::fwrite(header, 1, sizeof header, file.f) == sizeof header &&
                 std::fwrite(t->data, sizeof(MYFLT), points, file.f) == points;
        }
        if (!ok || std::ferror(file.f))
            return job.fail(Str("ftsave: failed to write file"));
    }
    // Small writes may still sit in the stream's buffer. Flushing here lets a late write error be
    // reported, since the destructor ignores the result of closing.
    if (std::fflush(file.f) != 0)
        return job.fail(Str("ftsave: failed to write file"));
    return 0;
}

// A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8. The first
// test keeps out zero and negative values.
bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// A header from a file may come from another program or be damaged: its
// sizes must fit the data the file holds, and the phase fields are derived
// from the length here, never taken on trust.
bool header_consistent(const FunctionTable &h)
{
    if (h.flen < 1 || h.flen > MAX_TABLE_LENGTH)
        return false;
    // The length itself is allowed, so that a loop or sound may end exactly at the end of the
    // table.
    auto within = [&](int32_t v) { return v >= 0 && v <= h.flen; };
    return within(h.flenfrms) && within(h.soundend) && within(h.begin1) && within(h.end1) &&
           within(h.begin2) && within(h.end2) && h.nchnls >= 0 && h.nchnls <= h.flen;
}

// Needs a length already checked to lie in 1 to MAX_TABLE_LENGTH, which also keeps the divisions
// below from giving 0. For a power of two that is an eighth of MAX_TABLE_LENGTH, lobits is 3,
// lomask 7 and lodiv 0.125.
void derive_phase_fields(FunctionTable *t, int32_t storedLenmask)
{
    int32_t len = t->flen;
    if (is_power_of_two(len)) {
        int bits = 0;
        // The 64-bit counter leaves room for the shift past the 32-bit range.
        for (int64_t l = len; l < MAX_TABLE_LENGTH; l <<= 1)
            bits++;
        t->lenmask = len - 1;
        t->lobits = bits;
        t->lomask = MAX_TABLE_LENGTH / len - 1;
        t->lodiv = 1.0f / static_cast<MYFLT>(MAX_TABLE_LENGTH / len);
    } else {
        // Any-length tables carry -1; a deferred-size mark (0) is kept, and
        // lookups that need a power of two refuse both.
        t->lenmask = storedLenmask == 0 ? 0 : -1;
        t->lobits = 0;
        t->lomask = 0;
        t->lodiv = 1.0f;
    }
}

// Installs the parsed header in table n and fills its data with `read`.
template <typename ReadData>
int install_table(const FileJob &job, MYFLT *number, const FunctionTable &header,
                  ReadData read)
{
    // Call it only with a header that header_consistent has accepted, because flen sets both the
    // allocation and the amount cleared and read.
    QUAREL *q = job.q;
    int n = round_arg(*number);
    if (quarelFTAlloc(q, n, header.flen) != 0)
        return job.fail(Str("ftload: error allocating ftable"));
    // Looking up by the rounded number makes find address the very table just allocated, even if
    // the argument had a fraction.
    MYFLT key = static_cast<MYFLT>(n);
    FunctionTable *t = job.find(&key);
    if (!t)
        return job.lookup_failed();
    // The copy stops before data, so the storage set up by quarelFTAlloc is kept while the fields
    // ahead of it are replaced. The file name and phase fields are then put right, as the file
    // does not supply them reliably.
    std::memcpy(t, &header, offsetof(FunctionTable, data));
    t->gen01args.fileName[0] = '\0';
    derive_phase_fields(t, header.lenmask);
    // If the read below breaks off, the points it did not reach are zero instead of old contents.
    std::memset(t->data, 0, (static_cast<size_t>(t->flen) + 1) * sizeof(MYFLT));
    if (!read(t))
        return job.fail(Str("ftload: incorrect file"));
    return 0;
}

// One line into a 64-byte buffer; a longer line is read in pieces.
constexpr int kLineSize = 64;

bool read_line(FILE *f, char *line) { return std::fgets(line, kLineSize, f) != nullptr; }

// Returns what follows the first blank, so "flen: 1024" gives "1024". A line without a blank gives
// empty text, which the number parsers turn into 0.
const char *value_text(const char *line)
{
    const char *blank = std::strchr(line, ' ');
    return blank ? blank + 1 : "";
}

// Values outside 32 bits are clamped instead of wrapped, so an oversized length stays oversized
// and header_consistent can refuse it.
int32_t int_value(const char *line)
{
    long v = std::strtol(value_text(line), nullptr, 10);
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

MYFLT real_value(const char *text) { return static_cast<MYFLT>(std::strtod(text, nullptr)); }

// Takes the lines in the order write_text_table prints them, ignoring the labels. The title is
// read and dropped; false means the file ended early.
bool read_text_header(FILE *f, FunctionTable &h)
{
    char line[kLineSize];
    if (!read_line(f, line))
        return false;
    int32_t *ints[] = {&h.flen, &h.lenmask, &h.lobits, &h.lomask};
    for (int32_t *v : ints) {
        if (!read_line(f, line))
            return false;
        *v = int_value(line);
    }
    MYFLT *reals[] = {&h.lodiv, &h.cvtbas, &h.cpscvt};
    for (MYFLT *v : reals) {
        if (!read_line(f, line))
            return false;
        *v = real_value(value_text(line));
    }
    int16_t *shorts[] = {&h.loopmode1, &h.loopmode2};
    for (int16_t *v : shorts) {
        if (!read_line(f, line))
            return false;
        *v = static_cast<int16_t>(int_value(line));
    }
    int32_t *more[] = {&h.begin1, &h.end1,     &h.begin2, &h.end2,
                       &h.soundend, &h.flenfrms, &h.nchnls, &h.fno};
    for (int32_t *v : more) {
        if (!read_line(f, line))
            return false;
        *v = int_value(line);
    }
    Gen01Args &g = h.gen01args;
    MYFLT *args[] = {&g.gen01, &g.ifilno, &g.iskptim, &g.iformat, &g.channel, &g.sample_rate};
    for (MYFLT *v : args) {
        if (!read_line(f, line))
            return false;
        *v = real_value(value_text(line));
    }
    // Consumes the end-of-header line, whatever it says, and leaves the stream at the first data
    // point.
    return read_line(f, line);
}

// Reads the file's tables in order into the numbers listed. A failure stops the run, and tables
// installed before it stay loaded.
int ftload_run(const FileJob &job)
{
    QUAREL *q = job.q;
    if (job.count <= 0)
        return job.fail(Str("ftload: no table numbers"));
    TableFile file{q};
    if (!file.open(job, false))
        return job.fail(Str("ftload: unable to open file"));
    for (int i = 0; i < job.count; i++) {
        // Fields that the file does not carry start at zero, since install_table copies the whole
        // header part.
        FunctionTable header{};
        int r;
        if (job.text) {
            if (!read_text_header(file.f, header) || !header_consistent(header))
                return job.fail(Str("ftload: incorrect file"));
            // Every point takes a line of at least two bytes.
            long left = file.remaining();
            // A length of 1024 needs 1025 lines and so at least 2050 bytes. Checking before
            // install_table means a false length neither allocates memory nor touches the existing
            // table. When the size is unknown, the reads themselves find the shortage.
            if (left >= 0 && left / 2 < static_cast<long>(header.flen) + 1)
                return job.fail(Str("ftload: incorrect file"));
            r = install_table(job, job.tables[i], header, [&](FunctionTable *t) {
                char line[kLineSize];
                for (int k = 0; k <= t->flen; k++) {
                    if (!read_line(file.f, line))
                        return false;
                    t->data[k] = real_value(line);
                }
                // The closing line has to be consumed as well, or the next table's header would
                // begin one line too early.
                return read_line(file.f, line);
            });
        } else {
            unsigned char raw[quarel::kTableFileHeaderSize];
            if (std::fread(raw, 1, sizeof raw, file.f) != sizeof raw)
                return job.fail(Str("ftload: incorrect file"));
            unpack_header(raw, &header);
            if (!header_consistent(header))
                return job.fail(Str("ftload: incorrect file"));
            long left = file.remaining();
            // The same early check for binary data: with a 4-byte MYFLT, a length of 1024 needs
            // 1025 points or 4100 bytes.
            long need = (static_cast<long>(header.flen) + 1) * static_cast<long>(sizeof(MYFLT));
            if (left >= 0 && left < need)
                return job.fail(Str("ftload: incorrect file"));
            r = install_table(job, job.tables[i], header, [&](FunctionTable *t) {
                size_t points = static_cast<size_t>(t->flen) + 1;
                return std::fread(t->data, sizeof(MYFLT), points, file.f) == points;
            });
        }
        if (r != 0)
            return r;
    }
    return 0;
}

// Serves ftsave and ftload. Bit 0 of the mask says whether the file argument is a string, and the
// two arguments ahead of the table numbers are taken off the count.
FileJob init_job(QUAREL *q, void *data)
{
    auto *p = static_cast<FtsaveState *>(data);
    return FileJob{q,
                   data,
                   p->ifilno,
                   (quarelGetInputArgSMask(data) & 1) != 0,
                   *p->iflag > 0,
                   p->tables,
                   quarelGetInputArgCnt(data) - 2,
                   false};
}

FileJob perf_job(QUAREL *q, void *data)
{
    auto *p = static_cast<FtsavekState *>(data);
    return FileJob{q,        data, p->ifilno, (quarelGetInputArgSMask(data) & 1) != 0,
                   *p->iflag > 0, p->tables, p->tableCount, true};
}

int ftsave_i(QUAREL *q, void *data) { return ftsave_run(init_job(q, data)); }
int ftload_i(QUAREL *q, void *data) { return ftload_run(init_job(q, data)); }

int ftfile_k_init(QUAREL *q, void *data)
{
    auto *p = static_cast<FtsavekState *>(data);
    // The file, trigger and flag precede the table numbers, so six inputs mean three tables. No
    // file is opened at init.
    p->tableCount = quarelGetInputArgCnt(data) - 3;
    return 0;
}

// A trigger that stays non-zero saves or loads in every period.
int ftsavek_k(QUAREL *q, void *data)
{
    auto *p = static_cast<FtsavekState *>(data);
    return *p->ktrig != 0 ? ftsave_run(perf_job(q, data)) : 0;
}

int ftloadk_k(QUAREL *q, void *data)
{
    auto *p = static_cast<FtsavekState *>(data);
    return *p->ktrig != 0 ? ftload_run(perf_job(q, data)) : 0;
}

// Shared by all engines in the process. The atomic exchange lets a single caller see false, so the
// warning is printed once even with several threads.
std::atomic<bool> resizeWarned{false};

}  // namespace

namespace {

// Changes the length in place, within the block the table already has. Init and performance
// entries differ only in how a bad length is reported.
int resize_table(QUAREL *q, void *data, bool atInit)
{
    auto *p = static_cast<FtResizeState *>(data);
    int m = round_arg(*p->length);
    int n = round_arg(*p->fn);
    if (!resizeWarned.exchange(true))
        quarelMessage(q, "%s", Str("WARNING: EXPERIMENTAL CODE\n"));
    MYFLT key = static_cast<MYFLT>(n);
    FunctionTable *t = quarelFTFind(q, &key);
    if (!t)
        return -1;
    const TableSlotInfo *slot = quarel::table_slot(q, n);
    // The allocated length, not the current one, sets the limit: a table allocated at 1024 and cut
    // to 256 can go back to 1024. Without a recorded allocation the table can only keep its length
    // or shrink.
    int capacity = slot && slot->allocatedLength > 0 ? slot->allocatedLength : t->flen;
    // Growing would move the block under the opcodes that hold it.
    if (m < 1 || m > capacity) {
        const char *format = Str("ftresize: length %d outside 1 to %d for table %d");
        return atInit ? init_error(q, format, m, capacity, n)
                      : perf_error(q, format, m, capacity, n);
    }
    t->flen = m;
    return 0;
}

}  // namespace

extern "C" int resize_table_i(QUAREL *q, void *data) { return resize_table(q, data, true); }
extern "C" int resize_table_k(QUAREL *q, void *data) { return resize_table(q, data, false); }

namespace {

constexpr auto &row = quarel::opcode_row;
using quarel::kInitControl;
using quarel::kInitOnly;
using quarel::kTableRead;
using quarel::kTableWrite;

// FtgenState holds 2000 pointers, about 16000 bytes where pointers take 8, so raising kMaxArgs
// soon matters here. FtsaveState has one pointer fewer and is covered by the same check.
static_assert(sizeof(FtgenState) <= quarel::kLastRealSize &&
                  sizeof(FtsavekState) <= quarel::kLastRealSize,
              "data blocks must fit the 16-bit size of a row");

// Each row ties a name to its state size, argument types and functions. The argument strings must
// match the member order of the state, and T marks an input that may be a string, which the code
// detects through the argument mask.
const OpcodeEntry ftgenRows[] = {
    row("ftgen", sizeof(FtgenState), kTableWrite | kInitOnly, "i", "iiiTTm", ftgen_i, nullptr,
        nullptr),
    row("ftgentmp", sizeof(FtgenState), kTableWrite | kInitOnly, "i", "iiiiTm", ftgentmp_i,
        nullptr, nullptr),
    row("ftfree", sizeof(FtfreeState), kTableWrite | kInitOnly, "", "ii", ftfree_i, nullptr,
        nullptr),
    row("ftsave", sizeof(FtsaveState), kTableRead | kInitOnly, "", "Tim", ftsave_i, nullptr,
        nullptr),
    row("ftload", sizeof(FtsaveState), kTableRead | kInitOnly, "", "Tim", ftload_i, nullptr,
        nullptr),
    row("ftsavek", sizeof(FtsavekState), kTableWrite | kInitControl, "", "Tkim", ftfile_k_init,
        ftsavek_k, nullptr),
    row("ftloadk", sizeof(FtsavekState), kTableWrite | kInitControl, "", "Tkim", ftfile_k_init,
        ftloadk_k, nullptr),
};

}  // namespace

extern "C" int ftgen_init_(QUAREL *q) { return quarel::append_rows(q, ftgenRows); }
