// The memory zarn may use, and what happens when there is no more of it.
//
// The memory allowed is the least of: the machine's memory, the process's address-space limit
// (RLIMIT_AS, ulimit -v), the memory limit of its cgroup (cgroup v2 memory.max, v1
// memory.limit_in_bytes: a Slurm job's --mem, a container's limit), and a bound set by the
// program (set_memory_bound: the BOINC build passes the work unit's memory bound) or by the
// environment variable ZARN_MEMORY_BOUND (bytes). The sieve fits its automatic deep-sieve
// bound into a share of it and refuses an explicit one that does not fit.
#pragma once

#include <cstdint>
#include <string>

struct MemoryAllowed {
  uint64_t bytes = UINT64_MAX;  // UINT64_MAX when nothing is known
  std::string source;           // what sets it: "RLIMIT_AS", "the cgroup's memory.max", ...
};

/// The least of the limits above (read afresh at every call).
MemoryAllowed memory_allowed();

/// A bound in bytes the caller knows of (0 = none), taken into memory_allowed with the given
/// source, e.g. "the BOINC work unit's memory bound".
void set_memory_bound(uint64_t bytes, const char* source);

/// Makes a failed operator new (anywhere, any thread) end the process with status 1 after
/// "ERROR: out of memory ...", instead of an uncaught std::bad_alloc.
void install_out_of_memory_handler();

/// Prints "ERROR: out of memory for <what> ..." ("ERROR: out of memory: ..." for nullptr) and ends the process with status 1 (at once,
/// as a kill would: no file is left half-written by it).
[[noreturn]] void out_of_memory(const char* what);
