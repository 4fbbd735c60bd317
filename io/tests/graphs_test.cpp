// Graph displays: the choice of routines, character graphs, PostScript
// pages and the xyin window.
#include "io/graphs.h"
#include "engine/core/engine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Owns one engine and a scratch directory for each test, and collects all that the engine prints.
// The engine's callbacks are plain functions, so they reach the fixture through the host data
// pointer by way of self.
class GraphTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // The fixture itself is handed over as host data, which the message callback below needs
        // in order to find messages.
        q = quarelCreate(this);
        ASSERT_NE(q, nullptr);
        quarelSetMessageCallback(q, [](QUAREL *e, int, const char *format, va_list args) {
            char buf[4096];
            // A single message longer than 4095 characters would be cut here.
            std::vsnprintf(buf, sizeof buf, format, args);
            self(e)->messages += buf;
        });
        // The process number in the name keeps test programs that run at the same time out of each
        // other's files.
        dir = fs::temp_directory_path() / ("quarel-graphs-" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        // The engine goes first, so that it is finished with its files before the directory is
        // removed.
        quarelDestroy(q);
        fs::remove_all(dir);
    }
    static GraphTest *self(QUAREL *e) { return static_cast<GraphTest *>(quarelGetHostData(e)); }

    // Shows the values once and returns what was printed.
    std::string show(std::vector<MYFLT> v, const char *caption = "cap")
    {
        // The values are moved into the fixture because the window refers to them by address, so
        // they have to stay alive until display has run.
        data = std::move(v);
        GraphWindow w{};
        dispset(q, &w, data.data(), static_cast<int>(data.size()), caption, 0, "test");
        // Clearing after dispset leaves only what display prints in the returned text.
        messages.clear();
        display(q, &w);
        return messages;
    }

    std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }

    // Returns the whole text of a file, or an empty string when it cannot be opened.
    std::string read(const fs::path &p)
    {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    QUAREL *q = nullptr;
    std::string messages;
    std::vector<MYFLT> data;
    fs::path dir;
    // An untyped slot through which a test can give its own callbacks something to work on, such
    // as a counter.
    void *extra = nullptr;
};

TEST_F(GraphTest, AsciiPlotPlacesEachPointInItsRowAndCharacter)
{
    // With a scale of 40 each value is its own row code: c = value + 40.
    std::string out = show({40, -40, 22, 23, 1, 0});
    // The row is c / 4 and the character is chosen by c % 4, in the order _ . - and '. For value
    // 22, c is 62, which gives row 15 and a dash; 23 gives c = 63, the same row and an apostrophe.
    // Row 20 is printed first, and row 10 is the zero line, which is filled with underscores
    // wherever no point stands.
    std::string expected = "cap\t6 points, scalemax 40.000\n_\n\n\n\n\n  -'\n\n\n\n\n____._\n";
    for (int i = 0; i < 9; i++)
        expected += "\n";
    expected += " _\n";
    EXPECT_EQ(out, expected);
}

TEST_F(GraphTest, AsciiColumnsFollowThePointCount)
{
    struct Case {
        int points, columns;
    };
    // Up to 80 points get a column each, and beyond that several points share one. 81 points go
    // two to a column, which gives 41 columns, and 1000 points go 13 to a column, which gives 77.
    for (Case c : {Case{80, 80}, Case{81, 41}, Case{1, 1}, Case{1000, 77}}) {
        SCOPED_TRACE(c.points);
        std::vector<MYFLT> ramp(static_cast<size_t>(c.points));
        // The ramp runs from -1 to 1, so the plot has a zero line. A single point is set to 1
        // separately, because the formula would divide by zero for it.
        for (int i = 0; i < c.points; i++)
            ramp[static_cast<size_t>(i)] = c.points == 1 ? 1.0f : -1.0f + 2.0f * i / (c.points - 1);
        std::vector<std::string> l = lines(show(ramp));
        ASSERT_GE(l.size(), 2u);
        // The zero line runs under every column.
        size_t widest = 0;
        for (size_t i = 1; i < l.size(); i++)
            widest = std::max(widest, l[i].size());
        EXPECT_EQ(widest, static_cast<size_t>(c.columns));
    }
}

TEST_F(GraphTest, SilentOrUnrepresentableValuesPrintOnlyTheHeader)
{
    // A largest magnitude of 0 or NaN gives no scale by which values could be placed in rows, so
    // no plot lines may follow the header.
    EXPECT_EQ(show(std::vector<MYFLT>(10, 0.0f)), "cap\t10 points, scalemax 0.000\n");
    const MYFLT nan = std::numeric_limits<MYFLT>::quiet_NaN();
    EXPECT_EQ(show({nan, nan}), "cap\t2 points, scalemax   nan\n");
}

TEST_F(GraphTest, DispsetCutsTheCaptionAndResetsAnExistingWindow)
{
    std::string caption(80, 'c');
    std::vector<MYFLT> v = {-3, -1, -2};
    GraphWindow w{};
    dispset(q, &w, v.data(), 3, caption.c_str(), 1, "test");
    // The 80-character caption is cut to its first 59 characters.
    EXPECT_EQ(std::string(w.caption), caption.substr(0, 59));
    EXPECT_EQ(w.windowId, -1);
    EXPECT_EQ(w.waitFlag, 1);
    display(q, &w);
    // Three negative values give polarity 1. The maximum is then -1, the value nearest to zero,
    // and the scale is taken from the magnitude of -3.
    EXPECT_EQ(w.polarity, 1);
    EXPECT_EQ(w.maximum, -1);
    EXPECT_EQ(w.minimum, -3);
    EXPECT_EQ(w.absMaximum, 3);
    // The window keeps the address of the data and not a copy, so this change is seen by the next
    // display. The values now lie on both sides of zero, and polarity becomes 3.
    v[1] = 2;
    display(q, &w);
    EXPECT_EQ(w.polarity, 3);
    // The earlier scale is carried over: it is still 3, as the largest magnitude did not change.
    EXPECT_EQ(w.oldAbsMaximum, 3);

    int made = 0;
    // Counts how often a window is made. The lambda captures nothing, so that it converts to a
    // plain function pointer, and it finds the counter through the fixture's extra slot.
    q->makeGraphCallback = [](QUAREL *e, GraphWindow *, const char *) {
        (*static_cast<int *>(self(e)->extra))++;
    };
    extra = &made;
    dispset(q, &w, v.data(), 3, "again", 0, "test");
    EXPECT_EQ(made, 0);  // the window exists already
    // The window is not made again, but the ranges found by earlier displays are dropped, so the
    // next display starts its scale afresh.
    EXPECT_EQ(w.polarity, 0);
    EXPECT_EQ(w.maximum, 0);
    EXPECT_EQ(w.oldAbsMaximum, 0);
    GraphWindow fresh{};
    dispset(q, &fresh, v.data(), 3, "new", 0, "test");
    EXPECT_EQ(made, 1);

    // With displays off nothing is touched.
    q->engineOptions.displays = 0;
    GraphWindow off{};
    dispset(q, &off, v.data(), 3, "off", 0, "test");
    EXPECT_EQ(off.pointCount, 0);
    EXPECT_EQ(made, 1);
}

TEST_F(GraphTest, DispinitChoosesTheRoutines)
{
    struct Case {
        // The four switches that dispinit weighs, followed by the message it should print and
        // whether the character routines should be installed.
        int displays, ascii, postscript, graphable;
        const char *message;
        bool asciiRoutines;
    };
    const Case cases[] = {
        {0, 0, 0, 0, "displays suppressed\n", false},
        {1, 1, 0, 1, "graphics suppressed, ascii substituted\n", true},
        {1, 0, 1, 0, "graphics suppressed, ascii substituted\n", true},
        {1, 0, 0, 0, "graphics not supported on this terminal, ascii substituted\n", true},
        {1, 0, 0, 1, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        q->engineOptions.displays = c.displays;
        q->engineOptions.asciiGraphs = c.ascii;
        q->engineOptions.postscriptGraphs = c.postscript;
        q->isGraphable = c.graphable;
        // The pointer is cleared for every row so that a routine installed by an earlier one
        // cannot be mistaken for this row's choice. The last row relies on this, since there
        // dispinit leaves the host's own callbacks alone.
        q->makeGraphCallback = nullptr;
        messages.clear();
        dispinit(q);
        EXPECT_EQ(messages, c.message);
        EXPECT_EQ(q->makeGraphCallback == MakeAscii, c.asciiRoutines);
        // In all these rows dispinit has to install its own routines, even when displays are off,
        // so that later calls find something to call.
        if (!c.graphable || c.ascii || c.postscript) {
            EXPECT_NE(q->makeGraphCallback, nullptr);
            ASSERT_NE(q->exitGraphCallback, nullptr);
            EXPECT_EQ(q->exitGraphCallback(q), 0);
        }
    }
}

TEST_F(GraphTest, PostScriptPagesGoToAFileNamedAfterTheOutput)
{
    std::string out = (dir / "piece.wav").string();
    // The engine gets a pointer into this string, so the string has to outlive every call that
    // uses the name.
    q->engineOptions.outputName = out.data();
    q->engineOptions.postscriptGraphs = 1;
    std::vector<MYFLT> v(1000);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = 0.73f * static_cast<MYFLT>(i) / 999;
    GraphWindow w{};
    dispset(q, &w, v.data(), 1000, "ramp", 0, "test");
    display(q, &w);
    // The same window is shown twice to get two pages, which the page numbers and the trailer must
    // both reflect.
    display(q, &w);
    EXPECT_TRUE(messages.find("PostScript graphs written to file " + (dir / "piece.eps").string()) !=
                std::string::npos);
    // Ends the file and clears the engine's handle. It has to come before the file is read,
    // because the trailer is written only now.
    dispexit(q);
    EXPECT_EQ(q->psGraphFile, nullptr);
    std::string ps = read(dir / "piece.eps");
    // rfind with position 0 tests for a prefix. The text compared stops before the date, which
    // changes from run to run.
    EXPECT_EQ(ps.rfind("%!PS-Adobe-2.0 \n%%Creator: Quarel \n%%CreationDate: ", 0), 0u);
    EXPECT_NE(ps.find("%%Page: 2 2 \n"), std::string::npos);
    EXPECT_NE(ps.find("(0) show \n"), std::string::npos);
    EXPECT_NE(ps.find("(0.74) show \n"), std::string::npos);
    EXPECT_NE(ps.find("(1000) show \n"), std::string::npos);
    // Every second point, 0.9 units apart.
    EXPECT_NE(ps.find("newpath 100.000000  130.000000  moveto \n100.900000  "), std::string::npos);
    EXPECT_NE(ps.find("\n101.800000  "), std::string::npos);
    const std::string trailer = "showpage \n         \n%%Trailer \n%%Pages: 2  \n%%EOF\n";
    // Guards the subtraction below, which would wrap around if the file were shorter than the
    // trailer.
    ASSERT_GT(ps.size(), trailer.size());
    EXPECT_EQ(ps.substr(ps.size() - trailer.size()), trailer);
}

TEST_F(GraphTest, PostScriptFileWithoutAnOutputNameIsTestEps)
{
    // With no output name the file lands in the current directory, so the test moves into its
    // scratch directory. It moves back before the check, so the directory can be removed and later
    // tests find the old one.
    fs::path before = fs::current_path();
    fs::current_path(dir);
    q->engineOptions.postscriptGraphs = 1;
    std::vector<MYFLT> v = {0, 1};
    GraphWindow w{};
    dispset(q, &w, v.data(), 2, "x", 0, "test");
    dispexit(q);
    fs::current_path(before);
    EXPECT_TRUE(fs::exists(dir / "test.eps"));
}

TEST_F(GraphTest, NonFiniteValuesDrawWithoutHangingOrBadCoordinates)
{
    std::string out = (dir / "odd.wav").string();
    q->engineOptions.outputName = out.data();
    q->engineOptions.postscriptGraphs = 1;
    const MYFLT inf = std::numeric_limits<MYFLT>::infinity();
    const MYFLT nan = std::numeric_limits<MYFLT>::quiet_NaN();
    // NaN and both infinities stand among ordinary values, so the drawing has to cope with a bad
    // first point as well as with bad ones in the middle.
    std::vector<MYFLT> v = {nan, 0.5f, inf, -2, -inf, 1};
    GraphWindow w{};
    dispset(q, &w, v.data(), 6, "odd", 0, "test");
    display(q, &w);
    dispexit(q);
    std::string ps = read(dir / "odd.eps");
    // Only the text after this marker is searched, so that words in the header or the page set-up
    // cannot match nan or inf by accident.
    size_t plot = ps.find("% Plot data");
    ASSERT_NE(plot, std::string::npos);
    std::string data = ps.substr(plot);
    EXPECT_EQ(data.find("nan"), std::string::npos);
    EXPECT_EQ(data.find("inf"), std::string::npos);
    // The range comes from the finite values -2 to 1.
    EXPECT_NE(ps.find("(-2.1) show \n"), std::string::npos);
    EXPECT_NE(ps.find("(1.1) show \n"), std::string::npos);
}

// Holds an opcode block together with the variables its argument pointers refer to, as a compiled
// instrument would. The pointers lead into the object itself, so a copy would still point at the
// original's values.
struct XyinBlock {
    XYIN p{};
    MYFLT x = 0, y = 0, period, xmin, xmax, ymin, ymax, xinit, yinit;
    XyinBlock(MYFLT prd, MYFLT x0, MYFLT x1, MYFLT y0, MYFLT y1, MYFLT xi, MYFLT yi)
        : period(prd), xmin(x0), xmax(x1), ymin(y0), ymax(y1), xinit(xi), yinit(yi)
    {
        p.kxrslt = &x;
        p.kyrslt = &y;
        p.iprd = &period;
        p.ixmin = &xmin;
        p.ixmax = &xmax;
        p.iymin = &ymin;
        p.iymax = &ymax;
        p.ixinit = &xinit;
        p.iyinit = &yinit;
    }
};

TEST_F(GraphTest, XyinWithoutAHostWindowKeepsItsInitialValues)
{
    dispinit(q);
    q->kr = 100;
    // A period of 0.05 seconds at 100 control periods a second is 5 periods. The initial 4 lies
    // 0.4 of the way from 0 to 10, and 150 lies halfway between 100 and 200, which gives the
    // window positions checked below.
    XyinBlock b(0.05f, 0, 10, 100, 200, 4, 150);
    ASSERT_EQ(xyinset(q, &b.p), 0);
    EXPECT_EQ(b.p.period, 5);
    EXPECT_EQ(b.x, 4);
    EXPECT_EQ(b.y, 150);
    EXPECT_FLOAT_EQ(b.p.w.x, 0.4f);
    EXPECT_FLOAT_EQ(b.p.w.y, 0.5f);
    // Six calls are more than the five-period interval, so at least one read of the window falls
    // due. The outputs must hold even then.
    for (int i = 0; i < 6; i++)
        xyin(q, &b.p);
    EXPECT_FLOAT_EQ(b.x, 4);
    EXPECT_FLOAT_EQ(b.y, 150);

    // Initial values outside the range are clamped for the first outputs.
    XyinBlock c(1, 10, 0, 5, 5, 20, 1);
    // The x bounds are given in reverse, 10 to 0, and the initial 20 is brought back to the nearer
    // one, 10. The y bounds are equal, which leaves no span to divide by, so the position is set
    // to the middle.
    ASSERT_EQ(xyinset(q, &c.p), 0);
    EXPECT_EQ(c.x, 10);
    EXPECT_EQ(c.y, 5);
    EXPECT_FLOAT_EQ(c.p.w.y, 0.5f);  // equal bounds
}

std::string xyin_error;
// Replaces the engine's init error routine and keeps the formatted text for the test. Its return
// value of 1 comes back out of xyinset, which is how the test sees that init was refused.
int record_init_error(QUAREL *, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char buf[256];
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    xyin_error = buf;
    return 1;
}

TEST_F(GraphTest, XyinRejectsAPeriodBelowOneControlPeriod)
{
    q->quarelInitError = record_init_error;
    q->kr = 100;
    // 0.001 seconds are a tenth of a control period at this rate, so there is no whole period to
    // wait between reads.
    XyinBlock b(0.001f, 0, 1, 0, 1, 0, 0);
    EXPECT_EQ(xyinset(q, &b.p), 1);
    EXPECT_EQ(xyin_error, "illegal iprd");
}

// A compiled xyin follows the host's window: the host moves the pointer to
// a quarter across and a quarter up.
std::vector<std::pair<std::string, MYFLT>> xyin_values;

TEST(XyinOpcode, CompiledOpcodeReadsTheHostWindow)
{
    // The list is shared at file level because the output callback cannot capture anything, so
    // values left from an earlier run have to be removed.
    xyin_values.clear();
    QUAREL *e = quarelCreate(nullptr);
    quarelSetMessageCallback(e, [](QUAREL *, int, const char *, va_list) {});
    // Pre-compiled first: the reset of pre-compilation clears the graphable flag.
    ASSERT_EQ(0, quarelPreCompile(e));
    quarelSetIsGraphable(e, 1);
    quarelSetMakeXYinCallback(e, [](QUAREL *, XyInputWindow *w, MYFLT, MYFLT) { w->windowId = 7; });
    quarelSetReadXYinCallback(e, [](QUAREL *, XyInputWindow *w) {
        w->x = 0.25f;
        // The position counts from the top of the window: 0.75 down is a quarter up, which becomes
        // 25 on the scale from 0 to 100.
        w->y = 0.75f;
    });
    quarelSetOutputValueCallback(e, [](QUAREL *, const char *name, MYFLT v) {
        xyin_values.emplace_back(name, v);
        return 0;
    });
    const char *argv[] = {"quarel", "-n"};
    const char *orc = "sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n"
                      "instr 1\nkx, ky xyin 0.01, 0, 10, 0, 100, 5, 50\n"
                      "outvalue \"x\", kx\noutvalue \"y\", ky\nendin\n";
    ASSERT_EQ(0, quarelCompileFromStrings(e, orc, "i1 0 0.03\n", 2, const_cast<char **>(argv)));
    // The loop has no body because the callbacks do the recording. It ends when the engine reports
    // the end of the score.
    while (quarelPerformKsmps(e) == 0) {
    }
    quarelDestroy(e);
    // With at least four values the first pair and the last pair are different ones, so the checks
    // before and after a read do not look at the same output.
    ASSERT_GE(xyin_values.size(), 4u);
    // At init the outputs are the initial values; after a read, the window's.
    EXPECT_EQ(xyin_values[0], (std::pair<std::string, MYFLT>{"x", 5}));
    EXPECT_EQ(xyin_values[1], (std::pair<std::string, MYFLT>{"y", 50}));
    // The instrument sends x before y, so the last value is y and the one before it is x: 0.25 of
    // the range from 0 to 10 is 2.5.
    EXPECT_FLOAT_EQ(xyin_values.back().second, 25);
    EXPECT_FLOAT_EQ(xyin_values[xyin_values.size() - 2].second, 2.5f);
}

}  // namespace
