// The part of the sieve that differs between the builds, behind one interface: the kernel
// sieve (sieve_kernels.cc: the CUDA build and its emulation launch SegSieve and set every class
// up with the set-up kernels) and the host sieve (sieve_host.cc: the host backend's
// seg_sieve_host, its class step by additions and the deep sieve). Each Sieve (gpusieve.h) holds
// the one of its build; each call comes after the tables' own part of the same step.
#pragma once

#include <cstdint>
#include <memory>

#include "device/launch.h"

#include "common/stage_key.h"

struct RunState;
class SieveTables;

namespace gpusieve {

class SieveImpl {
 public:
  virtual ~SieveImpl() = default;
  /// For the stage of rs and key, after the tables are prepared (before their step inverses).
  virtual void init_stage(const RunState& rs, const StageKey& key, SieveTables& tables) = 0;
  /// Set-up blocks per launch block of a class set-up of a table of `rows` rows.
  virtual unsigned setup_per_block(unsigned rows) const = 0;
  /// Moves the kept class's first indices on to a class delta k higher (delta other than
  /// CLASS_AFRESH), on `grid`; false when the set-up kernels do it themselves.
  virtual bool step_class(const device::Grid& grid, const SieveTables& tables, uint64_t delta, uint64_t moved,
                          unsigned setup_blocks, unsigned per_block) = 0;
  /// After Sieve::set_up_class, for the class whose index 0 is k_start and its segments of
  /// segment_bits bits.
  virtual void init_class(uint64_t k_start, uint32_t segment_bits) = 0;
  /// Sieves `blocks` whole 65536-bit blocks of segment `index` of the class (0: the one set
  /// up, 1: the one after, ...) into tables.bits().
  virtual void segment(const SieveTables& tables, unsigned blocks, uint64_t index) = 0;
};

/// The implementation of this build.
std::unique_ptr<SieveImpl> make_sieve_impl();

/// The automatic prime count of this build for the stage of rs, from the stage's count.
uint32_t fit_primes(uint32_t count, const RunState& rs);

/// The k in each class of the stage of rs, 0 when the stage is not known (no lower bit level)
/// or holds no k.
uint64_t stage_k_per_class(const RunState& rs);

/// The workers of the device: its multiprocessor count, at least 1.
unsigned device_workers();

/// After a launch of the named kernel: the launch, then its run, each ends the program when
/// it failed.
void check_kernel(const char* kernel);

}  // namespace gpusieve
