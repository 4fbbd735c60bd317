// Plug-in modules and the opcode collections linked into the engine.
#pragma once

#include "quarel.h"

#include <cstdint>
#include <string_view>

// Entry of the static module list and of old-style plug-ins: points *rows at
// the module's row table and returns the table's size in bytes.
typedef long (*OpcodeTableRoutine)(QUAREL *, OpcodeEntry **rows);
// Named-GEN list routine: a list ended by an entry with a null name.
typedef NamedGenEntry *(*NamedGenListRoutine)(QUAREL *);

// One opened plug-in library (platform allocator), newest first on
// QUAREL::pluginModules. Which member of the two unions is live depends on
// whether the library is new-style (it has a create routine).
struct PluginModule {
    PluginModule *next;
    void *library;
    int (*createRoutine)(QUAREL *);  // null for an old-style module
    union {
        int (*init)(QUAREL *);        // new-style
        OpcodeTableRoutine opcodeInit; // old-style
    } startRoutine;
    union {
        int (*destroy)(QUAREL *);      // new-style
        NamedGenListRoutine fgenInit;  // old-style
    } destroyRoutine;
    const char *(*errorTextRoutine)(int code);
    char fileName[1];  // the library's file name; the record is sized to hold it
};

struct OpenFileEntry;
struct BandlimitedTableArray;

// State the standard opcode modules share, one block per instance (engine
// allocator), created by stdopc_ModuleInit. Modules that keep state here
// add their fields below.
struct StandardOpcodeGlobals {
    QUAREL *engine;
    // open-file table of the file opcodes
    OpenFileEntry *openFiles;
    int openFilesSize;        // slots allocated
    int openFilesLast;        // highest index in use, -1 while none
    int32_t foutiTimeBase;    // kcounter taken as time 0 by fouti/foutir
    int foutiTimeBaseSet;     // apart from the base, which may be period 0
    // fast table slots tb0 .. tb15: the number of the bound table, 0 = none
    int32_t tbTables[16];
    // send slots (SendSlot) of the space and locsig whose init ran last,
    // while their notes last: spsend and locsend bind to them
    void *lastSpace;
    void *lastLocsig;
    // seeds of the oscillator-bank module: the one shared by instances
    // seeded from the clock (0 until first taken), rnd31's i-rate seed and
    // denorm's noise seed
    int32_t oscbankSeed;
    int32_t rnd31Seed;
    int32_t denormSeed;
    // band-limited table arrays by waveform slot (engine memory, grown by
    // 16); replaced arrays are kept until reset, as oscillators may read them
    int32_t bandlimitedSlotCount;
    BandlimitedTableArray **bandlimitedArrays;
    // set once the byte-order warning of the ATS readers has been given
    int32_t atsSwapWarned;
    // the ATSbufread block initialised or performed last, cleared when its
    // instance is freed
    void *lastAtsBufread;
};

extern "C" {

// Loader. Results: 0, -1 (not loaded / failed), -2 (a module's
// initialisation failed), -4 (out of memory).
int quarelInitStaticModules(QUAREL *);
int quarelLoadModules(QUAREL *);
int quarelLoadExternal(QUAREL *, const char *libraryPath);
int quarelLoadExternals(QUAREL *);
int quarelInitModules(QUAREL *);
int quarelDestroyModules(QUAREL *);
int quarelCheckOpcodePluginFile(QUAREL *, const char *fileName);
int quarelLoadAllPluginOpcodes(QUAREL *);
void print_opcodedir_warning(QUAREL *);

// Collection initialisers: 0, or -1 when any of their modules failed.
int stdopc_ModuleInit(QUAREL *);
int pvsopc_ModuleInit(QUAREL *);
int miscopc_ModuleInit(QUAREL *);

// Registration routines of the opcode modules linked into the engine: the
// static module list entries (*_localops_init) hand back their row table,
// the others register their rows and return 0 on success. Until a module's
// family is built, static_modules.cpp holds an entry without rows for it.
long hrtfopcodes_localops_init(QUAREL *, OpcodeEntry **);
long babo_localops_init(QUAREL *, OpcodeEntry **);
long bilbar_localops_init(QUAREL *, OpcodeEntry **);
long vosim_localops_init(QUAREL *, OpcodeEntry **);
long compress_localops_init(QUAREL *, OpcodeEntry **);
long pvsbuffer_localops_init(QUAREL *, OpcodeEntry **);
long eqfil_localops_init(QUAREL *, OpcodeEntry **);
long modal4_localops_init(QUAREL *, OpcodeEntry **);
long scoreline_localops_init(QUAREL *, OpcodeEntry **);
long physmod_localops_init(QUAREL *, OpcodeEntry **);
long modmatrix_localops_init(QUAREL *, OpcodeEntry **);
long spectra_localops_init(QUAREL *, OpcodeEntry **);
long ambicode1_localops_init(QUAREL *, OpcodeEntry **);
long grain4_localops_init(QUAREL *, OpcodeEntry **);
long hrtferX_localops_init(QUAREL *, OpcodeEntry **);
long loscilx_localops_init(QUAREL *, OpcodeEntry **);
long pan2_localops_init(QUAREL *, OpcodeEntry **);
long tabvars_localops_init(QUAREL *, OpcodeEntry **);
long phisem_localops_init(QUAREL *, OpcodeEntry **);
long pvoc_localops_init(QUAREL *, OpcodeEntry **);
long stackops_localops_init(QUAREL *, OpcodeEntry **);
long vbap_localops_init(QUAREL *, OpcodeEntry **);
long curves_localops_init(QUAREL *, OpcodeEntry **);
long harmon_localops_init(QUAREL *, OpcodeEntry **);
long pitchtrack_localops_init(QUAREL *, OpcodeEntry **);
long partikkel_localops_init(QUAREL *, OpcodeEntry **);
long shape_localops_init(QUAREL *, OpcodeEntry **);
long tabsum_localops_init(QUAREL *, OpcodeEntry **);
long crossfm_localops_init(QUAREL *, OpcodeEntry **);
long pvlock_localops_init(QUAREL *, OpcodeEntry **);
long fareyseq_localops_init(QUAREL *, OpcodeEntry **);
long hrtfearly_localops_init(QUAREL *, OpcodeEntry **);
long hrtfreverb_localops_init(QUAREL *, OpcodeEntry **);
long minmax_localops_init(QUAREL *, OpcodeEntry **);
long vaops_localops_init(QUAREL *, OpcodeEntry **);
long cpumeter_localops_init(QUAREL *, OpcodeEntry **);
long mp3in_localops_init(QUAREL *, OpcodeEntry **);
long gendy_localops_init(QUAREL *, OpcodeEntry **);
long scnoise_localops_init(QUAREL *, OpcodeEntry **);

int ambicode_init_(QUAREL *);
int bbcut_init_(QUAREL *);
int biquad_init_(QUAREL *);
int butter_init_(QUAREL *);
int clfilt_init_(QUAREL *);
int cross2_init_(QUAREL *);
int dam_init_(QUAREL *);
int dcblockr_init_(QUAREL *);
int filter_init_(QUAREL *);
int flanger_init_(QUAREL *);
int follow_init_(QUAREL *);
int fout_init_(QUAREL *);
int freeverb_init_(QUAREL *);
int ftconv_init_(QUAREL *);
int ftgen_init_(QUAREL *);
int tabaccess_init_(QUAREL *);
int vectorial_init_(QUAREL *);
int grain_init_(QUAREL *);
int locsig_init_(QUAREL *);
int lowpassr_init_(QUAREL *);
int metro_init_(QUAREL *);
int midiops2_init_(QUAREL *);
int midiops3_init_(QUAREL *);
int newfils_init_(QUAREL *);
int nlfilt_init_(QUAREL *);
int oscbnk_init_(QUAREL *);
int pluck_init_(QUAREL *);
int repluck_init_(QUAREL *);
int seqtime_init_(QUAREL *);
int sndloop_init_(QUAREL *);
int sndwarp_init_(QUAREL *);
int space_init_(QUAREL *);
int spat3d_init_(QUAREL *);
int syncgrain_init_(QUAREL *);
int ugens7_init_(QUAREL *);
int ugens9_init_(QUAREL *);
int ugensa_init_(QUAREL *);
int ctlgens_init_(QUAREL *);
int bitops_init_(QUAREL *);
int ats_init_(QUAREL *);
int svfilt_init_(QUAREL *);
int wave_terrain_init_(QUAREL *);
int reverbfdn_init_(QUAREL *);

int ifd_init_(QUAREL *);
int partials_init_(QUAREL *);
int psynth_init_(QUAREL *);
int pvsbasic_init_(QUAREL *);
int pvscent_init_(QUAREL *);
int pvsdemix_init_(QUAREL *);
int pvsband_init_(QUAREL *);

int hvs_init_(QUAREL *);
int miscopc_init_(QUAREL *);
int slidertable_init_(QUAREL *);
int tabmorph_init_(QUAREL *);

// SoundFont module.
int sfont_ModuleCreate(QUAREL *);
int sfont_ModuleInit(QUAREL *);
int sfont_ModuleDestroy(QUAREL *);

// The ftest module's named-GEN list is ftest_fgens_init (tables/gens.h).

}  // extern "C"

namespace quarel {

// Registers the row tables of a null-terminated list of static module
// entries; 0, or -1 when one of them fails. Pre-compilation runs it over
// the engine's own list.
int register_static_modules(QUAREL *, const OpcodeTableRoutine *entries);

// The name "-+rtaudio=" and "-+rtmidi=" take to select a real-time plug-in:
// its file name without a leading "lib" and the closing "rt" plus ".so"
// (libhaikurt.so answers to "haiku"). Empty for a module that is not a
// real-time one: only a new-style module with a start routine can install
// devices.
std::string_view realtime_module_name(const PluginModule *);

}  // namespace quarel
