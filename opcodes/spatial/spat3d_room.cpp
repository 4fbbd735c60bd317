// The room model of the 3-D spatialisers: the room table, the image-source
// tree and its wall equalisers, image gains and delays, the delay lines and
// the windowed-sinc read filter of the oversampled lines.
#include "opcodes/spatial/spat3d_room.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace quarel::spat3d {

namespace {

// Nearest integer of x brought into [lo, hi]; NaN gives `nan`.
int round_into(double x, int lo, int hi, int nan)
{
    // NaN is tested first because it would pass both range comparisons below and reach the integer
    // cast.
    if (std::isnan(x))
        return nan;
    // Halves go up, so 2.5 gives 3 and -0.5 gives 0. The limits are compared while r is still a
    // double, so an infinite or huge x reaches lo or hi without overflowing the cast.
    const double r = std::floor(x + 0.5);
    if (r < lo)
        return lo;
    if (r > hi)
        return hi;
    return static_cast<int>(r);
}

// A depth: above 256 becomes 256, below 0 means nothing is rendered.
int depth_limit(double rounded)
{
    // The negated comparison is also true for NaN, which therefore counts as no rendering.
    if (!(rounded >= 0.0))
        return -1;
    return rounded > kMaxDepth ? kMaxDepth : static_cast<int>(rounded);
}

float clamp_float(float x, float lo, float hi)
{
    // Written as a negation so that NaN falls to lo; setup relies on this when it clamps values
    // taken from a table.
    if (!(x >= lo))
        return lo;
    return x > hi ? hi : x;
}

// The values of table `number`, or null; `length` gets its flen.
MYFLT *table_of(QUAREL *q, const MYFLT *number, int &length)
{
    length = 0;
    // The bounds keep the cast to int defined, and NaN fails them as well. A fraction is cut off,
    // so 3.7 looks up table 3.
    if (!number || !(*number >= 1.0f && *number < 2147483648.0f))
        return nullptr;
    MYFLT *values = nullptr;
    const int n = q->quarelGetTable(q, &values, static_cast<int>(*number));
    if (n < 0 || !values)
        return nullptr;
    length = n;
    return values;
}

// Walls count from 1 and their first value is an on switch: wall 3 is read at room[22]. hasRoom is
// tested first because s.room is not filled without a table.
bool wall_present(const State &s, int w) { return s.hasRoom && s.room[6 + 8 * (w - 1)] > 0.5f; }

// Building recursion: nodes come from the counted array, in depth-first order.
struct Builder {
    QUAREL *q;
    State &s;
    Node *nodes;
    float *buffers;
    // Index of the next free node. A node takes its slot before its children do, which keeps
    // parents ahead of children in the array.
    int64_t next = 0;
    bool finite = true;
    int badWall = 0;

    Node *build(int w, int depth, float x, float y, float z)
    {
        // A congruential step with period 65536; the product stays below 2^31 for a seed up to
        // 65535. It runs once per node in visiting order, so changing the traversal changes which
        // wall gets which jitter. The seed lives in the state, so another build without setup
        // continues the sequence.
        s.seed = (15625 * s.seed + 1) & 65535;
        if (next >= s.nodeCount)
            return nullptr;
        Node &n = nodes[next++];
        std::memset(&n, 0, sizeof n);
        // Nodes of one depth share a buffer, so a node's output has to be used up before its next
        // sibling is rendered. setup sizes the memory as levels times block, which covers every
        // depth reached here.
        n.buffer = buffers + static_cast<size_t>(depth) * static_cast<size_t>(s.block);
        n.firstPeriod = 1;
        n.axis = -1;
        // With the other coefficients zeroed, b0 = 1 passes the signal unchanged; that is what the
        // root keeps, having no wall.
        n.eq.b0 = 1.0f;
        if (w > 0 && s.hasRoom) {
            const float *r = s.room + 6 + 8 * (w - 1);
            if (!wall_filter(q, n, r[4], r[5], r[6], r[7]) && !badWall)
                badWall = w;
            // The reflection gain goes into the feedforward coefficients alone, so level and sign
            // change while the poles of the equaliser stay where wall_filter put them.
            n.eq.b0 *= -r[3];
            n.eq.b1 *= -r[3];
            n.eq.b2 *= -r[3];
            // Integer division pairs the walls: 1 and 2 give axis 2, 3 and 4 give axis 1, 5 and 6
            // give axis 0.
            n.axis = (6 - w) / 2;
            // Seeds 0 to 65535 map to -1 to 1, so the distance varies by at most the fraction r[2]
            // either way.
            const float jitter = r[2] * (static_cast<float>(s.seed) - 32767.5f) / 32767.5f;
            // Odd walls lie on the positive side for a positive distance. Wall 5 at distance 4
            // without jitter stores 8, and a source at x = 1 is mirrored to 8 - 1 = 7.
            n.wall = (1.0f + jitter) * ((w & 1) ? 2.0f : -2.0f) * r[1];
        }
        if (s.kind != kMoving) {
            // The coordinates are this call's own copies, so mirroring one moves this image and
            // its descendants but not its siblings. For kMoving no mirroring is done here and
            // gains and delays stay zero.
            float *c[3] = {&x, &y, &z};
            if (n.axis >= 0)
                *c[n.axis] = n.wall - *c[n.axis];
            Image im{};
            // A failed image is replaced by a silent one and the build goes on; build_tree reports
            // the failure afterwards.
            if (!image_at(s.mode, s.unit, x, y, z, im)) {
                finite = false;
                im = Image{};
            }
            // Images shallower than minDepth are muted but their nodes stay, since deeper images
            // hang below them.
            if (depth < s.minDepth)
                im = Image{};
            std::memcpy(n.gain, im.gain, sizeof n.gain);
            // maxDelay grows to the farthest audible image. alloc_lines sizes the lines from it,
            // so for the fixed kinds it must run after the build.
            s.maxDelay = im.delay1 > s.maxDelay ? im.delay1 : s.maxDelay;
            s.maxDelay = im.delay2 > s.maxDelay ? im.delay2 : s.maxDelay;
            // The added half makes a later truncation round to the nearest sample: 0.01 s at 44100
            // becomes 441.5, which truncates to 441.
            n.delay1 = static_cast<double>(q->sr) * im.delay1 + 0.5;
            n.delay2 = static_cast<double>(q->sr) * im.delay2 + 0.5;
        }
        // These conditions must match those in count_nodes, which sized the array. may_follow lets
        // opposite walls alternate and otherwise moves on to higher wall numbers, so the same
        // image is not reached again by reordering its reflections.
        if (depth < s.maxDepth && s.hasRoom)
            for (int c = 1; c <= kWalls; c++)
                if (wall_present(s, c) && may_follow(w, c))
                    n.child[c - 1] = build(c, depth + 1, x, y, z);
        return &n;
    }
};

}  // namespace

void count_nodes(const State &s, int64_t &count, int &levels)
{
    // Counted level by level from the deepest: the tree itself grows far
    // too fast to walk.
    const int deepest = s.maxDepth < 0 ? 0 : s.maxDepth;
    // Entry p describes the subtree under a node reached over wall p, with 0 for the root. With
    // six walls and depth 2, the entries for walls 1 to 6 at depth 1 are 6, 6, 4, 4, 2 and 2, so
    // the root counts 1 + 24 = 25 nodes on 3 levels.
    int64_t below[kWalls + 1] = {}, here[kWalls + 1] = {};
    int lowest[kWalls + 1] = {}, reach[kWalls + 1] = {};
    for (int k = deepest; k >= 0; k--) {
        for (int p = 0; p <= kWalls; p++) {
            int64_t c = 1;
            int l = k + 1;
            if (k < deepest && s.hasRoom)
                for (int w = 1; w <= kWalls; w++)
                    if (wall_present(s, w) && may_follow(p, w)) {
                        c += below[w];
                        // Saturating at every addition keeps the sums far from overflow however
                        // deep the room is.
                        if (c > kMaxNodes)
                            c = kMaxNodes + 1;
                        if (lowest[w] > l)
                            l = lowest[w];
                    }
            here[p] = c;
            reach[p] = l;
        }
        std::memcpy(below, here, sizeof below);
        std::memcpy(lowest, reach, sizeof lowest);
    }
    count = below[0];
    levels = lowest[0];
}

bool image_at(int mode, float u, float x, float y, float z, Image &out)
{
    out = Image{};
    if (mode == 4) {
        // Mode 4 places two ears at x = -u/2 and u/2, each with its own distance, delay and pair
        // of gains.
        const float xa = x + u * 0.5f;
        const float da = std::sqrt(xa * xa + y * y + z * z);
        const float ga = 1.0f / (da + 0.1f);
        // The small addend avoids 0/0 for a source exactly at the ear. With xa = 0 the factor is
        // 1, so gain[1] takes all of ga and gain[0] is zero.
        const float ba = std::sqrt(1.0f - xa / (da + 0.0001f));
        out.gain[1] = ga * ba;
        out.gain[0] = ga - out.gain[1];
        out.delay1 = da / kSoundSpeed;
        const float xb = x - u * 0.5f;
        const float db = std::sqrt(xb * xb + y * y + z * z);
        const float gb = 1.0f / (db + 0.1f);
        const float bb = std::sqrt(1.0f + xb / (db + 0.0001f));
        out.gain[3] = gb * bb;
        out.gain[2] = gb - out.gain[3];
        out.delay2 = db / kSoundSpeed;
    } else {
        const float d = std::sqrt(x * x + y * y + z * z);
        const float g = 1.0f / (d + 0.1f);
        // Beyond u the direction components have unit length; nearer, they shrink linearly to
        // zero, so direction does not jump as a source passes the origin. With u = 1, y = 0.5 and
        // x = z = 0, c1 is 0.5.
        const float s = d > u ? 1.0f / d : 1.0f / u;
        const float c1 = mode >= 2 ? y * s : 0.0f;
        const float c2 = mode >= 1 ? -x * s : 0.0f;
        const float c3 = mode == 3 ? z * s : 0.0f;
        // A full three-axis direction lowers this channel to 0.707 g; with no direction channels
        // it stays g.
        out.gain[0] = g - g * (0.293f * (c1 * c1 + c2 * c2 + c3 * c3));
        out.gain[1] = c1 * g;
        out.gain[2] = c2 * g;
        out.gain[3] = c3 * g;
        out.delay1 = out.delay2 = d / kSoundSpeed;
    }
    // Even finite coordinates can fail: 1e20 squared overflows a float and gives an infinite
    // distance.
    bool ok = std::isfinite(out.delay1) && std::isfinite(out.delay2);
    for (float g : out.gain)
        ok = ok && std::isfinite(g);
    if (!ok)
        out = Image{};
    return ok;
}

bool wall_filter(QUAREL *q, Node &n, double f, double level, double Q, double mode)
{
    // Rounded as mode + 0.5 truncated: below 0.5 peaking, then low and high shelf.
    const double mm = mode + 0.5;
    const int m = mm >= 2.0 ? 2 : (mm >= 1.0 ? 1 : 0);
    const double w = f * static_cast<double>(q->tpidsr);
    // The high shelf is designed as a low shelf at the mirrored frequency pi - w; negating a1 and
    // b1 further down mirrors it back to w.
    const double t = m > 1 ? std::tan((std::numbers::pi - w) * 0.5) : std::tan(w * 0.5);
    const double t2 = t * t;
    double b0, b1, b2;
    if (m <= 0) {
        b0 = 1.0 + level * t / Q + t2;
        b1 = 2.0 * (t2 - 1.0);
        b2 = 1.0 - level * t / Q + t2;
    } else {
        const double r = std::sqrt(2.0 * level);
        b0 = 1.0 + r * t + level * t2;
        b1 = 2.0 * (level * t2 - 1.0);
        b2 = 1.0 - r * t + level * t2;
    }
    const double a0 = 1.0 + t / Q + t2;
    double a1 = 2.0 * (t2 - 1.0);
    const double a2 = 1.0 - t / Q + t2;
    if (m > 1) {
        a1 = -a1;
        b1 = -b1;
    }
    // Dividing by a0 is needed because WallFilter::step assumes a leading coefficient of 1.
    n.eq.a1 = static_cast<float>(a1 / a0);
    n.eq.a2 = static_cast<float>(a2 / a0);
    n.eq.b0 = static_cast<float>(b0 / a0);
    n.eq.b1 = static_cast<float>(b1 / a0);
    n.eq.b2 = static_cast<float>(b2 / a0);
    // Checked after narrowing, since a finite double may become infinite as a float. A Q of zero
    // is caught here too.
    const float c[5] = {n.eq.a1, n.eq.a2, n.eq.b0, n.eq.b1, n.eq.b2};
    for (float v : c)
        if (!std::isfinite(v))
            return false;
    return true;
}

// The caller must set s.kind beforehand and supply mode and unit; the other arguments may be null.
// The memory chunks are left out of the reset so that a later init can reuse them.
int setup(QUAREL *q, State &s, const Args &a, const char *opcode)
{
    s.oversample = 1;
    s.mode = 0;
    s.unit = 0.001f;
    s.hasRoom = false;
    s.seed = 0;
    s.minDepth = s.maxDepth = 0;
    s.outTable = nullptr;
    s.outLength = 0;
    s.irLength = 2;
    s.block = q->ksmps;
    s.maxDelay = 0.001f;
    s.lineLength = 0;
    s.writePos = 0;
    for (float *&l : s.line)
        l = nullptr;
    s.offsets = nullptr;
    s.weights = nullptr;
    s.taps = 0;
    s.root = nullptr;
    s.levels = 0;
    s.nodeCount = 0;
    s.warnedFar = false;

    const double sr = q->sr;
    s.mode = round_into(*a.mode, 0, 4, 0);
    s.unit = *a.unit;
    if (a.maxDelay)
        s.maxDelay = *a.maxDelay;
    if (a.oversample)
        s.oversample = round_into(*a.oversample, 1, 8, 1);
    if (a.outTable) {
        s.outTable = table_of(q, a.outTable, s.outLength);
        if (!s.outTable)
            s.outLength = 0;
    }
    if (a.irSeconds)
        s.irLength = round_into(static_cast<double>(*a.irSeconds) * sr, 2, 32000, 2);

    int length = 0;
    if (const MYFLT *room = table_of(q, a.roomTable, length); room && length > kRoomValues - 2) {
        // A table of 53 values lends its guard point as wall 6's last value.
        s.hasRoom = true;
        std::memcpy(s.room, room, sizeof s.room);
        if (s.kind == kResponse) {
            // The minimum is raised by one, so a table value of 0 mutes the direct sound and -1
            // lets it through.
            s.minDepth = depth_limit(std::isnan(s.room[0]) ? -1.0 : std::floor(s.room[0] + 0.5) + 1.0);
            s.maxDepth = depth_limit(std::floor(static_cast<double>(s.room[1]) + 0.5));
        } else {
            s.maxDepth = depth_limit(std::floor(static_cast<double>(s.room[0]) + 0.5));
        }
        // Negative or NaN header values fail these tests and leave the earlier setting in force.
        if (s.room[2] >= 0.0f)
            s.maxDelay = s.room[2];
        if (s.room[3] >= 0.0f)
            s.irLength = round_into(static_cast<double>(s.room[3]) * sr, 2, 32000, 2);
        if (s.room[4] >= 0.0f)
            s.unit = s.room[4];
        s.seed = round_into(s.room[5], -1, 65535, 0);
        if (s.seed < 0)
            s.seed = static_cast<int>(q->quarelGetRandomSeedFromTime() & 0xffff);
    }
    s.unit = clamp_float(s.unit, 0.001f, 1000.0f);
    s.maxDelay = clamp_float(s.maxDelay, 0.001f, 1000.0f);
    // A response is rendered as one block, so this has to follow the last change of irLength and
    // precede the buffer sizing.
    if (s.kind == kResponse)
        s.block = s.irLength;

    // Nothing is to be rendered: the node count stays 0 and build_tree then yields a null root
    // without an error.
    if (s.maxDepth < 0)
        return 0;
    count_nodes(s, s.nodeCount, s.levels);
    if (s.nodeCount > kMaxNodes)
        return quarel::init_error(q, Str("%s: a room of depth %d reflects into more than %lld "
                                         "image sources"),
                                  opcode, s.maxDepth, static_cast<long long>(kMaxNodes));
    const size_t treeBytes = sizeof(Node) * static_cast<size_t>(s.nodeCount);
    if (!s.treeMem.auxp || s.treeMem.size < treeBytes)
        q->quarelAuxAlloc(q, treeBytes, &s.treeMem);
    const size_t bufferBytes =
        sizeof(float) * static_cast<size_t>(s.levels) * static_cast<size_t>(s.block);
    if (!s.bufferMem.auxp || s.bufferMem.size < bufferBytes)
        q->quarelAuxAlloc(q, bufferBytes, &s.bufferMem);
    // Cleared here because reused memory holds old output, whereas build clears the nodes itself.
    std::memset(s.bufferMem.auxp, 0, bufferBytes);
    return 0;
}

int build_tree(QUAREL *q, State &s, float x, float y, float z)
{
    Builder b{q, s, static_cast<Node *>(s.treeMem.auxp), static_cast<float *>(s.bufferMem.auxp)};
    s.root = b.build(0, 0, x, y, z);
    // A failed tree is detached so that it cannot be rendered. A bad wall takes precedence over an
    // image that is not finite.
    if (b.badWall || !b.finite)
        s.root = nullptr;
    return b.badWall ? b.badWall : (b.finite ? 0 : -1);
}

int tree_error(QUAREL *q, const State &s, int failure, const char *opcode, float x, float y, float z)
{
    if (failure > 0) {
        const float *r = s.room + 6 + 8 * (failure - 1);
        return quarel::init_error(q, Str("%s: the equaliser of wall %d (%g Hz, level %g, Q %g) "
                                         "is not usable"),
                                  opcode, failure, static_cast<double>(r[4]),
                                  static_cast<double>(r[5]), static_cast<double>(r[6]));
    }
    return quarel::init_error(q, Str("%s: source position (%g, %g, %g) is not finite"), opcode,
                              static_cast<double>(x), static_cast<double>(y), static_cast<double>(z));
}

int alloc_lines(QUAREL *q, State &s, const char *opcode)
{
    const double samples = std::trunc(static_cast<double>(s.maxDelay) * q->sr);
    const int extra = s.kind == kMoving ? 4 : 0;
    const int rings = channels_in_use(s.mode);
    // Tested as a double before the integer cast; the negation also refuses NaN.
    if (!(samples < static_cast<double>(kMaxLineSamples)))
        return quarel::init_error(q, Str("%s: a delay of %g seconds needs too much memory"), opcode,
                                  static_cast<double>(s.maxDelay));
    // One second at 44100 with ksmps 10 and no oversampling gives 44144 cells per ring, and twice
    // that at oversample 2. The later bound on total also guarantees that L fits an int.
    const int64_t L = (static_cast<int64_t>(samples) + q->ksmps + 34) * s.oversample;
    const int64_t total = (L + extra) * rings;
    if (total > kMaxLineSamples)
        return quarel::init_error(q, Str("%s: a delay of %g seconds needs too much memory"), opcode,
                                  static_cast<double>(s.maxDelay));
    const size_t bytes = sizeof(float) * static_cast<size_t>(total);
    if (!s.lineMem.auxp || s.lineMem.size < bytes)
        q->quarelAuxAlloc(q, bytes, &s.lineMem);
    std::memset(s.lineMem.auxp, 0, bytes);
    s.lineLength = static_cast<int>(L);
    s.writePos = 0;
    float *at = static_cast<float *>(s.lineMem.auxp);
    // Rings follow one another as channels 0, 2, 1, 3; spat3d's have a
    // guard cell before and three after.
    static const int order[4] = {0, 2, 1, 3};
    for (int i = 0; i < 4; i++)
        s.line[order[i]] = nullptr;
    for (int i = 0; i < rings; i++) {
        s.line[order[i]] = at + (extra ? 1 : 0);
        at += L + extra;
    }
    return 0;
}

void sinc_table(QUAREL *q, State &s)
{
    const int v = s.oversample, N = 32 * v;
    const size_t bytes = static_cast<size_t>(N + 1) * (sizeof(float) + sizeof(int));
    if (!s.sincMem.auxp || s.sincMem.size < bytes)
        q->quarelAuxAlloc(q, bytes, &s.sincMem);
    std::memset(s.sincMem.auxp, 0, bytes);
    s.weights = static_cast<float *>(s.sincMem.auxp);
    // The offsets share the chunk, right behind the N + 1 weight slots.
    s.offsets = reinterpret_cast<int *>(s.weights + N + 1);
    s.taps = 0;
    for (int j = -N / 2; j < N / 2; j++) {
        double w = 1.0;
        if (j != 0) {
            // The sinc crosses zero at multiples of v, and the squared cosine fades it to zero at
            // 16 samples either side.
            const double a = j * std::numbers::pi / v, c = std::cos(j * std::numbers::pi / N);
            w = std::sin(a) / a * c * c;
        }
        // Dropping the zero crossings saves work: v = 1 leaves the centre tap alone, v = 2 leaves
        // 33 of 64.
        if (std::fabs(w) > 1e-8) {
            s.offsets[s.taps] = j;
            s.weights[s.taps] = static_cast<float>(w);
            s.taps++;
        }
    }
}

}  // namespace quarel::spat3d
