// The processor meter reads the system's counters file; tests point it at
// a fixture of their own.
#pragma once

namespace quarel {

// Test-only: the file the processor meter opens, "/proc/stat" when null.
// Process-wide; set it before the notes that read it start.
void cpumeter_set_stat_path(const char *path);

}  // namespace quarel
