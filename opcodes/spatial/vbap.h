// Vector-base amplitude panning: the loudspeaker set-up, its vector helpers
// and the gain computation the panners share.
#pragma once

#include "quarel.h"

#include <cstdint>

// Loudspeakers a layout may hold; every working array is sized by it.
inline constexpr int kVbapMaxSpeakers = 64;

struct CartVector {
    float x, y, z;
};

struct AngleVector {
    float azi, ele, length;  // degrees
};

// One loudspeaker while a layout is set up.
struct VbapSpeaker {
    CartVector coords;
    float azi, ele;  // degrees; the 2-D pair selection turns azi into signed radians
    float length;
};

// A loudspeaker set of a layout as a panner holds it.
struct VbapSpeakerSet {
    int ls_nos[3];  // 1-based; the third is 0 in two dimensions
    float inv_mx[9];
    float set_gains[3];
    float smallest_wt;
    int neg_g_am;
};

extern "C" {

float vec_length(CartVector v);
float vec_prod(CartVector a, CartVector b);
float vec_angle(CartVector a, CartVector b);
void cross_prod(CartVector a, CartVector b, CartVector *result);
void vec_mean(CartVector a, CartVector b, CartVector *result);
void angle_to_cart_II(const AngleVector *from, CartVector *to);
void angle_to_cart(float azi, float ele, float length, CartVector *to);
void cart_to_angle(float x, float y, float z, AngleVector *to);
void scale_angles(AngleVector *a);
float vol_p_side_lgth(int i, int j, int k, const VbapSpeaker *lss);
int lines_intersect(int i, int j, int k, int l, const VbapSpeaker *lss);
int calc_2D_inv_tmatrix(QUAREL *q, float azi1, float azi2, float *inv_mat);
void calc_vbap_gns(int ls_set_am, int dim, VbapSpeakerSet *sets, float *gains, int ls_amount,
                   CartVector cart_dir);
void new_spread_dir(CartVector *spreaddir, CartVector vscartdir, CartVector spread_base,
                    float azi, float spread);
void new_spread_base(CartVector spreaddir, CartVector vscartdir, float spread,
                     CartVector *spread_base);
void vec_print(QUAREL *q, CartVector v);
float angle_in_base(CartVector vscartdir, CartVector spread_base, CartVector vec);
void normalize_wts(float *weights);


// vbaplsinit: "ii" followed by 128 optional directions.
struct VbapLsInit {
    OpcodeInstanceHeader h;
    MYFLT *dim, *ls_amount;
    MYFLT *f[2 * kVbapMaxSpeakers];
};
int vbap_ls_init(QUAREL *q, void *data);

}  // extern "C"

// What every panner keeps to turn a direction into gains.
struct VbapGainState {
    int dim;
    int ls_set_am;
    int ls_am;  // the table's loudspeaker count
    AuxChunk aux;  // the sets
    VbapSpeakerSet *sets;
    CartVector cart_dir;
    CartVector spread_base;  // carried from period to period in 3-D
    AngleVector ang_dir;
};

namespace quarel::vbap {

// An argument truncated toward zero, held inside the int range (0 for
// what is not a number).
inline int truncate(MYFLT v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483520.0f)
        return 2147483520;
    if (v <= -2147483520.0f)
        return -2147483520;
    return static_cast<int>(v);
}

// Copies the sets of a speaker table into the panner's aux memory and sets
// the source direction; 0, or the reporter's result for a table with no
// sets (`notConfigured`) or an unusable one.
int load_sets(QUAREL *q, VbapGainState &g, const MYFLT *table, const char *notConfigured,
              float azi, float ele);

// The gains of the current direction (ang_dir and cart_dir set) with
// `spread` degrees of widening and `diffuse` times the share above 70,
// normalised to unit power; `n` gains, at most kVbapMaxSpeakers computed.
void update_gains(VbapGainState &g, float azi, float spread, int n, float diffuse, float *gains);

}  // namespace quarel::vbap
