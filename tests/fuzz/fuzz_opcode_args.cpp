// The input picks one opcode of the registry and a value for each of its
// arguments from a table of extreme and telling values; an instrument made of
// that one call (and the declarations it needs) is then compiled and
// performed for a few periods. Random orchestra text rarely builds a valid
// call of most opcodes; this reaches every one of them.
//
// Input layout: two bytes pick the opcode, one byte the number of inputs and
// one the number of outputs (within what the type strings allow), then two
// bytes per input (how the value is given, which value) and one per output
// (which rate, where the letter allows several).
#include "fuzz_support.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Opcode {
    std::string name, outputs, inputs;
};

// Opcodes a fuzz run must not call: they end the process, wait on the
// terminal, or talk to other machines over the network.
bool skipped(const std::string &name)
{
    static const char *const names[] = {
        "exitnow",                                  // ends the process
        "sense", "sensekey",                        // read the terminal
        "remoteport", "insremot", "insglobal",      // open sockets
        "midremot", "midglobal",
        "instr", "endin", "opcode", "endop",        // structure, not calls
        "xin", "xout",                              // only inside user opcodes
        // At the note's start these restart the score, and so the note,
        // forever: a loop of the orchestra's own making.
        "rewindscore", "setscorepos",
    };
    for (const char *n : names)
        if (name == n)
            return true;
    return false;
}

// Inputs that are labels or conditions make jumps and loops, which the
// orchestra fuzzer already covers and which may never end.
// QUAREL_FUZZ_SKIP may name more opcodes, separated by commas, so that a run
// can look past findings already known.
bool callable(const Opcode &op)
{
    if (skipped(op.name) || op.inputs.find_first_of("lB") != std::string::npos)
        return false;
    const char *more = std::getenv("QUAREL_FUZZ_SKIP");
    return !more || ("," + std::string(more) + ",").find("," + op.name + ",") == std::string::npos;
}

// Names the orchestra reads as functions, called as name(args), and the
// rows of the operators, called as a op b.
bool function(const std::string &name)
{
    static const char *const names[] = {
        "int", "frac", "round", "floor", "ceil", "rnd", "birnd", "abs", "exp", "log", "sqrt",
        "sin", "cos", "tan", "sininv", "cosinv", "taninv", "log10", "log2", "sinh", "cosh",
        "tanh", "ampdb", "ampdbfs", "dbamp", "dbfsamp", "ftcps", "ftlen", "ftsr", "ftlptim",
        "ftchnls", "i", "k", "a", "cpsoct", "octpch", "cpspch", "pchoct", "octcps", "nsamp",
        "powoftwo", "logbtwo", "tb0", "tb1", "tb2", "tb3", "tb4", "tb5", "tb6", "tb7", "tb8",
        "tb9", "tb10", "tb11", "tb12", "tb13", "tb14", "tb15", "urd", "not", "cent", "octave",
        "semitone", "cpsmidinn", "octmidinn", "pchmidinn", "db", "p", "qinf", "qnan",
    };
    for (const char *n : names)
        if (name == n)
            return true;
    return false;
}

const char *operator_of(const std::string &name)
{
    static const char *const table[][2] = {
        {"add", "+"}, {"sub", "-"}, {"mul", "*"}, {"div", "/"}, {"mod", "%"},
        {"and", "&"}, {"or", "|"}, {"xor", "#"}, {"shl", "<<"}, {"shr", ">>"},
    };
    for (const auto &row : table)
        if (name == row[0])
            return row[1];
    return nullptr;
}

// A short mono sound file, so that file readers and deferred-size tables
// also get a real file to read.
void write_sound_file()
{
    const int frames = 37;
    std::vector<uint8_t> b;
    auto u32 = [&b](uint32_t v) {
        for (int i = 0; i < 4; i++)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&b](uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto tag = [&b](const char *t) { b.insert(b.end(), t, t + 4); };
    tag("RIFF");
    u32(36 + frames * 2);
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(1000);
    u32(2000);
    u16(2);
    u16(16);
    tag("data");
    u32(frames * 2);
    for (int i = 0; i < frames; i++)
        u16(static_cast<uint16_t>((i * 3001) & 0xffff));
    fuzzsupport::write_file("short.wav", b.data(), b.size());
}

const std::vector<Opcode> &opcodes()
{
    static std::vector<Opcode> list = [] {
        std::vector<Opcode> out;
        fuzzsupport::enter_scratch_directory();
        write_sound_file();
        QUAREL *q = quarelCreate(nullptr);
        if (!q)
            std::abort();
        quarelSetMessageCallback(q, fuzzsupport::discard);
        // The registry is complete once an orchestra has been compiled.
        std::string a0 = "quarel", a1 = "-n", a2 = "-d";
        char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
        quarelCompileFromStrings(q, "instr 1\nendin\n", "", 3, argv);
        OpcodeListEntry *entries = nullptr;
        int n = quarelNewOpcodeList(q, &entries);
        for (int i = 0; i < n; i++) {
            Opcode op{entries[i].name, entries[i].outputTypes, entries[i].inputTypes};
            if (callable(op))
                out.push_back(op);
        }
        if (entries)
            quarelDisposeOpcodeList(q, entries);
        quarelDestroy(q);
        if (out.empty())
            std::abort();
        return out;
    }();
    return list;
}

// Numbers as orchestra text; those a literal cannot give are expressions.
const char *const kNumbers[] = {
    "0", "-0", "1", "-1", "0.5", "2", "3", "7", "8", "31", "32", "1023", "1024", "44100",
    "1000000", "1000000000", "2147483647", "-2147483648", "1e30", "-1e30",
    "1e39", "-1e39", "sqrt(-1)", "1e-40", "-1e-45", "0.999",
    // the prepared tables: sizes 1, 2, 16, 1024, 1000 and a deferred size
    "101", "102", "103", "104", "105", "106",
};
constexpr int kNumberCount = sizeof kNumbers / sizeof kNumbers[0];

const char *const kStrings[] = {
    "\"\"", "\"a\"", "\"abc\"", "\"short.wav\"", "\"missing.wav\"", "\"missing.txt\"",
    "\"%d %f %s %s\"", "\".\"",
};
constexpr int kStringCount = sizeof kStrings / sizeof kStrings[0];

// The instrument's number is none of the values, so that it does not
// schedule itself without delay, forever.
constexpr const char *kScore =
    "f101 0 -1 -2 0.5\n"
    "f102 0 2 -2 -1 1\n"
    "f103 0 16 10 1\n"
    "f104 0 1024 10 1 0.5\n"
    "f105 0 -1000 -7 -1 1000 1\n"
    "f106 0 0 1 \"short.wav\" 0 0 0\n"
    "i5 0 0.05\n";

// What a type letter of an input accepts.
enum Accepts : unsigned {
    kConst = 1, kI = 2, kK = 4, kA = 8, kS = 16, kF = 32, kW = 64, kArray = 128,
};

unsigned accepts(char c)
{
    switch (c) {
    case 'a': case 'y': return kA;
    case 'i': case 'o': case 'p': case 'q': case 'h': case 'j': case 'v': case 'm':
    case 'n': return kConst | kI;
    case 'k': case 'O': case 'V': case 'P': case 'J': case 'z': return kConst | kI | kK;
    case 'x': case 'M': case '.': case '?': case '*': return kConst | kI | kK | kA;
    case 's': return kK | kA;
    case 'S': return kS;
    case 'T': return kConst | kI | kS;
    case 'U': return kConst | kI | kK | kS;
    case 'N': return kConst | kI | kK | kA | kS;
    case 'f': case 'F': return kF;
    case 'w': return kW;
    case 't': return kArray;
    default: return kConst | kI;
    }
}

bool optional_input(char c) { return std::strchr("oOpPqhjJvVmMNnyzZ", c) != nullptr; }
bool variadic_input(char c) { return std::strchr("mMNnyzZ", c) != nullptr; }
bool optional_output(char c) { return std::strchr("mzIXNF*", c) != nullptr; }

class Reader {
public:
    Reader(const uint8_t *d, size_t n) : data_(d), size_(n) {}
    unsigned byte() { return pos_ < size_ ? data_[pos_++] : 0; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

struct Instrument {
    std::string declarations;
    bool source = false, fsig = false, wsig = false;

    void need_source()
    {
        if (!source)
            declarations = "asrc line 0, 0.05, 1\n" + declarations;
        source = true;
    }
};

// One input: a constant, or a variable of the chosen rate set from it.
std::string input(Instrument &ins, int n, char letter, unsigned how, unsigned which)
{
    unsigned ok = accepts(letter);
    if (letter == 'Z')
        ok = (n & 1) ? kA : (kConst | kI | kK);
    static const unsigned order[] = {kConst, kConst, kI, kK, kK, kA, kA, kS};
    unsigned want = order[how & 7];
    if (!(ok & want)) {
        for (unsigned k : {kConst, kI, kK, kA, kS, kF, kW, kArray})
            if (ok & k) {
                want = k;
                break;
            }
    }
    std::string v = "v" + std::to_string(n);
    const char *number = kNumbers[which % kNumberCount];
    switch (want) {
    case kConst: return number;
    case kI: ins.declarations += "i" + v + " = " + number + "\n"; return "i" + v;
    case kK: ins.declarations += "k" + v + " init " + number + "\n"; return "k" + v;
    case kA:
        if (how & 8) {
            ins.declarations += "a" + v + " line 0, 0.05, " + number + "\n";
        } else {
            ins.declarations += "k" + v + " init " + number + "\n";
            ins.declarations += "a" + v + " = k" + v + "\n";
        }
        return "a" + v;
    case kS: {
        const char *text = kStrings[which % kStringCount];
        if (how & 8)
            return text;
        ins.declarations += "S" + v + " = " + text + "\n";
        return "S" + v;
    }
    case kF:
        ins.need_source();
        if (!ins.fsig)
            ins.declarations += "fsrc pvsanal asrc, 64, 16, 64, 1\n";
        ins.fsig = true;
        return "fsrc";
    case kW:
        ins.need_source();
        if (!ins.wsig)
            ins.declarations += "wsrc spectrum asrc, 0.02, 6, 24\n";
        ins.wsig = true;
        return "wsrc";
    default: {
        static const char *const sizes[] = {"1", "2", "16"};
        ins.declarations += "t" + v + " init " + sizes[which % 3] + "\n";
        return "t" + v;
    }
    }
}

std::string output(int n, char letter, unsigned how)
{
    std::string v = "r" + std::to_string(n);
    switch (letter) {
    case 'a': case 'm': return "a" + v;
    case 'k': case 'z': return "k" + v;
    case 'i': case 'I': return "i" + v;
    case 'S': return "S" + v;
    case 'f': case 'F': return "f" + v;
    case 'w': return "w" + v;
    case 't': return "t" + v;
    case 's': return (how & 1 ? "a" : "k") + v;
    default: {
        static const char *const rates[] = {"a", "k", "i", "S"};
        return rates[how % (letter == 'X' ? 3 : 4)] + v;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<Opcode> &list = opcodes();
    Reader in(data, size);
    unsigned pick = in.byte();
    pick |= in.byte() << 8;
    const Opcode &op = list[pick % list.size()];
    unsigned inputPick = in.byte(), outputPick = in.byte();

    const std::string &ins = op.inputs;
    int required = 0;
    while (required < static_cast<int>(ins.size()) && !optional_input(ins[required]))
        required++;
    int most = static_cast<int>(ins.size());
    if (!ins.empty() && variadic_input(ins.back()))
        most += 6;
    int inputs = required + static_cast<int>(inputPick % (most - required + 1));

    const std::string &outs = op.outputs;
    int needed = 0;
    while (needed < static_cast<int>(outs.size()) && !optional_output(outs[needed]))
        needed++;
    int outputs = needed + static_cast<int>(outputPick % (std::min<int>(outs.size(), 8) -
                                                           std::min<int>(needed, 8) + 1));

    Instrument instrument;
    const bool call = function(op.name);
    const char *symbol = operator_of(op.name);
    if ((call || symbol) && outs.size() == 1)
        outputs = 1;
    std::vector<std::string> args;
    for (int i = 0; i < inputs; i++) {
        char letter = i < static_cast<int>(ins.size()) ? ins[i] : ins.back();
        unsigned how = in.byte();
        unsigned which = in.byte();
        args.push_back(input(instrument, i, letter, how, which));
    }
    std::string results;
    for (int i = 0; i < outputs; i++)
        results += (i ? ", " : "") + output(i, outs[i], in.byte());

    std::string line;
    if (symbol && args.size() == 2 && outputs == 1) {
        line = results + " = " + args[0] + " " + symbol + " " + args[1];
    } else if (call && outputs == 1) {
        line = results + " = " + op.name + "(";
        for (size_t i = 0; i < args.size(); i++)
            line += (i ? ", " : "") + args[i];
        line += ")";
    } else {
        line = results + " " + op.name;
        for (size_t i = 0; i < args.size(); i++)
            line += (i ? ", " : " ") + args[i];
    }
    std::string orchestra = std::string(fuzzsupport::kRates) + "instr 5\n" +
                            instrument.declarations + line + "\nendin\n";
    // Shows the instrument an input makes, for reproducing a finding.
    if (std::getenv("QUAREL_FUZZ_SHOW"))
        std::fprintf(stderr, "%s", orchestra.c_str());
    fuzzsupport::run(orchestra.c_str(), kScore, {}, 6);
    return 0;
}
