// Configuration variables: internal entries.
#pragma once

#include "quarel.h"

extern "C" {
// Frees every variable and the bucket array (reset); the storage is left alone.
int quarelDeleteAllConfigurationVariables(QUAREL *);
}
