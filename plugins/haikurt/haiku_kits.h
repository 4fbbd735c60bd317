// The Haiku kits the module is written against: the real headers on Haiku,
// our stand-in everywhere else. This is the only place that asks which.
#pragma once

#if defined(__HAIKU__)
#include <Buffer.h>
#include <BufferGroup.h>
#include <BufferProducer.h>
#include <MediaDefs.h>
#include <MediaEventLooper.h>
#include <MediaRoster.h>
#include <MidiConsumer.h>
#include <MidiProducer.h>
#include <MidiRoster.h>
#include <OS.h>
#include <TimeSource.h>

#include <string.h>

inline const char *status_text(status_t status) { return strerror(status); }
#else
#include "standin/kits.h"
#endif
