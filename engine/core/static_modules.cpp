// The opcode modules linked into the engine: the static module list, the
// collection initialisers and the named-GEN lists, registered at
// pre-compilation.
#include "engine/core/modules.h"
#include "engine/core/engine.h"
#include "engine/core/subsystems.h"

#include <cstring>

namespace {

// Registers the built-in opcodes and named GEN routines with an engine. quarelInitStaticModules
// drives it: tables that need no state are appended first, then the standard, spectral, sfont and
// miscellaneous groups run, and the named GENs come last. The first group to fail ends the
// sequence with -1, and whatever was registered before it stays registered. Two conventions meet
// here: table routines hand back rows for the caller to append, while registration routines get
// the engine and report only an error code.
constexpr OpcodeTableRoutine staticmodules[] = {
    hrtfopcodes_localops_init, babo_localops_init,       bilbar_localops_init,
    vosim_localops_init,       compress_localops_init,   pvsbuffer_localops_init,
    eqfil_localops_init,       modal4_localops_init,     scoreline_localops_init,
    physmod_localops_init,     modmatrix_localops_init,  spectra_localops_init,
    ambicode1_localops_init,   grain4_localops_init,     hrtferX_localops_init,
    loscilx_localops_init,     pan2_localops_init,       tabvars_localops_init,
    phisem_localops_init,      pvoc_localops_init,       stackops_localops_init,
    vbap_localops_init,        curves_localops_init,     harmon_localops_init,
    pitchtrack_localops_init,  partikkel_localops_init,  shape_localops_init,
    tabsum_localops_init,      crossfm_localops_init,    pvlock_localops_init,
    fareyseq_localops_init,    hrtfearly_localops_init,  hrtfreverb_localops_init,
    minmax_localops_init,      vaops_localops_init,      cpumeter_localops_init,
    mp3in_localops_init,       gendy_localops_init,      scnoise_localops_init,
    nullptr};
// The 40 includes the closing nullptr, so there are 39 modules. Adding or dropping one means
// changing this number too.
static_assert(sizeof staticmodules / sizeof staticmodules[0] == 40);

constexpr NamedGenListRoutine fgentab[] = {ftest_fgens_init, nullptr};

using RegistrationRoutine = int (*)(QUAREL *);

// Every routine runs even after one has failed.
constexpr RegistrationRoutine standardModules[] = {
    ambicode_init_,  bbcut_init_,     biquad_init_,    butter_init_,      clfilt_init_,
    cross2_init_,    dam_init_,       dcblockr_init_,  filter_init_,      flanger_init_,
    follow_init_,    fout_init_,      freeverb_init_,  ftconv_init_,      ftgen_init_,
    tabaccess_init_, vectorial_init_, grain_init_,     locsig_init_,      lowpassr_init_,
    metro_init_,     midiops2_init_,  midiops3_init_,  newfils_init_,     nlfilt_init_,
    oscbnk_init_,    pluck_init_,     repluck_init_,   reverbfdn_init_,   seqtime_init_,
    sndloop_init_,   sndwarp_init_,   space_init_,     spat3d_init_,      syncgrain_init_,
    ugens7_init_,    ugens9_init_,    ugensa_init_,    ctlgens_init_,     bitops_init_,
    ats_init_,       svfilt_init_,    wave_terrain_init_};
// This array has no closing nullptr; its length reaches run_all through sizeof, so all 43 entries
// are real routines.
static_assert(sizeof standardModules / sizeof standardModules[0] == 43);

constexpr RegistrationRoutine spectralModules[] = {
    ifd_init_, partials_init_, psynth_init_, pvsbasic_init_,
    pvscent_init_, pvsdemix_init_, pvsband_init_};

constexpr RegistrationRoutine miscModules[] = {hvs_init_, miscopc_init_, slidertable_init_,
                                               tabmorph_init_};

// Return codes are ORed together, so 1 and 2 would give 3: only zero or non-zero means anything,
// and the callers turn non-zero into -1.
int run_all(QUAREL *q, const RegistrationRoutine *routines, size_t count)
{
    int err = 0;
    for (size_t i = 0; i < count; i++)
        err |= routines[i](q);
    return err;
}

}  // namespace

namespace quarel {

int register_static_modules(QUAREL *q, const OpcodeTableRoutine *entries)
{
    for (; *entries; entries++) {
        OpcodeEntry *rows = nullptr;
        long size = (*entries)(q, &rows);
        // The size is in bytes, and zero counts as a failure just as a negative value does, so a
        // module with nothing to offer stops the registration.
        if (size <= 0)
            return -1;
        // The division drops a partial row; a positive size smaller than one OpcodeEntry gives 0
        // and appends nothing.
        int count = static_cast<int>(size / static_cast<long>(sizeof(OpcodeEntry)));
        if (count != 0 && quarelAppendOpcodes(q, rows, count) != 0)
            return -1;
    }
    return 0;
}

}  // namespace quarel

extern "C" {

int quarelInitStaticModules(QUAREL *q)
{
    if (quarel::register_static_modules(q, staticmodules) != 0)
        return -1;
    if (stdopc_ModuleInit(q) != 0)
        return -1;
    if (pvsopc_ModuleInit(q) != 0)
        return -1;
    // The create step has to come before sfont_ModuleInit; its own result is not looked at.
    sfont_ModuleCreate(q);
    if (sfont_ModuleInit(q) != 0)
        return -1;
    if (miscopc_ModuleInit(q) != 0)
        return -1;
    for (const NamedGenListRoutine *r = fgentab; *r; r++) {
        // Each list ends at an entry whose name is null, and a routine that returns a null list is
        // skipped.
        NamedGenEntry *list = (*r)(q);
        for (; list && list->name; list++)
            allocgen(q, list->name, list->routine);
    }
    return 0;
}

int stdopc_ModuleInit(QUAREL *q)
{
    // The globals belong to one engine and are set up once; a second call on the same engine is an
    // error.
    if (q->standardOpcodeGlobals) {
        quarelDie(q, "%s", Str("stdopcod: error: globals already allocated"));
        return -1;
    }
    auto *g = static_cast<StandardOpcodeGlobals *>(q->mcalloc(q, sizeof(StandardOpcodeGlobals)));
    if (!g)
        return -1;
    g->engine = q;
    g->openFilesLast = -1;
    // Stored before run_all, because the routines receive only q and can reach the globals no
    // other way. If one of them fails, the pointer stays set.
    q->standardOpcodeGlobals = g;
    int err = run_all(q, standardModules, sizeof standardModules / sizeof standardModules[0]);
    return err ? -1 : 0;
}

int pvsopc_ModuleInit(QUAREL *q)
{
    int err = run_all(q, spectralModules, sizeof spectralModules / sizeof spectralModules[0]);
    return err ? -1 : 0;
}

int miscopc_ModuleInit(QUAREL *q)
{
    int err = run_all(q, miscModules, sizeof miscModules / sizeof miscModules[0]);
    return err ? -1 : 0;
}

}  // extern "C"
