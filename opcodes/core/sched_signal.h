// Score-control rows (scoreline_i, scoreline, setscorepos, rewindscore):
// a module table of their own, handed out by the static module list entry
// scoreline_localops_init.
#pragma once

#include "quarel.h"

extern "C" {

extern const OpcodeEntry scoreline_rows[];

}  // extern "C"
