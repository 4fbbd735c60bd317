// First- to third-order B-format encoder and decoder (Furse-Malham channel
// order W X Y Z R S T U V K L M N O P Q).
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>

namespace {

// Sixteen channels is what third order needs, since order n uses (n + 1) squared channels: 4, 9 or
// 16.
constexpr int kMaxChannels = 16;
constexpr double kDegToRad = 0.017453292519943295;

// The pointers follow the argument order of the opcode's type strings, outputs first, so the
// fields and the "bformenc1" row have to change together.
struct Encoder {
    OpcodeInstanceHeader h;
    MYFLT *out[kMaxChannels];
    MYFLT *in, *azimuth, *elevation;
};

// Setup comes before the channel inputs, which is why the argument count is always one more than
// the channel count. The eight output slots cover the largest setups.
struct Decoder {
    OpcodeInstanceHeader h;
    MYFLT *out[8];
    MYFLT *setup;
    MYFLT *in[kMaxChannels];
};

// Only whole orders pass: 4, 9 or 16 outputs. encoder_run relies on this, as it fills its gains in
// those same three groups.
int encoder_init(QUAREL *q, void *data)
{
    int n = quarelGetOutputArgCnt(data);
    if (n != 4 && n != 9 && n != 16)
        return quarel::init_error(q, "%s",
                                  Str("The numbers of input and output arguments are not valid."));
    return 0;
}

// Works out one gain per channel from the direction, then scales the input by it. Angles are in
// degrees and read once per call, so the gains are constant within a block and change in steps
// between blocks.
int encoder_run(QUAREL *q, void *data)
{
    auto *p = static_cast<Encoder *>(data);
    const int channels = quarelGetOutputArgCnt(data);
    const double a = *p->azimuth * kDegToRad, e = *p->elevation * kDegToRad;
    // Unit vector of the direction. Azimuth 90 at elevation 0 gives x = 0, y = 1, z = 0, so a
    // growing azimuth turns from +X towards +Y.
    const double x = std::cos(a) * std::cos(e), y = std::sin(a) * std::cos(e), z = std::sin(e);
    const float x2 = static_cast<float>(x * x), y2 = static_cast<float>(y * y),
                z2 = static_cast<float>(z * z);
    // Left uninitialised on purpose: only the groups for the order in use are filled, and the
    // output loop stops at the channel count before reaching the rest.
    float c[kMaxChannels];
    // W does not depend on direction. It is held at 1/sqrt(2), and the decoder weights for W are
    // applied to a signal of that level.
    c[0] = 0.70710677f;
    c[1] = static_cast<float>(x);
    c[2] = static_cast<float>(y);
    c[3] = static_cast<float>(z);
    // Second-order terms. For azimuth 90, elevation 0 they come to -0.5, 0, 0, -1 and 0.
    if (channels > 4) {
        c[4] = static_cast<float>(1.5 * z2 - 0.5);
        c[5] = static_cast<float>(2.0 * z * x);
        c[6] = static_cast<float>(2.0 * z * y);
        c[7] = static_cast<float>(static_cast<double>(x2) - y2);
        c[8] = static_cast<float>(2.0 * x * y);
    }
    // Third-order terms, reached only with 16 outputs. For azimuth 90, elevation 0 the L gain in
    // c[11] is about -0.726 and the Q gain in c[15] is -1, while the others are 0.
    if (channels > 9) {
        c[9] = static_cast<float>(z * (2.5 * z2 - 1.5));
        c[10] = static_cast<float>(0.7261843774138906 * x * (5.0 * z2 - 1.0));
        c[11] = static_cast<float>(0.7261843774138906 * y * (5.0 * z2 - 1.0));
        c[12] = static_cast<float>(2.598076211353316 * z * (static_cast<double>(x2) - y2));
        c[13] = static_cast<float>(5.196152422706632 * x * y * z);
        c[14] = static_cast<float>(x * (x2 - 3.0 * y2));
        c[15] = static_cast<float>(y * (3.0 * x2 - y2));
    }
    const int n = q->ksmps;
    for (int ch = 0; ch < channels && ch < kMaxChannels; ch++) {
        MYFLT *o = p->out[ch];
        const float k = c[ch];
        for (int i = 0; i < n; i++)
            o[i] = p->in[i] * k;
    }
    return 0;
}

// Checks everything decoder_run takes for granted: a whole order, a setup from 1 to 5, and as many
// outputs as that setup's matrix has rows.
int decoder_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Decoder *>(data);
    const int ins = quarelGetInputArgCnt(data);
    // One setup argument plus 4, 9 or 16 channels.
    if (ins != 5 && ins != 10 && ins != 17)
        return quarel::init_error(q, "%s", Str("The number of input arguments is not valid."));
    const MYFLT s = *p->setup;
    // Written as a negated range so that NaN fails too. It has to come before the cast and the
    // table index below.
    if (!(s >= 1.0f && s <= 5.0f))
        return quarel::init_error(q, "%s", Str("The isetup value should be between 1 and 5."));
    const int outs = quarelGetOutputArgCnt(data);
    // Output count by setup number; entry 0 only pads the table so that the setup indexes it
    // directly. These counts must agree with the outputs field of the matrices.
    static constexpr int kOutputs[] = {0, 2, 4, 5, 8, 8};
    const int setup = static_cast<int>(s);
    // The cast back catches fractions: 2.5 truncates to 2, which differs from 2.5, and is refused.
    if (static_cast<MYFLT>(setup) != s || outs != kOutputs[setup])
        return quarel::init_error(q, "%s",
                                  Str("The output channel count does not match the isetup value."));
    return 0;
}

// One decoding row: the weight of each B-format channel for one output.
using Row = float[kMaxChannels];
enum { W, X, Y, Z, R, S, T, U, V, K, L, M, N, O, P, Q };

// Common size of the X, Y and Z weights in setup5, where only the signs differ from row to row.
constexpr float kS5 = 0.07216f;

// Weight tables per setup and order; channels that no weight names stay 0.
struct Matrix {
    // Number of rows in use, and so the number of output buffers decoder_run writes.
    int outputs;
    Row rows[8];
};

// W plus or minus Y. A source at azimuth 90 has W = 0.707 and Y = 1, giving 0.5 + 0.5 = 1 in the
// first output and 0 in the second.
constexpr Matrix setup1 = {2, {{0.70710677f, 0, 0.5f}, {0.70710677f, 0, -0.5f}}};
// Rows face 45, 135, 225 and 315 degrees. A source at 45 degrees yields about 0.5, 0.25, 0 and
// 0.25.
constexpr Matrix setup2 = {4,
                           {{0.35355f, 0.17677f, 0.17677f},
                            {0.35355f, -0.17677f, 0.17677f},
                            {0.35355f, -0.17677f, -0.17677f},
                            {0.35355f, 0.17677f, -0.17677f}}};
// Rows 0 and 1 mirror each other in Y, as do rows 3 and 4; the middle row has no Y weight and so
// favours neither side.
constexpr Matrix setup3_first = {5,
                                 {{0.405f, 0.32f, 0.31f},
                                  {0.405f, 0.32f, -0.31f},
                                  {0.085f, 0.04f, 0},
                                  {0.635f, -0.335f, 0.28f},
                                  {0.635f, -0.335f, -0.28f}}};
// Keeps the first-order weights and adds U and V. No third-order channel has a weight, so
// 16-channel input decodes as 9-channel input does.
constexpr Matrix setup3_higher = {5,
                                  {{0.405f, 0.32f, 0.31f, 0, 0, 0, 0, 0.085f, 0.125f},
                                   {0.405f, 0.32f, -0.31f, 0, 0, 0, 0, 0.085f, -0.125f},
                                   {0.085f, 0.04f, 0, 0, 0, 0, 0, 0.045f, 0},
                                   {0.635f, -0.335f, 0.28f, 0, 0, 0, 0, -0.08f, 0.08f},
                                   {0.635f, -0.335f, -0.28f, 0, 0, 0, 0, -0.08f, -0.08f}}};
// Eight directions 45 degrees apart, starting at 22.5. The larger and smaller weights are the
// cosine and sine of that angle, scaled.
constexpr Matrix setup4_first = {8,
                                 {{0.17677f, 0.11548f, 0.04783f},
                                  {0.17677f, 0.04783f, 0.11546f},
                                  {0.17677f, -0.04783f, 0.11546f},
                                  {0.17677f, -0.11548f, 0.04783f},
                                  {0.17677f, -0.11548f, -0.04783f},
                                  {0.17677f, -0.04783f, -0.11546f},
                                  {0.17677f, 0.04783f, -0.11546f},
                                  {0.17677f, 0.11548f, -0.04783f}}};
// X and Y weigh more here than at first order, so this table replaces setup4_first as a whole and
// is not an extension of it.
constexpr Matrix setup4_second = {
    8,
    {{0.17677f, 0.15906f, 0.06588f, 0, 0, 0, 0, 0.03417f, 0.03417f},
     {0.17677f, 0.06588f, 0.15906f, 0, 0, 0, 0, -0.03417f, 0.03417f},
     {0.17677f, -0.06588f, 0.15906f, 0, 0, 0, 0, -0.03417f, -0.03417f},
     {0.17677f, -0.15906f, 0.06588f, 0, 0, 0, 0, 0.03417f, -0.03417f},
     {0.17677f, -0.15906f, -0.06588f, 0, 0, 0, 0, 0.03417f, 0.03417f},
     {0.17677f, -0.06588f, -0.15906f, 0, 0, 0, 0, -0.03417f, 0.03417f},
     {0.17677f, 0.06588f, -0.15906f, 0, 0, 0, 0, -0.03417f, -0.03417f},
     {0.17677f, 0.15906f, -0.06588f, 0, 0, 0, 0, 0.03417f, -0.03417f}}};
// Adds P and Q, which follow three times the azimuth of each output.
constexpr Matrix setup4_third = {
    8,
    {{0.176777f, 0.173227f, 0.071753f, 0, 0, 0, 0, 0.053033f, 0.053033f, 0, 0, 0, 0, 0, 0.004784f, 0.011548f},
     {0.176777f, 0.071753f, 0.173227f, 0, 0, 0, 0, -0.053033f, 0.053033f, 0, 0, 0, 0, 0, -0.011548f, -0.004784f},
     {0.176777f, -0.071753f, 0.173227f, 0, 0, 0, 0, -0.053033f, -0.053033f, 0, 0, 0, 0, 0, 0.004784f, -0.011548f},
     {0.176777f, -0.173227f, 0.071753f, 0, 0, 0, 0, 0.053033f, -0.053033f, 0, 0, 0, 0, 0, -0.011548f, 0.004784f},
     {0.176777f, -0.173227f, -0.071753f, 0, 0, 0, 0, 0.053033f, 0.053033f, 0, 0, 0, 0, 0, -0.004784f, -0.011548f},
     {0.176777f, -0.071753f, -0.173227f, 0, 0, 0, 0, -0.053033f, 0.053033f, 0, 0, 0, 0, 0, 0.011548f, 0.004784f},
     {0.176777f, 0.071753f, -0.173227f, 0, 0, 0, 0, -0.053033f, -0.053033f, 0, 0, 0, 0, 0, -0.004784f, 0.011548f},
     {0.176777f, 0.173227f, -0.071753f, 0, 0, 0, 0, 0.053033f, -0.053033f, 0, 0, 0, 0, 0, 0.011548f, -0.004784f}}};
// The only matrix with Z weights: each pair of rows shares its X and Y signs and differs in Z,
// lower first.
constexpr Matrix setup5 = {8,
                           {{0.17677f, kS5, kS5, -kS5},
                            {0.17677f, kS5, kS5, kS5},
                            {0.17677f, -kS5, kS5, -kS5},
                            {0.17677f, -kS5, kS5, kS5},
                            {0.17677f, -kS5, -kS5, -kS5},
                            {0.17677f, -kS5, -kS5, kS5},
                            {0.17677f, kS5, -kS5, -kS5},
                            {0.17677f, kS5, -kS5, kS5}}};

// Setups 1, 2 and 5 have one matrix for every order, so their extra input channels add nothing.
// The default case stands for setup 5, as decoder_init admits no other value.
const Matrix &matrix_of(int setup, int order)
{
    switch (setup) {
    case 1: return setup1;
    case 2: return setup2;
    case 3: return order == 1 ? setup3_first : setup3_higher;
    case 4: return order == 1 ? setup4_first : order == 2 ? setup4_second : setup4_third;
    default: return setup5;
    }
}

// Each output is the weighted sum of the input channels, built up buffer by buffer.
int decoder_run(QUAREL *q, void *data)
{
    auto *p = static_cast<Decoder *>(data);
    const int ins = quarelGetInputArgCnt(data);
    const int channels = ins - 1;
    // 10 arguments mean 9 channels and order 2.
    const int order = channels == 4 ? 1 : channels == 9 ? 2 : 3;
    const Matrix &m = matrix_of(quarel::trunc_int(*p->setup), order);
    const int n = q->ksmps;
    for (int o = 0; o < m.outputs; o++) {
        MYFLT *out = p->out[o];
        // Cleared first because the channel loop below only adds to the buffer.
        for (int i = 0; i < n; i++)
            out[i] = 0.0f;
        // Channels with no weight are never read.
        for (int c = 0; c < channels; c++) {
            const float w = m.rows[o][c];
            if (w == 0.0f)
                continue;
            const MYFLT *in = p->in[c];
            for (int i = 0; i < n; i++)
                out[i] += in[i] * w;
        }
    }
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

// The letters in the type strings match the pointer fields of each struct in number and order: 16
// outputs and three inputs for the encoder, 8 outputs, the setup and a channel list for the
// decoder.
OpcodeEntry ambicode1_rows[] = {
    row("bformenc1", sizeof(Encoder), kInitAudio, "mmmmmmmmmmmmmmmm", "akk", encoder_init, nullptr,
        encoder_run),
    row("bformdec1", sizeof(Decoder), kInitAudio, "mmmmmmmm", "iy", decoder_init, nullptr,
        decoder_run),
};

}  // namespace

long ambicode1_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(ambicode1_rows, rows);
}
