// The older B-format encoder and decoder: per-order weights in the encoder,
// and a decoder that projects onto fixed loudspeaker directions or uses
// fixed gain tables.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdlib>

namespace {

// Turns a mono signal into 4, 9 or 16 B-format channels, and such channels into loudspeaker feeds.
// Both sides share one routine that gives the 16 channel coefficients for a direction. The encoder
// evaluates it every control block and applies a weight per order; the decoder uses it only at
// init, once per loudspeaker, or takes its gains from a table instead. Either way the decoder's
// init leaves a channel-by-speaker gain matrix, and its performance routine multiplies the inputs
// by it.
constexpr int kChannels = 16;
constexpr int kSpeakers = 8;
// Marks the rows for parallel performance as the older modules did; no
// effect of its own.
constexpr unsigned kLegacyFlag = 0x8000;

// The output array has all 16 slots, like the row's type string, because the inputs follow at a
// fixed place however many outputs are connected.
struct Encoder {
    OpcodeInstanceHeader h;
    MYFLT *out[kChannels];
    MYFLT *in, *azimuth, *elevation, *weight[4];
    double c[kChannels];
};

// The setup number is the first input, so its pointer sits between the outputs and the channels.
struct Decoder {
    OpcodeInstanceHeader h;
    MYFLT *out[kSpeakers];
    MYFLT *setup;
    MYFLT *in[kChannels];
    double gain[kChannels][kSpeakers];
};

// These index the channel slots, and kOrder relies on the same sequence: 1 channel of order 0,
// then 3, 5 and 7 for orders 1 to 3.
enum { W, X, Y, Z, R, S, T, U, V, K, L, M, N, O, P, Q };

void coefficients(double azimuth, double elevation, double *c)
{
    const double a = azimuth * 0.017453292519943295, e = elevation * 0.017453292519943295;
    const double x = std::cos(a) * std::cos(e), y = std::sin(a) * std::cos(e), z = std::sin(e);
    c[W] = 0.7071067811865476;
    c[X] = x;
    c[Y] = y;
    c[Z] = z;
    c[R] = 0.5 * (3.0 * z * z - 1.0);
    c[S] = 2.0 * x * z;
    c[T] = 2.0 * y * z;
    c[U] = x * x - y * y;
    c[V] = 2.0 * x * y;
    c[K] = 0.5 * z * (5.0 * z * z - 3.0);
    c[L] = 0.7272727272727273 * y * (5.0 * z * z - 1.0);
    c[M] = 0.7272727272727273 * x * (5.0 * z * z - 1.0);
    c[N] = 2.0 * x * y * z;
    c[O] = z * (x * x - y * y);
    c[P] = 3.0 * y * (3.0 * x * x - y * y);
    c[Q] = 3.0 * x * (x * x - 3.0 * y * y);
}

int encoder_init(QUAREL *q, void *data)
{
    quarelWarning(q, "%s", Str("bformenc is deprecated; use bformenc1 instead\n"));
    int n = quarelGetOutputArgCnt(data);
    // Only complete orders are accepted: 1 + 3 = 4, with 5 more 9, with 7 more 16.
    if (n != 4 && n != 9 && n != 16)
        return quarel::init_error(q, "%s", Str("Wrong number of output arguments! 4, 9 or 16 needed!"));
    return 0;
}

int encoder_run(QUAREL *q, void *data)
{
    auto *p = static_cast<Encoder *>(data);
    const int channels = quarelGetOutputArgCnt(data);
    coefficients(*p->azimuth, *p->elevation, p->c);
    static constexpr int kOrder[kChannels] = {0, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3};
    const int n = q->ksmps;
    for (int ch = 0; ch < channels && ch < kChannels; ch++) {
        // Direction and weights are read once per block, so a moving source changes gain in steps
        // of ksmps samples.
        const double k = p->c[ch] * static_cast<double>(*p->weight[kOrder[ch]]);
        MYFLT *o = p->out[ch];
        for (int i = 0; i < n; i++)
            o[i] = static_cast<MYFLT>(static_cast<double>(p->in[i]) * k);
    }
    return 0;
}

struct Direction {
    double azimuth, elevation;
};
constexpr Direction kSetup1[] = {{330, 0}, {30, 0}};
constexpr Direction kSetup2[] = {{45, 0}, {135, 0}, {225, 0}, {315, 0}};
constexpr Direction kSetup3[] = {{330, 0}, {30, 0}, {0, 0}, {250, 0}, {110, 0}};
constexpr Direction kSetup4[] = {{22.5, 0},  {67.5, 0},  {112.5, 0}, {157.5, 0},
                                 {202.5, 0}, {247.5, 0}, {292.5, 0}, {337.5, 0}};
constexpr Direction kSetup5[] = {{45, 0},  {45, 30},  {135, 0}, {135, 30},
                                 {225, 0}, {225, 30}, {315, 0}, {315, 30}};

// One channel's gains of a table setup, one per loudspeaker.
struct TableGains {
    // A channel with no row for its setup keeps gain 0, and values left out of g are 0 as well, so
    // a setup of 2 loudspeakers lists only 2.
    int setup, channel;
    double g[kSpeakers];
};
constexpr double kR2 = 0.7071067811865476;
constexpr TableGains kTables[] = {
    {1, W, {kR2, kR2}},
    {1, Y, {0.5, -0.5}},
    {2, W, {0.3536, 0.3536, 0.3536, 0.3536}},
    {2, X, {0.2434, 0.2434, -0.2434, -0.2434}},
    {2, Y, {0.2434, -0.2434, -0.2434, 0.2434}},
    {2, V, {0.0964, -0.0964, 0.0964, -0.0964}},
    {3, W, {0.2828, 0.2828, 0.2828, 0.2828, 0.2828}},
    {3, X, {0.2227, -0.0851, -0.2753, -0.0851, 0.2227}},
    {3, Y, {0.1618, 0.2619, 0, -0.2619, -0.1618}},
    {3, U, {0.0238, -0.0624, 0.0771, -0.0624, 0.0238}},
    {3, V, {0.0733, -0.0453, 0, 0.0453, -0.0733}},
    {4, W, {0.1768, 0.1768, 0.1768, 0.1768, 0.1768, 0.1768, 0.1768, 0.1768}},
    {4, X, {0.1591, 0.0659, -0.0659, -0.1591, -0.1591, -0.0659, 0.0659, 0.1591}},
    {4, Y, {0.0659, 0.1591, 0.1591, 0.0659, -0.0659, -0.1591, -0.1591, -0.0659}},
    {4, U, {0.0342, -0.0342, -0.0342, 0.0342, 0.0342, -0.0342, -0.0342, 0.0342}},
    {4, V, {0.0342, 0.0342, -0.0342, -0.0342, 0.0342, 0.0342, -0.0342, -0.0342}},
    {5, W, {0.1768, 0.1768, 0.1768, 0.1768, 0.1768, 0.1768, 0.1768, 0.1768}},
    {5, X, {0.114, 0.114, -0.114, -0.114, 0.114, 0.114, -0.114, -0.114}},
    {5, Y, {0.114, -0.114, -0.114, 0.114, 0.114, -0.114, -0.114, 0.114}},
    {5, Z, {-0.114, -0.114, -0.114, -0.114, 0.114, 0.114, 0.114, 0.114}},
    {5, S, {-0.0369, -0.0369, 0.0369, 0.0369, 0.0369, 0.0369, -0.0369, -0.0369}},
    {5, T, {-0.0369, 0.0369, 0.0369, -0.0369, 0.0369, -0.0369, -0.0369, 0.0369}},
    {5, V, {0.0369, -0.0369, 0.0369, -0.0369, 0.0369, -0.0369, 0.0369, -0.0369}},
    {6, W, {0.4724, 0.4724, 0.3226, 0.9101, 0.9101}},
    {6, X, {0.7143, 0.7143, 0.7719, -0.7834, -0.7834}},
    {6, Y, {0.7258, -0.7258, 0, 0.9562, -0.9562}},
    {6, U, {0, 0, 0, -0.0806, -0.0806}},
    {6, V, {0.3456, -0.3456, 0.4724, 0, 0}},
};

int decoder_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Decoder *>(data);
    quarelWarning(q, "%s", Str("bformdec is deprecated; use bformdec1 instead\n"));
    const int ins = quarelGetInputArgCnt(data);
    if (ins != 5 && ins != 10 && ins != 17)
        return quarel::init_error(q, "%s", Str("Wrong number of input arguments!"));
    const MYFLT number = *p->setup;
    const float magnitude = std::fabs(number);
    // Written so that NaN is refused too. The bound is 7 because the fraction is dropped: -2.9
    // selects setup 2 and 6.5 setup 6.
    if (!(magnitude >= 1.0f && magnitude < 7.0f))
        return quarel::init_error(q, "%s", Str("Not supported setup number!"));
    const int setup = static_cast<int>(magnitude);
    // Loudspeaker count by setup number; entry 0 only pads the index, since the magnitude is at
    // least 1.
    static constexpr int kOutputs[] = {0, 2, 4, 5, 8, 8, 5};
    if (quarelGetOutputArgCnt(data) != kOutputs[setup]) {
        switch (kOutputs[setup]) {
        case 2: return quarel::init_error(q, "%s", Str("Wrong number of output cells! There must be 2 output cells."));
        case 4: return quarel::init_error(q, "%s", Str("Wrong number of output cells! There must be 4 output cells."));
        case 5: return quarel::init_error(q, "%s", Str("Wrong number of output cells! There must be 5 output cells."));
        default: return quarel::init_error(q, "%s", Str("Wrong number of output cells! There must be 8 output cells."));
        }
    }
    // The table branch writes only the channels it lists, so the others must be cleared first.
    for (auto &c : p->gain)
        for (double &g : c)
            g = 0.0;
    // The sign picks the method: 1 to 5 project onto loudspeaker directions, while negative
    // numbers use the table. Setup 6 has no directions and takes the table with either sign.
    if (number > 0.0f && setup <= 5) {
        static const Direction *const kDirections[] = {nullptr, kSetup1, kSetup2, kSetup3, kSetup4, kSetup5};
        for (int k = 0; k < kOutputs[setup]; k++) {
            double c[kChannels];
            coefficients(kDirections[setup][k].azimuth, kDirections[setup][k].elevation, c);
            // All 16 rows are filled, and decoder_run stops at the connected channels. In setup 2
            // a first-order source encoded at 45 degrees with weights 1 reaches the loudspeaker at
            // 45 with 0.5 + 0.5 + 0.5 = 1.5 and the one at 225 with 0.5 - 0.5 - 0.5 = -0.5.
            for (int ch = 0; ch < kChannels; ch++)
                p->gain[ch][k] = c[ch];
        }
    } else {
        for (const TableGains &t : kTables)
            if (t.setup == setup)
                for (int k = 0; k < kSpeakers; k++)
                    p->gain[t.channel][k] = t.g[k];
    }
    return 0;
}

int decoder_run(QUAREL *q, void *data)
{
    auto *p = static_cast<Decoder *>(data);
    // The setup number takes up one input and is not a channel.
    const int channels = quarelGetInputArgCnt(data) - 1;
    int outs = quarelGetOutputArgCnt(data);
    if (outs > kSpeakers)
        outs = kSpeakers;
    const int n = q->ksmps;
    for (int k = 0; k < outs; k++) {
        MYFLT *o = p->out[k];
        for (int i = 0; i < n; i++) {
            double sum = 0.0;
            for (int ch = 0; ch < channels && ch < kChannels; ch++)
                sum += static_cast<double>(p->in[ch][i]) * p->gain[ch][k];
            o[i] = static_cast<MYFLT>(sum);
        }
    }
    return 0;
}

constexpr auto &row = quarel::opcode_row;
constexpr unsigned kRowFlags = quarel::kInitAudio | kLegacyFlag;

const OpcodeEntry ambicode_rows[] = {
    row("bformenc", sizeof(Encoder), kRowFlags, "mmmmmmmmmmmmmmmm", "akkPPPP", encoder_init,
        nullptr, encoder_run),
    row("bformdec", sizeof(Decoder), kRowFlags, "mmmmmmmm", "iaaay", decoder_init, nullptr,
        decoder_run),
};

}  // namespace

int ambicode_init_(QUAREL *q)
{
    return quarel::append_rows(q, ambicode_rows);
}
