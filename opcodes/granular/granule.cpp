// Multi-voice granular synthesis over a section of a sound table (granule):
// each voice repeats a grain and a gap, moving on through the section with
// random deviations of position, gap, size, direction and pitch.
#include "opcodes/common/support.h"
#include "opcodes/granular/grain_phase.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

using grainphase::trunc32;

// Plays up to 128 voices, each alternating a grain read from a section of a table with a silent
// gap. grainsetv4 checks the arguments, then draws a gap, direction, pitch, size and start for
// each voice. graingenv4 sums the voices sample by sample; when a voice has used up its stretch,
// it moves its start along the section and draws new values for the next cycle. All draws share
// the generator state in grnd, so their order decides what a given seed sounds like.
constexpr int kMaxVoices = 128;

// Arrays are indexed by voice. A voice's stretch is its gsize plus its gap, so it has to be
// recomputed whenever either one changes.
struct Granule {
    OpcodeInstanceHeader h;
    MYFLT *ar, *xamp, *ivoice, *iratio, *imode, *ithd, *ifn, *ipshift, *igskip, *igskip_os,
        *ilength, *kgap, *igap_os, *kgsize, *igsize_os, *iatt, *idec, *iseed, *ipitch1,
        *ipitch2, *ipitch3, *ipitch4, *ifnenv;
    // fpnt is the whole-point read offset within the grain. cnt equals it while the grain sounds,
    // then goes up by one a sample through the gap. gskip is the table position where the grain
    // starts, and mode is 1 for forwards or -1 for backwards.
    int32_t fpnt[kMaxVoices], cnt[kMaxVoices], gskip[kMaxVoices], gap[kMaxVoices],
        gsize[kMaxVoices], stretch[kMaxVoices], mode[kMaxVoices];
    // phs is the exact read offset, of which fpnt is the truncated form, and pshift is the number
    // of table points moved per sample.
    float pshift[kMaxVoices], phs[kMaxVoices];
    int16_t grnd;
    // The section runs from gstart to gend = gstart + glength, in table points.
    int32_t gstart, glength, gend, gskip_os;
    float gap_os, gsize_os;
    FunctionTable *ftp, *ftp_env;
};

// Sum of sample counts, saturating for extreme gaps, sizes and lengths.
int32_t sat_add(int32_t a, int32_t b)
{
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{a} + b, INT32_MIN, INT32_MAX));
}

// Returns a value from -1 up to but not including 1. The product is formed in 32 bits, where it
// cannot overflow, and then cut to 16: state 0 leads to 1, then to 15626, which returns about
// 0.477.
float grand(Granule *p)
{
    p->grnd = static_cast<int16_t>(static_cast<int32_t>(p->grnd) * 15625 + 1);
    return static_cast<float>(p->grnd) / 32768.0f;
}

// Maps the draw to 0.5 up to 2, an octave either way, with -1 giving 0.5 and 0 giving 1. The
// result is never 0, so dividing by it is defined.
float random_pitch(Granule *p)
{
    const float r = grand(p);
    return r < 0.0f ? r * 0.5f + 1.0f : r + 1.0f;
}

// Moves v by at most the fraction f of itself: 1000 with f 0.1 and a draw of 0.5 gives 1050. With
// f no more than 1, a count of zero or more does not turn negative.
int32_t deviate(Granule *p, int32_t v, float f)
{
    return sat_add(v, trunc32(grand(p) * (static_cast<float>(v) * f)));
}

int init_error(QUAREL *q, const char *msg) { return quarel::init_error(q, "%s", Str(msg)); }

// The draws are made in separate passes over the voices: gaps, directions, pitches, sizes, then
// starts. Merging or reordering the loops would change the output for the same iseed.
int grainsetv4(QUAREL *q, void *data)
{
    auto *p = static_cast<Granule *>(data);
    const float sr = q->sr;
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (ftp == nullptr)
        return init_error(q, "granule_set: Unable to find function table");
    FunctionTable *env = nullptr;
    if (*p->ifnenv > 0.0f) {
        env = quarelFTnp2Find(q, p->ifnenv);
        if (env == nullptr)
            return init_error(q, "granule_set: Unable to find function table for envelope");
    }
    // Left as a float and compared with the voice index, so 2.5 runs three voices.
    const float voices = *p->ivoice;
    if (voices > kMaxVoices)
        return init_error(q, "granule_set: Too many voices");
    if (*p->iratio <= 0.0f)
        return init_error(q, "granule_set: iratio must be greater then 0");
    if (*p->imode != 0.0f && *p->imode != -1.0f && *p->imode != 1.0f)
        return init_error(q, "granule_set: imode must be -1, 0 or +1");
    if (*p->ithd < 0.0f)
        return init_error(q, "granule_set: Illegal ithd, must be greater than zero");
    // 0 asks for random pitches; 1 to 4 is how many of the ipitch values are shared out among the
    // voices.
    const float ps = *p->ipshift;
    if (ps != 0.0f && ps != 1.0f && ps != 2.0f && ps != 3.0f && ps != 4.0f)
        return init_error(q, "granule_set: ipshift must be integer between 0 and 4");
    const int npitch = static_cast<int>(ps);
    if (npitch > 0 && voices < ps)
        return init_error(q, "granule_set: Not enough voices for the number of pitches");
    const float pitches[4] = {*p->ipitch1, *p->ipitch2, *p->ipitch3, *p->ipitch4};
    static const char *const kPitchErrors[4] = {
        "granule_set: ipitch1 must be greater then zero",
        "granule_set: ipitch2 must be greater then zero",
        "granule_set: ipitch3 must be greater then zero",
        "granule_set: ipitch4 must be greater then zero"};
    if (npitch != 0)
        for (int i = 0; i < 4; i++)
            if (pitches[i] < 0.0f)
                return init_error(q, kPitchErrors[i]);
    if (*p->igskip < 0.0f || *p->igskip * sr > static_cast<float>(ftp->flen))
        return init_error(q, "granule_set: must be positive and less than function table length");
    if (*p->igskip_os < 0.0f)
        return init_error(q, "granule_set: igskip_os must be greater then 0");
    p->gstart = trunc32(static_cast<double>(*p->igskip) * sr);
    p->glength = trunc32(static_cast<double>(*p->ilength) * sr);
    // The wrap of read positions takes a remainder by the length.
    if (p->glength < 1)
        return init_error(q, "granule_set: ilength must be at least one sample");
    p->gend = sat_add(p->gstart, p->glength);
    if (*p->kgap < 0.0f)
        return init_error(q, "granule_set: kgap must be greater then 0");
    // This text is used directly as the format, hence the doubled percent signs; the local
    // init_error would print it through %s and show both.
    if (*p->igap_os < 0.0f || *p->igap_os > 100.0f)
        return quarel::init_error(q, Str("granule_set: igap_os must be 0%% to 100%%"));
    if (*p->kgsize < 0.0f)
        return init_error(q, "granule_set: kgsize must be greater then 0");
    if (*p->igsize_os < 0.0f || *p->igsize_os > 100.0f)
        return quarel::init_error(q, Str("granule_set: igsize_os must be 0%% to 100%%"));
    // Keeping the sum within 100 percent stops the attack and decay parts of a grain from
    // overlapping.
    if (*p->iatt < 0.0f || *p->idec < 0.0f || *p->iatt + *p->idec > 100.0f)
        return init_error(q, "granule_set: Illegal value of iatt and/or idec");
    // A negative iseed leaves grnd as it stands, and 0.5 sets it to 16384.
    if (*p->iseed >= 0.0f)
        p->grnd = static_cast<int16_t>(static_cast<int32_t>(trunc32(*p->iseed * 32768.0)));
    p->gskip_os = trunc32(static_cast<double>(*p->igskip_os) * sr);
    p->gap_os = *p->igap_os / 100.0f;
    p->gsize_os = *p->igsize_os / 100.0f;
    const int32_t gap0 = trunc32(static_cast<double>(*p->kgap) * sr);
    for (int v = 0; v < voices; v++) {
        p->fpnt[v] = p->cnt[v] = 0;
        p->phs[v] = 0.0f;
        p->gskip[v] = p->gstart;
        p->gap[v] = gap0;
    }
    if (*p->igap_os != 0.0f)
        for (int v = 0; v < voices; v++)
            p->gap[v] = deviate(p, p->gap[v], p->gap_os);
    for (int v = 0; v < voices; v++)
        p->mode[v] = *p->imode != 0.0f ? quarel::trunc_int(*p->imode)
                                       : (grand(p) < 0.0f ? -1 : 1);
    // Pitches go round the voices in turn: with npitch 3, voice 3 gets ipitch1 again.
    for (int v = 0; v < voices; v++)
        p->pshift[v] = npitch != 0 ? pitches[v % npitch] : random_pitch(p);
    for (int v = 0; v < voices; v++) {
        // The size is in table points, so it needs the pitch first. At 44100 Hz, 0.1 s with pitch
        // 2 is 8820 points, which are read in 4410 samples and so still last 0.1 s.
        p->gsize[v] = trunc32(static_cast<double>(*p->kgsize) * sr * p->pshift[v]);
        if (*p->igsize_os != 0.0f)
            p->gsize[v] = deviate(p, p->gsize[v], p->gsize_os);
        p->stretch[v] = sat_add(p->gsize[v], p->gap[v]);
    }
    if (*p->igskip_os != 0.0f)
        for (int v = 0; v < voices; v++) {
            // A start drawn before the section is raised to gstart, and one whose grain and gap
            // would run past gend goes back to gstart. The sum is taken in 64 bits so that it
            // cannot overflow.
            p->gskip[v] = std::max(p->gstart, trunc32(p->gstart + grand(p) * p->gskip_os));
            if (p->gend < int64_t{p->gskip[v]} + p->stretch[v])
                p->gskip[v] = p->gstart;
        }
    // Drops the points quieter than ithd and closes the gaps in the table itself: 0.5, 0.01, -0.4
    // with a threshold of 0.1 becomes 0.5, -0.4 with length 2.
    if (*p->ithd != 0.0f) {
        const float thd = *p->ithd;
        int32_t kept = 0;
        for (int32_t i = 0; i < ftp->flen; i++)
            if (std::fabs(ftp->data[i]) >= thd)
                ftp->data[kept++] = ftp->data[i];
        ftp->flen = kept;
    }
    // Has to follow the threshold pass, which may have shortened the table.
    if (ftp->flen < p->gend)
        return init_error(q, "granule_set: Illegal combination of igskip and ilength");
    if (*p->kgsize * 20.0f > *p->ilength)
        quarelWarning(q,
                      Str("granule_set: WARNING * ilength may be too short * \n"
                          "            ilength should be greater than kgsize * max up\n"
                          "            pitch shift. Also, igsize_os and igskip_os should\n"
                          "            be taken into consideration.\n"
                          "ilength is %f Sec, kgsize is %f Sec\n"),
                      static_cast<double>(*p->ilength), static_cast<double>(*p->kgsize));
    // Stored only after the checks have passed; graingenv4 takes a null ftp to mean that setup did
    // not finish.
    p->ftp = ftp;
    p->ftp_env = env;
    return 0;
}

// Each voice either sounds or waits on a given sample, and then tests whether its cycle is over.
// Changes to kgap and kgsize are picked up only at that point, so they reach voices at different
// times.
int graingenv4(QUAREL *q, void *data)
{
    auto *p = static_cast<Granule *>(data);
    const FunctionTable *ftp = p->ftp;
    if (ftp == nullptr)
        return quarel::perf_error(q, "%s", Str("grain4: not initialised"));
    const MYFLT *ft = ftp->data;
    const int32_t flen = ftp->flen;
    const FunctionTable *envt = p->ftp_env;
    // ivoice is read again here, so the limit is applied again to stay inside the arrays.
    const float voices = std::min(*p->ivoice, static_cast<float>(kMaxVoices));
    const int32_t gstart = p->gstart, gend = p->gend, glength = p->glength;
    const float att = *p->iatt, dec = *p->idec;
    const float sr = q->sr;
    MYFLT *out = p->ar;
    for (int i = 0; i < q->ksmps; i++) {
        float sum = 0.0f;
        for (int v = 0; v < voices; v++) {
            const int32_t u = p->fpnt[v], size = p->gsize[v], start = p->gskip[v];
            if (u < size - 1) {
                int32_t a;
                // Reading wraps within the section. With gstart 1000 and gend 2000, a forward
                // grain from 1900 is at 1050 when u is 150, and a backward one from 1100 is at
                // 1950.
                if (p->mode[v] >= 0)
                    a = u < gend - start ? start + u : gstart + (u - (gend - start)) % glength;
                else
                    a = u < start - gstart ? start - u : gend - (u - (start - gstart)) % glength;
                a = std::clamp(a, 0, flen);
                const int32_t D = trunc32(size * dec * 0.01);
                const int32_t A = trunc32(size * att * 0.01);
                float e;
                // Ramp up, hold at 1, ramp down. For size 1000, iatt 30 and idec 20, A is 300 and
                // D is 200: the level is 0.5 at u 150, 1 from 300 to 800, and 0.5 again at 900.
                // When D is 0 the other branch is not reached, so it never divides by zero.
                if (u < size - D)
                    e = A == 0 ? 1.0f : std::min(1.0f, static_cast<float>(u) / A);
                else
                    e = static_cast<float>(D - (u - (size - D))) / static_cast<float>(D);
                // The ramp level becomes an index, so the table is read upwards in the attack and
                // back down in the decay. Level 0 would give -1, which the clamp raises to 0.
                if (envt != nullptr) {
                    const int32_t k = trunc32(static_cast<double>(envt->flen) * e) - 1;
                    e = envt->data[std::clamp(k, 0, envt->flen)];
                }
                // The neighbour for interpolation lies in the direction of play and wraps at the
                // ends of the section.
                int32_t next = a + p->mode[v];
                if (next < gstart)
                    next = gend;
                else if (next > gend)
                    next = gstart;
                next = std::clamp(next, 0, flen);
                const float s0 = ft[a], s1 = ft[next];
                // u is the truncated phs, so the difference is the fraction between the two
                // points; phs may advance only after this.
                sum += e * (s0 + (p->phs[v] - static_cast<float>(u)) * (s1 - s0));
                p->phs[v] += p->pshift[v];
                p->fpnt[v] = p->cnt[v] = trunc32(p->phs[v]);
            } else {
                p->cnt[v]++;
            }
            // The cycle is over. The next start moves on by iratio times the old size divided by
            // the old pitch, which undoes the pitch scaling of the size, so both must be used
            // before they are redrawn below.
            if (p->cnt[v] >= p->stretch[v]) {
                p->cnt[v] = p->fpnt[v] = 0;
                p->phs[v] = 0.0f;
                // In double: a pitch of 0 makes the step unbounded.
                double s = static_cast<double>(p->gskip[v]) +
                           std::trunc(static_cast<double>(*p->iratio) * size / p->pshift[v]);
                if (*p->igskip_os != 0.0f)
                    s += std::trunc(grand(p) * p->gskip_os);
                if (!std::isfinite(s))
                    s = gstart;
                // The wrap and the lower limit bring s back into the section, so the cast to int32
                // stays in range.
                if (s >= gend)
                    s = gstart + std::fmod(s - gend, static_cast<double>(glength));
                if (s < gstart)
                    s = gstart;
                p->gskip[v] = static_cast<int32_t>(s);
                if (*p->imode == 0.0f)
                    p->mode[v] = grand(p) < 0.0f ? -1 : 1;
                // Has to come before the new size, which is scaled by this pitch.
                if (*p->ipshift == 0.0f)
                    p->pshift[v] = random_pitch(p);
                p->gap[v] = trunc32(static_cast<double>(*p->kgap) * sr);
                if (*p->igap_os != 0.0f)
                    p->gap[v] = deviate(p, p->gap[v], p->gap_os);
                p->gsize[v] = trunc32(static_cast<double>(*p->kgsize) * sr * p->pshift[v]);
                if (*p->igsize_os != 0.0f)
                    p->gsize[v] = deviate(p, p->gsize[v], p->gsize_os);
                p->stretch[v] = sat_add(p->gsize[v], p->gap[v]);
            }
        }
        out[i] = sum;
    }
    // The first value of xamp scales the whole period.
    const float amp = *p->xamp;
    for (int i = 0; i < q->ksmps; i++)
        out[i] *= amp;
    return 0;
}

using namespace quarel::row_flags;

// The type string follows the order of the pointers after ar in Granule, so a change to one needs
// the same change to the other.
OpcodeEntry grain4_rows[] = {
    quarel::opcode_row("granule", sizeof(Granule), kInitAudio | kTableRead, "a",
                       "xiiiiiiiiikikiiivppppo", grainsetv4, nullptr, graingenv4),
};

}  // namespace

long grain4_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(grain4_rows, rows);
}
