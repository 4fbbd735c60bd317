// Score extraction: a sorted score cut down to chosen instruments and a
// section:beat window, read from a small control text.
#include "engine/core/engine.h"
#include "engine/score/score.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Cuts a sorted score down, one section at a time, to chosen instruments inside a window of
// sections and beats. The control text is parsed first into a state kept with the engine's score
// state, which also restarts the section count, so parsing must come before the first section. For
// each section read, the filter relinks the kept blocks into a new list and hands that back as the
// section to be written. Positions exist twice, as written beats and as warped times: comparisons
// use the warped ones, and cutting a note adjusts both.
constexpr int kInstrumentFlags = 4096;
constexpr int kLastSection = 999;  // the window's end when no "to" is given
constexpr MYFLT kShortestNote = 0.001f;  // notes cut shorter than this vanish

// A statement the extractor puts out itself; the text follows the block.
struct TemplateBlock {
    SortBlock block;
    char room[16];
};

}  // namespace

// Lives across sections: sectionNumber counts the non-empty sections seen, while firstOut and
// lastOut hold the output list of the current one. The Time fields equal the Beat fields until a
// tempo line in the window's first or last section converts them.
struct ExtractState {
    bool selectedInstruments[kInstrumentFlags];
    bool allInstruments;  // no instrument named: named instruments pass too
    int sectionNumber;
    bool advanceInserted;
    int fromSection, toSection;
    MYFLT fromBeat, toBeat;
    MYFLT fromTime, toTime;
    SortBlock *firstOut, *lastOut;
    TemplateBlock openingAdvance;  // "a 0 0 0": skips the time before the window
    TemplateBlock closingTable;    // "f 0 0": keeps the score going to the window's end
    TemplateBlock closingEnd;      // "e"
};

namespace {

void make_template(TemplateBlock &t, const char *text, int pfieldCount)
{
    std::memset(&t, 0, sizeof t);
    t.block.pfieldCount = static_cast<int16_t>(pfieldCount);
    t.block.precedence = ' ';
    std::strcpy(sortblock_text(&t.block), text);
}

// Creates the state on first use and keeps it for later extractions. The template texts are
// written once here; their times are set by readxfil and by tempo lines.
ExtractState *extract_state(QUAREL *q)
{
    ScoreState *ss = score_state(q);
    if (!ss->extract) {
        auto *x = static_cast<ExtractState *>(mcalloc(q, sizeof(ExtractState)));
        make_template(x->openingAdvance, "a 0 0 0\n", 3);
        make_template(x->closingTable, "f 0 0\n", 2);
        make_template(x->closingEnd, "e\n", 0);
        ss->extract = x;
    }
    return ss->extract;
}

// The next white-space separated word of the stream; false at its end.
bool read_word(FILE *f, std::string &word)
{
    word.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF && std::isspace(c)) {
    }
    while (c != EOF && !std::isspace(c)) {
        word += static_cast<char>(c);
        c = std::fgetc(f);
    }
    return !word.empty();
}

// Reads the leading digits, so "3.1" selects instrument 3. A rejected word leaves `all` untouched,
// so a control text with no usable number still selects everything.
void select_instrument(QUAREL *q, ExtractState *x, const std::string &word, bool &all)
{
    const char *s = word.c_str();
    char *end;
    errno = 0;
    long n = std::strtol(s, &end, 10);
    if (end == s) {
        quarelMessage(q, Str("extract: '%s' is not an instrument number, ignored\n"), s);
        return;
    }
    // The range is checked on the long value before it is used as an index, and ERANGE catches
    // numbers too big even for that.
    if (errno == ERANGE || n < 0 || n >= kInstrumentFlags) {
        quarelMessage(q, Str("extract: instrument %s out of range 0 to %d, ignored\n"), s,
                      kInstrumentFlags - 1);
        return;
    }
    x->selectedInstruments[n] = true;
    all = false;
}

// "section:beat"; as much of it as reads is stored.
void read_position(const std::string &word, int &section, MYFLT &beat)
{
    const char *s = word.c_str();
    char *end;
    long n = std::strtol(s, &end, 10);
    if (end == s)
        return;
    // "2:8.5" gives section 2 and beat 8.5, while "3" sets the section and leaves the beat as it
    // was. A word that does not start with a number changes nothing. The section is clamped
    // because long can be wider than int.
    section = static_cast<int>(n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : n);
    if (*end != ':')
        return;
    s = end + 1;
    float b = std::strtof(s, &end);
    if (end != s)
        beat = b;
}

void append_out(ExtractState *x, SortBlock *b)
{
    // Relinks the block in place and clears its next pointer, so a caller walking the old list
    // must have fetched the successor beforehand.
    b->previous = x->lastOut;
    b->next = nullptr;
    if (x->lastOut)
        x->lastOut->next = b;
    else
        x->firstOut = b;
    x->lastOut = b;
}

bool selected(const ExtractState *x, const SortBlock *b)
{
    if (x->allInstruments)
        return true;
    int n = b->instrumentNumber;
    return n >= 0 && n < kInstrumentFlags && x->selectedInstruments[n];
}

}  // namespace

extern "C" {

// Parses the control text, for example "i 1 2 f 2:4 t 3:8": instruments 1 and 2 from section 2
// beat 4 to section 3 beat 8. A null or empty control keeps all instruments from section 1 on.
void readxfil(QUAREL *q, FILE *control)
{
    ExtractState *x = extract_state(q);
    std::memset(x->selectedInstruments, 0, sizeof x->selectedInstruments);
    x->sectionNumber = 0;
    x->advanceInserted = false;
    x->fromSection = 1;
    x->toSection = kLastSection;
    x->fromBeat = x->toBeat = 0.0f;
    x->firstOut = x->lastOut = nullptr;

    // Numbers ahead of the first letter count as instruments.
    char mode = 'i';
    bool all = true;
    std::string word;
    while (control && read_word(control, word)) {
        char c = word[0];
        if (c == 'i' || c == 'f' || c == 't') {
            mode = c;  // the rest of the word is not read
            continue;
        }
        switch (mode) {
        case 'i':
            select_instrument(q, x, word, all);
            break;
        case 'f':
            read_position(word, x->fromSection, x->fromBeat);
            break;
        case 't':
            // Puts the end in the from-section in case the word gives no section number.
            x->toSection = x->fromSection;
            read_position(word, x->toSection, x->toBeat);
            break;
        }
    }
    x->allInstruments = all;
    if (all)
        std::memset(x->selectedInstruments, 1, sizeof x->selectedInstruments);
    // Without a tempo line, warped time equals beats. Setting both also clears the times a
    // previous extraction left in the templates.
    x->openingAdvance.block.p3 = x->openingAdvance.block.warpedP3 = x->fromTime = x->fromBeat;
    x->closingTable.block.p2 = x->closingTable.block.warpedP2 = x->toTime = x->toBeat;
}

// Filters the section in firstSortBlock and puts the kept blocks back there. An empty section
// returns before it is counted; a section past the window becomes empty.
void extract(QUAREL *q)
{
    ScoreState *ss = score_state(q);
    ExtractState *x = extract_state(q);
    SortBlock *bp = ss->firstSortBlock;
    if (!bp)
        return;
    x->sectionNumber++;
    x->firstOut = x->lastOut = nullptr;
    if (x->sectionNumber > x->toSection) {
        ss->firstSortBlock = nullptr;
        return;
    }
    const bool before = x->sectionNumber < x->fromSection;
    const bool fromSect = x->sectionNumber == x->fromSection;
    const bool toSect = x->sectionNumber == x->toSection;

    // In the from-section the skipped time is advanced over once, ahead of
    // the first event kept.
    auto advance = [&] {
        // The flag is set even when the window opens at beat 0, where no advance statement is
        // needed.
        if (fromSect && !x->advanceInserted) {
            x->advanceInserted = true;
            if (x->fromBeat > 0.0f)
                append_out(x, &x->openingAdvance.block);
        }
    };

    for (SortBlock *next; bp; bp = next) {
        next = bp->next;
        char op = sortblock_text(bp)[0];
        if (before) {
            if (op == 'f') {
                // Exists by the time the window opens.
                bp->p2 = bp->warpedP2 = 1.0f;
                append_out(x, bp);
            } else if (op == 'e' || op == 's' || op == 'w') {
                append_out(x, bp);
            }
            continue;
        }
        switch (op) {
        case 'w':
            // When realtset accepts the tempo line, the window's beats are converted to warped
            // time, the scale the events below are compared in. If the window starts and ends in
            // this section, both ends are converted.
            if (realtset(q, bp)) {
                if (fromSect)
                    x->openingAdvance.block.warpedP3 = x->fromTime = realt(q, x->fromBeat);
                if (toSect)
                    x->closingTable.block.warpedP2 = x->toTime = realt(q, x->toBeat);
            }
            append_out(x, bp);
            break;
        case 't':
            append_out(x, bp);
            break;
        case 'f':
        case 'i':
        case 'a': {
            if (op == 'i' && !selected(x, bp))
                break;
            // Tables and notes of negative length have no end to cut, so just their start counts:
            // one before the window moves up to its opening, and one after its end is dropped.
            if (op == 'f' || (op == 'i' && bp->warpedP3 < 0.0f)) {
                if (fromSect && bp->warpedP2 < x->fromTime)
                    bp->warpedP2 = x->fromTime;
                else if (toSect && bp->warpedP2 > x->toTime)
                    break;
                advance();
                append_out(x, bp);
                break;
            }
            MYFLT end = bp->warpedP2 + bp->warpedP3;
            if (fromSect) {
                if (end < x->fromTime)
                    break;
                // For a window opening at beat 4 with no tempo change, a note at 2 lasting 5 loses
                // d = 2 and becomes one at 4 lasting 3. A note ending exactly at 4 passes the test
                // above but is left with length 0 and vanishes. Start plus length stays the same,
                // so `end` still holds for the cut below.
                MYFLT d = x->fromTime - bp->warpedP2;
                if (d > 0.0f) {
                    bp->warpedP3 -= d;
                    if (bp->warpedP3 < kShortestNote)
                        break;
                    bp->p3 -= x->fromBeat - bp->p2;
                    bp->warpedP2 = x->fromTime;
                    bp->p2 = x->fromBeat;
                }
            }
            if (toSect) {
                // A note starting right at the window's end is dropped; one reaching past it is
                // shortened. With the end at beat 8, a note at 6 lasting 5 is left with 2.
                if (bp->warpedP2 >= x->toTime)
                    break;
                if (end > x->toTime) {
                    bp->warpedP3 = x->toTime - bp->warpedP2;
                    bp->p3 = x->toBeat - bp->p2;
                }
            }
            advance();
            append_out(x, bp);
            break;
        }
        case 's':
        case 'e':
            if (toSect) {
                // The closing table carries the window's end time, so the score lasts until then
                // even if the kept notes stop earlier. The section's own 's' or 'e' is replaced by
                // the template "e".
                append_out(x, &x->closingTable.block);
                append_out(x, &x->closingEnd.block);
                next = nullptr;  // the extracted score ends here
            } else {
                append_out(x, bp);
            }
            break;
        default:
            break;  // 'q' and the rest are not kept
        }
    }
    ss->firstSortBlock = x->firstOut;
}

// Takes over `score` as the engine's score text and leaves the extracted result in
// sortedScoreText.
int scxtract(QUAREL *q, Corfile *score, FILE *extractStream)
{
    ScoreState *ss = score_state(q);
    ss->sortedScoreStream = nullptr;
    // playScore may point at the text removed below, so it is cleared first rather than left
    // dangling.
    if (q->engineOptions.playScore == ss->sortedScoreText)
        q->engineOptions.playScore = nullptr;
    corfile_rm(&ss->sortedScoreText);
    corfile_rm(&ss->scoreText);
    ss->scoreText = score;
    ss->sortedScoreText = corfile_create_w();
    ss->sectionCount = 0;
    readxfil(q, extractStream);
    sread_initstr(q);
    // One section per round: sread fills the sort list, extract filters it and swritestr appends
    // it to the sorted text. The order matters, since extract works on the list in place.
    while (sread(q) > 0) {
        extract(q);
        swritestr(q);
    }
    corfile_flush(ss->sortedScoreText);
    // Rewound so that the next reader starts at the beginning of the extracted score.
    corfile_rewind(ss->sortedScoreText);
    sfree(q);
    return 0;
}

}  // extern "C"
