// Environment variables and search paths: internal entries.
#pragma once

#include "quarel.h"

extern "C" {
// Builds the engine's table from the process environment and the presets
// (pre-compilation); 0 when the table exists already.
int quarelInitEnv(QUAREL *);
// Applies an "--env" setting NAME=VALUE or NAME+=VALUE; prints its own
// message on failure.
int quarelParseEnv(QUAREL *, const char *setting);
}
