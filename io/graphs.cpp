// Graph displays and the xyin mouse window.
#include "io/graphs.h"
#include "engine/core/engine.h"
#include "engine/core/registry.h"
#include "opcodes/common/support.h"
#include "engine/core/subsystems.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// DrawAscii maps values to 0 through 80 in steps of four to a row, which needs rows 0 to 20.
constexpr int kAsciiRows = 21;
constexpr int kAsciiColumns = 80;
constexpr int kPsFileTypeCode = 60;

bool displays_on(QUAREL *q) { return q->options->displays != 0; }
bool postscript_on(QUAREL *q) { return q->options->postscriptGraphs != 0; }

// These stand in when displays are off. They let dispset and display call through the pointers as
// usual, and no_draw_graph also fills the kill callback, which has the same signature.
void no_make_graph(QUAREL *, GraphWindow *, const char *) {}
void no_draw_graph(QUAREL *, GraphWindow *) {}
int no_exit_graph(QUAREL *) { return 0; }
void no_xyin(QUAREL *, XyInputWindow *) {}

// Without a host window the fractions stay where xyin put them, so the
// outputs keep their initial values.
void default_make_xyin(QUAREL *, XyInputWindow *w, MYFLT x, MYFLT y)
{
    w->windowId = 0;
    w->mouseX = 0;
    w->mouseY = 0;
    w->buttonDown = 0;
    w->x = x;
    w->y = y;
}

// Null until PS_MakeGraph has opened its file, and again after PS_ExitGraph.
PostScriptGraphFile *ps_file(QUAREL *q) { return static_cast<PostScriptGraphFile *>(q->psGraphFile); }

void ps_printf(PostScriptGraphFile *ps, const char *format, ...) QL_PRINTF(2, 3);
void ps_printf(PostScriptGraphFile *ps, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vfprintf(ps->stream, format, ap);
    va_end(ap);
}

// Text inside a PostScript string: parentheses and backslashes escaped.
std::string ps_string(const char *s)
{
    // A null pointer gives an empty string. "a(b" becomes "a\(b"; unescaped, the open parenthesis
    // would make PostScript read on past the intended end of the string.
    std::string out;
    for (; s && *s; s++) {
        if (*s == '(' || *s == ')' || *s == '\\')
            out += '\\';
        out += *s;
    }
    return out;
}

// The smallest power of ten (from 1e-7 up) that a magnitude stays below.
double ps_scale(double a)
{
    // Tries powers in turn: 0.5 ends at 1 and 32 at 100, while 0 stays at 1e-7. The step limit is
    // more than the range of a double needs.
    double scale = 1e-7;
    for (int i = 0; i < 400 && a / scale >= 1.0; i++)
        scale *= 10.0;
    return scale;
}

// Extremes of the finite values; a display of NaN or infinite values must
// still give a usable range.
void finite_extremes(const GraphWindow *w, double *maximum, double *minimum)
{
    *maximum = w->maximum;
    *minimum = w->minimum;
    if (std::isfinite(*maximum) && std::isfinite(*minimum))
        return;
    // The starting extremes may themselves be NaN or infinite, so the first finite sample replaces
    // them and later ones are compared. Samples 1, infinity and 3 give 1 and 3.
    bool any = false;
    for (int i = 0; i < w->pointCount; i++) {
        double v = w->samples[i];
        if (!std::isfinite(v))
            continue;
        *maximum = any ? std::fmax(*maximum, v) : v;
        *minimum = any ? std::fmin(*minimum, v) : v;
        any = true;
    }
    if (!any)
        *maximum = *minimum = 0;
}

// Draws the box from (100, 130) to (550, 530) in points, with ticks on all four sides.
// PS_DrawGraph places its curve and labels by the same numbers, so both have to change together.
void ps_draw_frame(PostScriptGraphFile *ps)
{
    std::fputs("          \n%   Axes  \n1 setlinewidth \nnewpath   \n", ps->stream);
    ps_printf(ps, "%f  %f  moveto \n", 100.0, 130.0);
    ps_printf(ps, "%f  %f  lineto \n", 550.0, 130.0);
    ps_printf(ps, "%f  %f  lineto \n", 550.0, 530.0);
    ps_printf(ps, "%f  %f  lineto \n", 100.0, 530.0);
    std::fputs("closepath stroke \n", ps->stream);
    std::fputs("                \n%   x-tickmarks \n1 setlinewidth  \n", ps->stream);
    const double tick = 40.0 / 6.0;
    // Eleven ticks bound ten divisions of 45 points, which fill the width of 450; the vertical
    // ones below are 40 points each and fill 400.
    for (int i = 0; i <= 10; i++) {
        double x = 100.0 + 45.0 * i;
        ps_printf(ps, "%f  %f  moveto \n", x, 130.0);
        ps_printf(ps, "%f  %f  lineto stroke \n", x, 130.0 + tick);
        ps_printf(ps, "%f  %f  moveto \n", x, 530.0 - tick);
        ps_printf(ps, "%f  %f  lineto stroke \n", x, 530.0);
    }
    std::fputs("                \n%   y-tickmarks \n1 setlinewidth  \n", ps->stream);
    for (int i = 0; i <= 10; i++) {
        double y = 130.0 + 40.0 * i;
        ps_printf(ps, "%f  %f  moveto \n", 100.0, y);
        ps_printf(ps, "%f  %f  lineto stroke \n", 107.5, y);
        ps_printf(ps, "%f  %f  moveto \n", 542.5, y);
        ps_printf(ps, "%f  %f  lineto stroke \n", 550.0, y);
    }
}

void ps_font(PostScriptGraphFile *ps)
{
    std::fputs("                \n", ps->stream);
    ps_printf(ps, "%s findfont %f scalefont setfont \n", "/Times-Roman", 20.0);
}

void ps_label(PostScriptGraphFile *ps, double x, double y, const char *text)
{
    ps_printf(ps, "%f %f moveto \n", x, y);
    ps_printf(ps, "(%s) show \n", ps_string(text).c_str());
}

}  // namespace

extern "C" {

// Chooses the callbacks for graphs and xyin. A host that can draw keeps its own unless ASCII or
// PostScript graphs were asked for; otherwise ASCII drawing or empty functions take their place.
void dispinit(QUAREL *q)
{
    EngineOptions *o = q->options;
    bool other = o->asciiGraphs || o->postscriptGraphs;
    if (o->displays && !other) {
        // The result is dropped and only isGraphable is read again, so the lookup is made for its
        // effect on that flag.
        if (!q->isGraphable)
            find_opcode(q, "FLrun");
        if (q->isGraphable)
            return;
    }
    if (o->displays) {
        quarelMessage(q, Str("graphics %s, ascii substituted\n"),
                      other ? Str("suppressed") : Str("not supported on this terminal"));
        q->makeGraphCallback = MakeAscii;
        q->drawGraphCallback = DrawAscii;
        q->killGraphCallback = KillAscii;
    } else {
        quarelMessage(q, "%s", Str("displays suppressed\n"));
        q->makeGraphCallback = no_make_graph;
        q->drawGraphCallback = no_draw_graph;
        q->killGraphCallback = no_draw_graph;
    }
    // Reached both with ASCII graphs and with displays off, so xyin then runs without a window.
    q->exitGraphCallback = no_exit_graph;
    q->makeXYinCallback = default_make_xyin;
    q->readXYinCallback = no_xyin;
    q->killXYinCallback = no_xyin;
}

// Prepares a window for later display calls. Only the pointer to the samples is stored, so they
// must stay valid for as long as the window is drawn.
QL_API void dispset(QUAREL *q, GraphWindow *w, MYFLT *samples, int pointCount,
                    const char *caption, int waitFlag, const char *name)
{
    if (!displays_on(q))
        return;
    w->samples = samples;
    w->pointCount = pointCount;
    std::strncpy(w->caption, caption ? caption : "", sizeof w->caption - 1);
    // strncpy writes no terminator when the caption fills the space it is given.
    w->caption[sizeof w->caption - 1] = '\0';
    // A windowId of 0 means that no window was made yet, so setting up the same one again changes
    // its data without making another.
    if (w->windowId == 0) {
        if (auto make = q->makeGraphCallback)
            quarel::foreignCall(q, [&] { make(q, w, name); });
        if (postscript_on(q))
            PS_MakeGraph(q, w, name);
    }
    w->waitFlag = static_cast<int16_t>(waitFlag);
    // Polarity and oldAbsMaximum build up over successive display calls; this is where they start
    // afresh.
    w->polarity = 0;
    w->maximum = w->minimum = w->absMaximum = w->oldAbsMaximum = 0;
    w->flags = 0;
}

QL_API void display(QUAREL *q, GraphWindow *w)
{
    if (!displays_on(q) || !w->samples || w->pointCount < 1)
        return;
    const MYFLT *v = w->samples;
    int n = w->pointCount;
    // NaN compares false with everything: start from the first number.
    int i = 0;
    // Stopping at the last index keeps v[i] valid when all values are NaN; the extremes are then
    // NaN too.
    while (i < n - 1 && std::isnan(v[i]))
        i++;
    MYFLT maximum = v[i], minimum = v[i];
    for (i++; i < n; i++) {
        if (v[i] > maximum)
            maximum = v[i];
        else if (v[i] < minimum)
            minimum = v[i];
    }
    w->maximum = maximum;
    w->minimum = minimum;
    // Takes the larger magnitude: a maximum of 2 with a minimum of -5 gives 5.
    w->absMaximum = maximum < -minimum ? -minimum : maximum;
    if (w->oldAbsMaximum < w->absMaximum)
        w->oldAbsMaximum = w->absMaximum;
    // The first display after dispset chooses: 3 for values on both sides of zero, 1 for none
    // above it, 2 otherwise, which includes all zeros.
    if (w->polarity == 0) {
        if (maximum > 0 && minimum < 0)
            w->polarity = 3;
        else if (maximum <= 0 && minimum < 0)
            w->polarity = 1;
        else
            w->polarity = 2;
    } else if ((w->polarity == 2 && minimum < 0) || (w->polarity == 1 && maximum > 0)) {
        // Once values appear on the other side the polarity widens to 3, and it does not narrow
        // again before the next dispset.
        w->polarity = 3;
    }
    // Drawing comes after the extremes are stored, because DrawAscii and PS_DrawGraph read them
    // from the window.
    if (auto draw = q->drawGraphCallback)
        quarel::foreignCall(q, [&] { draw(q, w); });
    if (postscript_on(q))
        PS_DrawGraph(q, w);
}

// Finishes the PostScript file first, then returns the exit callback's result, or 0 without one.
QL_API int dispexit(QUAREL *q)
{
    if (postscript_on(q))
        PS_ExitGraph(q);
    auto exitGraph = q->exitGraphCallback;
    if (!exitGraph)
        return 0;
    return quarel::foreignCall(q, [&] { return exitGraph(q); });
}

// The nonzero id tells dispset that the window exists; KillAscii puts back 0 so that it can be
// made again.
void MakeAscii(QUAREL *, GraphWindow *w, const char *) { w->windowId = -1; }

void KillAscii(QUAREL *, GraphWindow *w) { w->windowId = 0; }

void DrawAscii(QUAREL *q, GraphWindow *w)
{
    quarelMessage(q, Str("%s\t%ld points, scalemax %5.3f\n"), w->caption,
                  static_cast<long>(w->pointCount), static_cast<double>(w->absMaximum));
    // An all-zero graph gets only its heading, since the scaling below divides by absMaximum.
    if (w->absMaximum == 0 || !w->samples)
        return;
    char rows[kAsciiRows][kAsciiColumns];
    std::memset(rows, ' ', sizeof rows);
    const double absMaximum = w->absMaximum;
    // Spreads the points over at most 80 columns: 80 points give step 1, 81 give step 2, and 200
    // give step 3 and fill 67 columns.
    int step = (w->pointCount - 1) / kAsciiColumns + 1;
    int highest = -1, lowest = kAsciiRows;
    int column = 0;
    for (int i = 0; i < w->pointCount && column < kAsciiColumns; i += step, column++) {
        // Zero maps to 40, and 40 / 4 is row 10, so this draws the axis; a sample falling in that
        // row overwrites it.
        rows[10][column] = '_';
        // value × 40 / absMaximum: exact for value == ±absMaximum.
        double c = static_cast<double>(w->samples[i]) * 40.0 / absMaximum + 40.0;
        // The range test comes before the conversion, since turning NaN or an oversized double
        // into an int is undefined.
        if (!(c > -8.0 && c < 88.0))
            continue;  // off the plot, NaN or infinite
        int ci = static_cast<int>(c);
        int d = ci >= 0 ? ci / 4 : -1;
        if (d < 0 || d >= kAsciiRows)
            continue;
        // The remainder picks one of four marks for the height within the row: half the maximum
        // gives 60, so row 15 and '_', while 61 would give '.'.
        rows[d][column] = "_.-'"[ci % 4];
        if (d > highest)
            highest = d;
        if (d < lowest)
            lowest = d;
    }
    // Prints from the top down and only the rows between the extremes of the plot. With nothing
    // plotted, `highest` is still -1 and the loop does not run.
    for (int r = highest; r >= lowest && r >= 0; r--) {
        int len = kAsciiColumns;
        while (len > 0 && rows[r][len - 1] == ' ')
            len--;
        // The rows carry no terminator, so the precision is what ends the text.
        quarelMessage(q, "%.*s\n", len, rows[r]);
    }
}

void PS_MakeGraph(QUAREL *q, GraphWindow *, const char *)
{
    // One file serves all graphs, with a page for each drawing, so later windows find it open.
    if (q->psGraphFile)
        return;
    auto *ps = static_cast<PostScriptGraphFile *>(mcalloc(q, sizeof(PostScriptGraphFile)));
    if (!ps)
        return;
    const char *out = q->options->outputName;
    std::string name(out && *out ? out : "test");
    // Cutting before the extension is added means that ".eps" is not lost from a long name.
    if (name.size() > 1024)
        name.resize(1024);
    // Only a dot of the file name itself starts the extension.
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    // "take.wav" becomes "take.eps", while the dot in "v1.2/take" belongs to a directory and
    // stays.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        name.resize(dot);
    name += ".eps";
    FILE *stream = nullptr;
    ps->fileHandle = quarelFileOpenWithType(q, &stream, QL_FILE_STREAM, name.c_str(),
                                            const_cast<char *>("w"), "SFDIR", kPsFileTypeCode, 0);
    if (!ps->fileHandle) {
        quarelMessage(q, Str("** Warning **  PostScript file %s cannot be opened\n"), name.c_str());
        // psGraphFile stays null after a failure, so PS_DrawGraph and PS_ExitGraph return at once
        // and the next PS_MakeGraph tries again.
        mfree(q, ps);
        return;
    }
    ps->stream = stream;
    q->psGraphFile = ps;
    quarelMessage(q, Str("\n PostScript graphs written to file %s\n\n"), name.c_str());
    std::time_t now = std::time(nullptr);
    std::tm local;
    char date[64] = "";
    if (localtime_r(&now, &local) && asctime_r(&local, date)) {
        // asctime_r ends its text with a newline, which would break the header comment that
        // carries the date.
        size_t len = std::strcspn(date, "\n");
        date[len] = '\0';
    }
    std::strncpy(ps->creationDate, date, sizeof ps->creationDate - 1);
    ps->creationDate[sizeof ps->creationDate - 1] = '\0';
    // fputs does no formatting, so "%%" here writes two percent signs, while ps_printf needs four
    // for the same. "(atend)" promises a page count that PS_ExitGraph writes in the trailer.
    std::fputs("%!PS-Adobe-2.0 \n%%Creator: Quarel \n", stream);
    ps_printf(ps, "%%%%CreationDate: %s \n", ps->creationDate);
    std::fputs("%%Pages: (atend) \n%%PageOrder: Ascend \n%%BoundingBox: 010 010 540 700 \n"
               "%%Orientation: Portrait \n%%EndComments \n    \n",
               stream);
}

void PS_DrawGraph(QUAREL *q, GraphWindow *w)
{
    PostScriptGraphFile *ps = ps_file(q);
    if (!ps || !w->samples || w->pointCount < 1)
        return;
    const int n = w->pointCount;
    // Thins long tables: 1000 points give step 2 and 500 plotted points, while tables below 900
    // points are drawn in full.
    const int step = n < 450 ? 1 : n / 450;
    ps->pageCount++;
    // showpage prints the page before this one; the last page gets its own from PS_ExitGraph.
    if (ps->pageCount > 1)
        std::fputs("showpage  \n", ps->stream);
    std::fputs("  \n", ps->stream);
    ps_printf(ps, "%%%%Page: %d %d \n", ps->pageCount, ps->pageCount);
    std::fputs("  \n", ps->stream);

    double maximum, minimum;
    finite_extremes(w, &maximum, &minimum);
    double s = std::fmax(ps_scale(std::fabs(minimum)), ps_scale(std::fabs(maximum)));
    // Moves the limits outward to hundredths of the common scale: with s = 1, a maximum of 0.505
    // gives 51 and a top of 0.51, and a minimum of -0.255 gives -26 and a bottom of -0.26. Zero
    // stays exactly zero.
    int hi = maximum == 0 ? 0 : static_cast<int>(maximum / s * 100.0) + 1;
    int lo = minimum == 0 ? 0 : static_cast<int>(minimum / s * 100.0) - 1;
    double top = hi * s * 0.01;
    double bottom = lo * s * 0.01;
    // Equal limits, as for an all-zero graph, would make the range zero and yOf divide by it.
    if (std::fabs(top - bottom) < 1e-7)
        top = bottom + 1.0;
    char lowX[] = "0", highX[32], lowY[32], highY[32];
    std::snprintf(highX, sizeof highX, "%ld", static_cast<long>(n));
    std::snprintf(lowY, sizeof lowY, "%g", bottom);
    std::snprintf(highY, sizeof highY, "%g", top);

    ps_draw_frame(ps);
    ps_font(ps);
    const double charWidth = 10.0;
    ps_label(ps, 100.0 - std::strlen(lowX) * charWidth / 2.0, 94.0, lowX);
    ps_label(ps, 550.0 - std::strlen(highX) * charWidth * 0.2, 94.0, highX);
    // The label's width is estimated at 10 points per character so that it ends near x = 90:
    // "-0.26" starts at 40.
    ps_label(ps, 90.0 - std::strlen(lowY) * charWidth, 122.0, lowY);
    ps_label(ps, 90.0 - std::strlen(highY) * charWidth, 522.0, highY);

    ps_font(ps);
    auto textLine = [&](int k, const std::string &text) {
        ps_printf(ps, "%f %f moveto \n", 100.0, 530.0 + 20.0 * k * 1.5);
        std::fputs(text.c_str(), ps->stream);
    };
    char number[64];
    textLine(7, "(date: " + ps_string(ps->creationDate) + " ) show \n");
    textLine(6, "(scorefile: " + ps_string(q->scoreName) + ") show \n");
    textLine(5, "(orch_file: " + ps_string(q->orchestraName) + ") show \n");
    std::snprintf(number, sizeof number, "%f", static_cast<double>(w->maximum));
    textLine(4, std::string("(maximum  : ") + number + ") show \n");
    std::snprintf(number, sizeof number, "%f", static_cast<double>(w->minimum));
    textLine(3, std::string("(minimum  : ") + number + ") show \n");
    ps_label(ps, 250.0, 550.0, w->caption);

    const double range = top - bottom;
    // Maps bottom to 130 and top to 530, the edges of the frame. NaN is drawn at the height of
    // zero, and infinite results go to the nearest edge, so no unreadable number gets into the
    // file.
    auto yOf = [&](double v) {
        if (std::isnan(v))
            v = 0;
        double y = (v - bottom) * 400.0 / range + 130.0;
        return std::isfinite(y) ? y : (y > 0 ? 530.0 : 130.0);
    };
    if (bottom < 0 && top > 0) {
        std::fputs("  \n%   0-line \n", ps->stream);
        double y0 = yOf(0);
        // Draws 34 dashes of 4.5 points with gaps of 9; the last one ends at 550, on the frame.
        for (int i = 0; i <= 99; i += 3) {
            ps_printf(ps, "%f  %f  moveto \n", 100.0 + 4.5 * i, y0);
            ps_printf(ps, "%f  %f  lineto stroke \n", 100.0 + 4.5 * (i + 1), y0);
        }
    }
    std::fputs("               \n% Plot data    \n1 setlinewidth \n", ps->stream);
    double x = 100.0;
    ps_printf(ps, "newpath %f  %f  moveto \n", x, yOf(w->samples[0]));
    // Keeps the curve in the frame whatever the step: 1000 points with step 2 move 0.9 a time, and
    // the last one lands at 549.1.
    const double dx = step * 450.0 / n;
    for (int i = step; i < n; i += step) {
        x += dx;
        ps_printf(ps, "%f  %f  lineto \n", x, yOf(w->samples[i]));
    }
    std::fputs("stroke \n", ps->stream);
}

// Prints the last page, writes the page count promised in the header and closes the file. Clearing
// the pointer makes a second call return 0.
int PS_ExitGraph(QUAREL *q)
{
    PostScriptGraphFile *ps = ps_file(q);
    if (!ps)
        return 0;
    std::fputs("         \nshowpage \n         \n", ps->stream);
    ps_printf(ps, "%%%%Trailer \n");
    ps_printf(ps, "%%%%Pages: %d  \n", ps->pageCount);
    ps_printf(ps, "%%%%EOF\n");
    int r = quarelFileClose(q, ps->fileHandle);
    q->psGraphFile = nullptr;
    mfree(q, ps);
    return r;
}

}  // extern "C"

namespace {

int kill_xyin_at_deinit(QUAREL *q, void *block)
{
    auto *p = static_cast<XYIN *>(block);
    if (auto kill = q->killXYinCallback)
        quarel::foreignCall(q, [&] { kill(q, &p->w); });
    return 0;
}

}  // namespace

extern "C" {

int xyinset(QUAREL *q, void *block)
{
    auto *p = static_cast<XYIN *>(block);
    double period = static_cast<double>(q->kr) * *p->iprd + 0.5;
    // The negated test also sends NaN to 0, and the upper limit is applied before the conversion
    // to int. With kr 4410, an iprd of 0.1 gives 441 passes, while 0.0001 gives 0 and the init
    // error.
    p->period = !(period >= 1) ? 0 : (period > 2147483647.0 ? 2147483647 : static_cast<int>(period));
    if (p->period < 1) {
        return quarel::init_error(q, "%s", Str("illegal iprd"));
    }
    MYFLT xmin = *p->ixmin, xmax = *p->ixmax, ymin = *p->iymin, ymax = *p->iymax;
    // The limits may be given in either order, so they are sorted before the initial values are
    // clamped.
    MYFLT lowX = xmin < xmax ? xmin : xmax, highX = xmin < xmax ? xmax : xmin;
    MYFLT lowY = ymin < ymax ? ymin : ymax, highY = ymin < ymax ? ymax : ymin;
    MYFLT x = *p->ixinit, y = *p->iyinit;
    x = x < lowX ? lowX : (x > highX ? highX : x);
    y = y < lowY ? lowY : (y > highY ? highY : y);
    *p->kxrslt = x;
    *p->kyrslt = y;
    // The window works in fractions: limits 0 and 10 with an initial 2.5 give 0.25. Equal limits
    // would divide by zero and use the middle.
    MYFLT fx = xmax != xmin ? (*p->ixinit - xmin) / (xmax - xmin) : 0.5f;
    // The y fraction counts down from ymax: the same numbers give 0.75, which xyin turns back into
    // 2.5 with 1 - w.y.
    MYFLT fy = ymax != ymin ? (ymax - *p->iyinit) / (ymax - ymin) : 0.5f;
    if (auto make = q->makeXYinCallback)
        quarel::foreignCall(q, [&] { make(q, &p->w, fx, fy); });
    if (q->quarelRegisterDeinitCallback)
        q->quarelRegisterDeinitCallback(q, p, kill_xyin_at_deinit);
    // Makes the first xyin pass read the window at once.
    p->countdown = 1;
    return 0;
}

int xyin(QUAREL *q, void *block)
{
    auto *p = static_cast<XYIN *>(block);
    // Between reads the outputs keep their values. With a period of 3, passes 1, 4 and 7 read the
    // window.
    if (--p->countdown > 0)
        return 0;
    p->countdown = p->period;
    if (auto read = q->readXYinCallback)
        quarel::foreignCall(q, [&] { read(q, &p->w); });
    *p->kxrslt = *p->ixmin + p->w.x * (*p->ixmax - *p->ixmin);
    *p->kyrslt = *p->iymin + (1 - p->w.y) * (*p->iymax - *p->iymin);
    return 0;
}

}  // extern "C"

// Rows of the main opcode table owned by the graph displays.
extern "C" const OpcodeEntry graph_rows[] = {
    quarel::opcode_row("xyin", sizeof(XYIN), quarel::kInitControl, "kk", "iiiiioo", xyinset, xyin,
                       nullptr),
    {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};
