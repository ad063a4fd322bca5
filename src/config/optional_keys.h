// Keys of zarn.ini that older files do not have: a missing one changes nothing and prints
// nothing, so that a zarn.ini without them reads and reports as before.
//
//   HostThreads=N    worker threads of the host build, 1 to 4096 (ZARN_HOST_THREADS wins over
//                    it; the CUDA build ignores it)
//   HostSieveBound=N the deep sieve of the host build sieves the primes above the sieve
//                    tables' last prime up to N, 0 to 4294967296 (0: no deep sieve; not set:
//                    chosen per stage; the CUDA build ignores it)
//   ResultsJSON=0|1  1: every finished bit level and every factor also as one JSON line in
//                    "results.json.txt" (run/results_json.h); 0, the default: no such file
#pragma once

struct RunState;

/// Reads the keys above into rs.settings.host_threads (0 = not set), rs.settings.host_sieve_bound (-1 = not set)
/// and rs.settings.results_json. A value that is
/// present but not usable is warned about (at every verbosity) and ignored; a usable one is
/// reported (verbosity >= 1) in the settings report's columns.
void read_optional_keys(RunState& rs);
