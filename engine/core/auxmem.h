// Aux memory and open-file records of instrument instances: opcodes chain
// the AuxChunks and FdEntries of their data blocks onto the instance being
// initialised, so the instance's memory and files go with it.
#pragma once

#include "quarel.h"

extern "C" {

// Records the entry's file with the current instance.
void fdrecord(QUAREL *engine, FdEntry *entry);

// Closes the entry's file and forgets the entry. An entry the current
// instance does not hold is fatal.
void fdclose(QUAREL *engine, FdEntry *entry);

// Frees all aux memory of an instance; its chunk records end zeroed.
void auxchfree(QUAREL *engine, InstrumentInstance *instance);

// Closes all recorded files of an instance and empties its list.
void fdchclose(QUAREL *engine, InstrumentInstance *instance);

}  // extern "C"
