// The room shared by spat3d, spat3di and spat3dt: up to six walls read from
// a table, the tree of image sources they reflect the source into, each
// image's gains and delays, the delay lines and spat3d's read filter.
#pragma once

#include "quarel.h"

#include <cstdint>

namespace quarel::spat3d {

constexpr float kSoundSpeed = 340.0f;
constexpr int kMaxDepth = 256;
constexpr int kWalls = 6;
// Values of a room table: six header values, then eight per wall.
constexpr int kRoomValues = 6 + 8 * kWalls;
// Image sources one instance may build: each costs a filter step per
// sample, and six walls reach millions of them long before depth 256.
constexpr int64_t kMaxNodes = int64_t{1} << 18;
// Samples the delay lines of one instance may hold together (256 MB).
constexpr int64_t kMaxLineSamples = int64_t{1} << 26;

enum Kind { kFixed = 0, kMoving = 1, kResponse = 2 };

// A wall's equaliser, times minus its reflection gain.
struct WallFilter {
    float a1, a2, b0, b1, b2;
    float x1, x2, y1, y2;

    float step(float x)
    {
        const float y = b2 * x2 + b1 * x1 + b0 * x - a2 * y2 - a1 * y1;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// One image source; the array holds parents before their children.
struct Node {
    Node *child[kWalls];
    int firstPeriod;
    int axis;    // -1 direct sound, 0 X, 1 Y, 2 Z
    float wall;  // twice the wall's signed distance: the mirror is wall - coordinate
    float gain[4];
    double delay1, delay2;  // samples (+ 0.5) for the fixed kinds, oversampled for spat3d
    float *buffer;          // this node's output for one block, shared by its depth
    WallFilter eq;
};

// Gains of the four channels and the delays of the two ears, in seconds.
struct Image {
    float gain[4];
    float delay1, delay2;
};

struct State {
    int kind;
    int oversample;
    int mode;
    float unit;
    bool hasRoom;
    float room[kRoomValues];
    int seed;
    int minDepth, maxDepth;
    MYFLT *outTable;
    int outLength;
    int irLength;
    int block;
    float maxDelay;
    int lineLength, writePos;
    float *line[4];
    int *offsets;
    float *weights;
    int taps;
    Node *root;
    int levels;
    int64_t nodeCount;
    bool warnedFar;
    AuxChunk sincMem, treeMem, bufferMem, lineMem;
};

// The arguments of the three opcodes that the room reads; null where an
// opcode has none.
struct Args {
    const MYFLT *mode, *unit, *roomTable;
    const MYFLT *maxDelay, *oversample;   // spat3d
    const MYFLT *outTable, *irSeconds;    // spat3dt
};

// Rings a mode writes: channel 0, then 2, 1 and 3 as the mode grows.
inline int channels_in_use(int mode) { return mode >= 3 ? 4 : mode + 1; }

// Reads arguments and room into the state, counts and takes the tree;
// 0 or the init-error count (an impossible tree).
int setup(QUAREL *q, State &s, const Args &a, const char *opcode);
// Node count and depth levels of the room's tree; the count saturates at
// kMaxNodes + 1.
void count_nodes(const State &s, int64_t &count, int &levels);
// Whether a reflection over wall `w` may follow one over wall `p`.
inline bool may_follow(int p, int w) { return w > p || (w == p - 1 && (w & 1)); }
// Builds the tree from the source at (x, y, z); the fixed kinds also set
// every node's gains and delays. 0, or the first wall whose equaliser is
// not finite, or -1 when an image is not.
int build_tree(QUAREL *q, State &s, float x, float y, float z);
// False when the coefficients are not finite.
bool wall_filter(QUAREL *q, Node &n, double f, double level, double Q, double mode);
// The init error of a failed build_tree.
int tree_error(QUAREL *q, const State &s, int failure, const char *opcode, float x, float y, float z);
// The gains and delays of an image at (x, y, z); false when not finite.
bool image_at(int mode, float unit, float x, float y, float z, Image &out);
// Sizes, takes and clears the delay lines; 0 or the init-error count.
int alloc_lines(QUAREL *q, State &s, const char *opcode);
void sinc_table(QUAREL *q, State &s);

}  // namespace quarel::spat3d
