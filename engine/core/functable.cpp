// Writes the built services into the function-table slots of the default
// record. A slot whose service is not built yet stays null.
#include "engine/core/engine.h"
#include "engine/core/instance.h"
#include "engine/core/standins.h"
#include "engine/core/memory.h"
#include "engine/core/messages.h"
#include "engine/core/registry.h"
#include "engine/core/names.h"
#include "engine/core/globals.h"
#include "engine/core/cfgvar.h"
#include "engine/core/environment.h"
#include "engine/core/threads.h"
#include "engine/core/random.h"
#include "engine/core/circbuf.h"
#include "engine/core/auxmem.h"
#include "engine/core/files.h"
#include "engine/core/subsystems.h"
#include "engine/performance/kperf.h"

namespace quarel {

// Copies the addresses of engine services into the function-pointer slots of the record it is
// given, so that code holding only the record can call a service through its slot. The assignments
// neither call a service nor read the record, so their order does not matter; d is dereferenced
// unchecked and must not be null. Slot and function share a name, and the compiler checks that
// their signatures agree. The same record carries the state many of these services work on, such
// as the callback lists and the global-variable table, and it comes back to them as their engine
// argument.
void fill_function_table(QUAREL *d)
{
    d->quarelGetVersion = quarelGetVersion;
    d->quarelGetAPIVersion = quarelGetAPIVersion;
    d->quarelGetHostData = quarelGetHostData;
    d->quarelSetHostData = quarelSetHostData;
    d->quarelCreate = quarelCreate;
    d->quarelCompile = quarelCompile;
    d->quarelCleanup = quarelCleanup;
    d->quarelReset = quarelReset;
    d->quarelDestroy = quarelDestroy;
    d->quarelMessage = quarelMessage;
    d->quarelMessageS = quarelMessageS;
    d->quarelMessageV = quarelMessageV;
    d->quarelSetMessageCallback = quarelSetMessageCallback;
    d->quarelDeleteCfgVarList = quarelDeleteCfgVarList;
    d->quarelGetMessageLevel = quarelGetMessageLevel;
    d->quarelSetMessageLevel = quarelSetMessageLevel;
    d->quarelNewOpcodeList = quarelNewOpcodeList;
    d->quarelDisposeOpcodeList = quarelDisposeOpcodeList;
    d->quarelAppendOpcode = quarelAppendOpcode;
    d->quarelAppendOpcodes = quarelAppendOpcodes;
    d->quarelYield = quarelYield;
    d->quarelSetYieldCallback = quarelSetYieldCallback;
    d->quarelGetEnv = quarelGetEnv;
    // Blocks from this allocator and from the C library must not be mixed. Global variables, their
    // table and the entries of the callback lists come from std::calloc or std::malloc and go back
    // through std::free, so none of them may be handed to the mfree slot.
    d->mmalloc = mmalloc;
    d->mcalloc = mcalloc;
    d->mrealloc = mrealloc;
    d->mfree = mfree;
    d->strarg2insno = strarg2insno;
    d->strarg2name = strarg2name;
    d->ldmemfile = ldmemfile;
    d->ldmemfile2 = ldmemfile2;
    d->ldmemfile2withCB = ldmemfile2withCB;
    d->quarelLoadSoundFile = quarelLoadSoundFile;
    d->quarelRand31 = quarelRand31;
    d->quarelCreateThread = quarelCreateThread;
    d->quarelJoinThread = quarelJoinThread;
    d->quarelCreateThreadLock = quarelCreateThreadLock;
    d->quarelDestroyThreadLock = quarelDestroyThreadLock;
    d->quarelWaitThreadLock = quarelWaitThreadLock;
    d->quarelNotifyThreadLock = quarelNotifyThreadLock;
    d->quarelWaitThreadLockNoTimeout = quarelWaitThreadLockNoTimeout;
    d->quarelSleep = quarelSleep;
    d->quarelInitTimerStruct = quarelInitTimerStruct;
    d->quarelGetRealTime = quarelGetRealTime;
    d->quarelGetCPUTime = quarelGetCPUTime;
    d->quarelGetRandomSeedFromTime = quarelGetRandomSeedFromTime;
    d->quarelSeedRandMT = quarelSeedRandMT;
    d->quarelRandMT = quarelRandMT;
    d->quarelLocalizeString = quarelLocalizeString;
    // The four global-variable services share one hash table per instance. The first create call
    // builds it, so a query made before that finds no table and returns null.
    d->quarelCreateGlobalVariable = quarelCreateGlobalVariable;
    d->quarelQueryGlobalVariable = quarelQueryGlobalVariable;
    // Despite its name this one still compares names along the bucket. It differs from the checked
    // query only in not turning an empty name away first, and since create refuses empty names the
    // result is null either way.
    d->quarelQueryGlobalVariableNoCheck = quarelQueryGlobalVariableNoCheck;
    // Destroying frees the variable's memory with its header, so a plug-in must drop pointers it
    // got from an earlier query. Destroying an unknown name returns QUAREL_ERROR.
    d->quarelDestroyGlobalVariable = quarelDestroyGlobalVariable;
    d->quarelCreateConfigurationVariable = quarelCreateConfigurationVariable;
    d->quarelSetConfigurationVariable = quarelSetConfigurationVariable;
    d->quarelParseConfigurationVariable = quarelParseConfigurationVariable;
    d->quarelQueryConfigurationVariable = quarelQueryConfigurationVariable;
    d->quarelListConfigurationVariables = quarelListConfigurationVariables;
    d->quarelDeleteConfigurationVariable = quarelDeleteConfigurationVariable;
    d->quarelCfgErrorCodeToString = quarelCfgErrorCodeToString;
    // Registrations go to the front of a list on the engine, so the newest one heads it.
    // Registering the same routine twice makes two entries.
    d->quarelRegisterResetCallback = quarelRegisterResetCallback;
    d->quarelGetOpcodeName = quarelGetOpcodeName;
    d->quarelGetInputArgCnt = quarelGetInputArgCnt;
    d->quarelGetInputArgAMask = quarelGetInputArgAMask;
    d->quarelGetInputArgSMask = quarelGetInputArgSMask;
    d->quarelGetInputArgName = quarelGetInputArgName;
    d->quarelGetOutputArgCnt = quarelGetOutputArgCnt;
    d->quarelGetOutputArgAMask = quarelGetOutputArgAMask;
    d->quarelGetOutputArgSMask = quarelGetOutputArgSMask;
    d->quarelGetOutputArgName = quarelGetOutputArgName;
    d->quarelDie = quarelDie;
    d->quarelWarning = quarelWarning;
    d->quarelDebugMsg = quarelDebugMsg;
    d->quarelLongJmp = quarelLongJmp;
    // The score event calls report through this service when a p-field count is out of range or
    // the values are missing.
    d->quarelErrorMsg = quarelErrorMsg;
    d->quarelErrMsgV = quarelErrMsgV;
    d->quarelCreateMutex = quarelCreateMutex;
    d->quarelLockMutexNoWait = quarelLockMutexNoWait;
    d->quarelLockMutex = quarelLockMutex;
    d->quarelUnlockMutex = quarelUnlockMutex;
    d->quarelDestroyMutex = quarelDestroyMutex;
    d->quarelRunCommand = quarelRunCommand;
    d->quarelGetCurrentThreadId = quarelGetCurrentThreadId;
    d->quarelSetInternalYieldCallback = quarelSetInternalYieldCallback;
    d->quarelCreateBarrier = quarelCreateBarrier;
    d->quarelDestroyBarrier = quarelDestroyBarrier;
    d->quarelWaitBarrier = quarelWaitBarrier;
    d->quarelCreateCircularBuffer = quarelCreateCircularBuffer;
    d->quarelReadCircularBuffer = quarelReadCircularBuffer;
    d->quarelWriteCircularBuffer = quarelWriteCircularBuffer;
    d->quarelFreeCircularBuffer = quarelFreeCircularBuffer;
    d->quarelAuxAlloc = quarelAuxAlloc;
    d->fdrecord = fdrecord;
    d->fdclose = fdclose;
    // Handles opened by name stay on the engine's open-file list until they are closed, and
    // close_all_files closes the remainder at reset. A handle kept across a reset is therefore no
    // longer usable.
    d->quarelFileOpenWithType = quarelFileOpenWithType;
    d->quarelFileOpen = quarelFileOpen;
    d->quarelCreateFileHandle = quarelCreateFileHandle;
    d->quarelGetFileName = quarelGetFileName;
    d->quarelFileClose = quarelFileClose;
    d->quarelFindInputFile = quarelFindInputFile;
    d->quarelFindOutputFile = quarelFindOutputFile;
    d->type2qlfiletype = type2qlfiletype;
    d->sftype2qlfiletype = sftype2qlfiletype;
    d->sfsampsize = sfsampsize;
    d->type2string = type2string;
    d->getstrformat = getstrformat;
    d->sndgetset = sndgetset;
    d->getsndin = getsndin;
    d->SAsndgetset = SAsndgetset;
    d->rewriteheader = rewriteheader;
    d->quarelGetInputBuffer = quarelGetInputBuffer;
    d->quarelGetOutputBuffer = quarelGetOutputBuffer;
    d->quarelOpenLibrary = quarelOpenLibrary;
    d->quarelCloseLibrary = quarelCloseLibrary;
    d->quarelGetLibrarySymbol = quarelGetLibrarySymbol;
    d->quarelAddUtility = quarelAddUtility;
    d->quarelRunUtility = quarelRunUtility;
    d->quarelListUtilities = quarelListUtilities;
    d->quarelDeleteUtilityList = quarelDeleteUtilityList;
    d->quarelSetUtilityDescription = quarelSetUtilityDescription;
    d->quarelGetUtilityDescription = quarelGetUtilityDescription;
    d->hfgens = hfgens;
    d->quarelFTAlloc = quarelFTAlloc;
    d->quarelFTDelete = quarelFTDelete;
    d->quarelFTFind = quarelFTFind;
    d->quarelFTFindP = quarelFTFindP;
    d->quarelFTnp2Find = quarelFTnp2Find;
    // The table calls of the host API reach quarelGetTable by name and not through this slot, so
    // putting another function here would not redirect them.
    d->quarelGetTable = quarelGetTable;
    d->quarelPow2 = quarelPow2;
    d->intpow = intpow;
    d->dispset = dispset;
    d->display = display;
    d->dispexit = dispexit;
    d->dispinit = dispinit;
    d->quarelInitError = quarelInitError;
    d->quarelPerfError = quarelPerfError;
    d->quarelPerform = quarelPerform;
    d->quarelPerformKsmps = quarelPerformKsmps;
    d->quarelPerformKsmpsAbsolute = quarelPerformKsmpsAbsolute;
    d->quarelPerformBuffer = quarelPerformBuffer;
    d->quarelRegisterSenseEventCallback = quarelRegisterSenseEventCallback;
    // quarelScoreEventAbsolute calls through this slot and returns QUAREL_ERROR while it is null,
    // so the slot is needed by the engine itself as well as by plug-ins.
    d->insert_score_event = insert_score_event;
    // Both quarelScoreEvent and the advance event sent by quarelSetScoreOffsetSeconds go through
    // this slot. While it is null neither can queue anything.
    d->insert_score_event_at_sample = insert_score_event_at_sample;
    // host API and line input
    d->quarelGetSr = quarelGetSr;
    d->quarelGetKr = quarelGetKr;
    d->quarelGetKsmps = quarelGetKsmps;
    d->quarelGetNchnls = quarelGetNchnls;
    d->quarelGetSampleFormat = quarelGetSampleFormat;
    d->quarelGetSampleSize = quarelGetSampleSize;
    d->quarelGetInputBufferSize = quarelGetInputBufferSize;
    d->quarelGetOutputBufferSize = quarelGetOutputBufferSize;
    // The spin and spout getters return the engine's own buffers, not copies. Code that indexes
    // them directly must keep its own bounds, whereas quarelAddSpinSample and quarelGetSpoutSample
    // check frame and channel.
    d->quarelGetSpin = quarelGetSpin;
    d->quarelGetSpout = quarelGetSpout;
    d->quarelGetScoreTime = quarelGetScoreTime;
    d->quarelSetMakeXYinCallback = quarelSetMakeXYinCallback;
    d->quarelSetReadXYinCallback = quarelSetReadXYinCallback;
    d->quarelSetKillXYinCallback = quarelSetKillXYinCallback;
    d->quarelIsScorePending = quarelIsScorePending;
    d->quarelSetScorePending = quarelSetScorePending;
    d->quarelGetScoreOffsetSeconds = quarelGetScoreOffsetSeconds;
    // More than a plain setter: on a compiled engine it can rewind the score or queue an advance
    // event, depending on where the new offset lies relative to the current time.
    d->quarelSetScoreOffsetSeconds = quarelSetScoreOffsetSeconds;
    d->quarelRewindScore = quarelRewindScore;
    d->quarelInputMessage = quarelInputMessage;
    d->quarelKeyPress = quarelKeyPress;
    // The value, graph, XYin and real-time audio setters just store the pointer, so a later call
    // replaces the earlier routine and null clears it.
    d->quarelSetInputValueCallback = quarelSetInputValueCallback;
    d->quarelSetOutputValueCallback = quarelSetOutputValueCallback;
    // This form queues at the current sample position, while the absolute form passes the caller's
    // time offset on to insert_score_event.
    d->quarelScoreEvent = quarelScoreEvent;
    d->quarelScoreEventAbsolute = quarelScoreEventAbsolute;
    d->quarelSetExternalMidiInOpenCallback = quarelSetExternalMidiInOpenCallback;
    d->quarelSetExternalMidiReadCallback = quarelSetExternalMidiReadCallback;
    d->quarelSetExternalMidiInCloseCallback = quarelSetExternalMidiInCloseCallback;
    d->quarelSetExternalMidiOutOpenCallback = quarelSetExternalMidiOutOpenCallback;
    d->quarelSetExternalMidiWriteCallback = quarelSetExternalMidiWriteCallback;
    d->quarelSetExternalMidiOutCloseCallback = quarelSetExternalMidiOutCloseCallback;
    d->quarelSetExternalMidiErrorStringCallback = quarelSetExternalMidiErrorStringCallback;
    // Returns the previous setting, which lets a host put it back later.
    d->quarelSetIsGraphable = quarelSetIsGraphable;
    d->quarelSetMakeGraphCallback = quarelSetMakeGraphCallback;
    d->quarelSetDrawGraphCallback = quarelSetDrawGraphCallback;
    d->quarelSetKillGraphCallback = quarelSetKillGraphCallback;
    d->quarelSetExitGraphCallback = quarelSetExitGraphCallback;
    d->quarelSetPlayopenCallback = quarelSetPlayopenCallback;
    d->quarelSetRtplayCallback = quarelSetRtplayCallback;
    d->quarelSetRecopenCallback = quarelSetRecopenCallback;
    d->quarelSetRtrecordCallback = quarelSetRtrecordCallback;
    d->quarelSetRtcloseCallback = quarelSetRtcloseCallback;
    d->quarelSetDebug = quarelSetDebug;
    d->quarelGetDebug = quarelGetDebug;
    // The length leaves out the guard point, yet get and set accept it: a table of length 8 takes
    // indices 0 to 8.
    d->quarelTableLength = quarelTableLength;
    d->quarelTableGet = quarelTableGet;
    d->quarelTableSet = quarelTableSet;
    d->quarelGetSizeOfMYFLT = quarelGetSizeOfMYFLT;
    // Hands out the address of the field, so the caller can store its own pointer there as well as
    // read it.
    d->quarelGetRtRecordUserData = quarelGetRtRecordUserData;
    d->quarelGetRtPlayUserData = quarelGetRtPlayUserData;
    d->quarelGetInverseComplexFFTScale = quarelGetInverseComplexFFTScale;
    d->quarelGetInverseRealFFTScale = quarelGetInverseRealFFTScale;
    d->quarelComplexFFT = quarelComplexFFT;
    d->quarelInverseComplexFFT = quarelInverseComplexFFT;
    d->quarelRealFFT = quarelRealFFT;
    d->quarelInverseRealFFT = quarelInverseRealFFT;
    d->quarelRealFFTMult = quarelRealFFTMult;
    d->quarelRealFFTnp2 = quarelRealFFTnp2;
    d->quarelInverseRealFFTnp2 = quarelInverseRealFFTnp2;
    // Unlike a reset callback, a deinit callback belongs to the instrument instance found through
    // the data block, and the call fails when there is none.
    d->quarelRegisterDeinitCallback = quarelRegisterDeinitCallback;
    // Both release setters can only lengthen the release. A shorter request leaves it alone and
    // returns the length in force.
    d->quarelSetReleaseLength = quarelSetReleaseLength;
    d->quarelSetReleaseLengthSeconds = quarelSetReleaseLengthSeconds;
    // Channels count from 0 to 15, and -1 means that the note has no MIDI channel.
    d->quarelGetMidiChannelNumber = quarelGetMidiChannelNumber;
    d->quarelGetMidiChannel = quarelGetMidiChannel;
    d->quarelGetMidiNoteNumber = quarelGetMidiNoteNumber;
    d->quarelGetMidiVelocity = quarelGetMidiVelocity;
    d->quarelGetReleaseFlag = quarelGetReleaseFlag;
    d->quarelGetOffTime = quarelGetOffTime;
    d->quarelGetPFields = quarelGetPFields;
    d->quarelGetInstrumentNumber = quarelGetInstrumentNumber;
    // Holds one entry per routine: setting a routine again replaces its user data and type mask.
    d->quarelSetCallback = quarelSetCallback;
    d->quarelRemoveCallback = quarelRemoveCallback;
    d->quarelNotifyFileOpened = quarelNotifyFileOpened;
    d->quarelAddSpinSample = quarelAddSpinSample;
    d->quarelGetSpoutSample = quarelGetSpoutSample;
    // Only sets a request flag on the record, so the call returns at once.
    d->quarelStop = quarelStop;
    d->quarelGetNamedGens = quarelGetNamedGens;
    // channel bus
    d->quarelGetChannelPtr = quarelGetChannelPtr;
    d->quarelListChannels = quarelListChannels;
    d->quarelDeleteChannelList = quarelDeleteChannelList;
    d->quarelSetControlChannelParams = quarelSetControlChannelParams;
    d->quarelGetControlChannelParams = quarelGetControlChannelParams;
    d->quarelChanIKSet = quarelChanIKSet;
    d->quarelChanOKGet = quarelChanOKGet;
    d->quarelChanIASet = quarelChanIASet;
    d->quarelChanOAGet = quarelChanOAGet;
    d->quarelSetChannelIOCallback = quarelSetChannelIOCallback;
    d->quarelPvsinSet = quarelPvsinSet;
    d->quarelPvsoutGet = quarelPvsoutGet;
    d->quarelGetChannelLock = quarelGetChannelLock;
    d->quarelChanIKSetValue = quarelChanIKSetValue;
    d->quarelChanOKGetValue = quarelChanOKGetValue;
    d->quarelChanIASetSample = quarelChanIASetSample;
    d->quarelChanOAGetSample = quarelChanOAGetSample;
}

}  // namespace quarel
