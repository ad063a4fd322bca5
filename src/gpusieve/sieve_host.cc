// The host sieve (see sieve_impl.h): the host backend.
#include "gpusieve/sieve_impl.h"

#include "device/hd.h"

#if !ZARN_GPU_KERNELS

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "common/memory_limit.h"
#include "common/run_state.h"
#include "device/block.h"
#include "gpusieve/deep_sieve.h"
#include "gpusieve/gpusieve.h"
#include "gpusieve/seg_sieve_host.h"
#include "gpusieve/setup_kernels.h"
#include "gpusieve/sieve_layout.h"

namespace gpusieve {
namespace {

/// The class step of the host backend: every set-up block of the launch block's run, a row at
/// a time (class_step_block); what the set-up kernels do for a delta other than CLASS_AFRESH.
struct ClassStepHost {
  void operator()(device::HostBlock& blk, int32_t* rowinfo, uint8_t* pinfo, uint64_t delta, uint64_t moved,
                  unsigned setup_blocks, unsigned per_block) const {
    each_setup_block(blk, setup_blocks, per_block,
                     [&](unsigned b) { class_step_block(b, rowinfo, pinfo, delta, moved); });
  }
};

constexpr uint64_t MB = 1000000;

class HostSieve final : public SieveImpl {
 public:
  void init_stage(const RunState& rs, const StageKey& key, SieveTables& tables) override {
    const uint32_t last_prime = tables.last_prime();
    const uint64_t bound = gpusieve_deep_bound(rs, last_prime, tables.deep_bound_told());
    if (rs.settings.host_sieve_bound > 0) {
      // A bound the user chose is kept or refused, never changed.
      const MemoryAllowed allowed = memory_allowed();
      const uint64_t need = gpusieve_deep_bytes(last_prime, bound, device_workers());
      if (need > allowed.bytes) {
        std::printf("ERROR: HostSieveBound=%" PRIu64 " needs about %" PRIu64 " MB for the deep sieve, more than the %" PRIu64
                    " MB zarn may use (%s): set a lower HostSieveBound (or none)\n",
                    bound, (need + MB - 1) / MB, allowed.bytes / MB, allowed.source.c_str());
        std::exit(1);
      }
    }
    deep_.list_primes(last_prime, bound);
    deep_.start_stage(key.form, key.exponent);
    k_last_ = key.k_max;
  }

  /// About four runs per worker (one per block would hand each worker rows scattered over the
  /// tables, and take a block from the pool for every row).
  unsigned setup_per_block(unsigned rows) const override {
    static const unsigned workers = device_workers();
    const unsigned runs = 4 * workers;
    return (rows + 1 + runs - 1) / runs;
  }

  bool step_class(const device::Grid& grid, const SieveTables& tables, uint64_t delta, uint64_t moved,
                  unsigned setup_blocks, unsigned per_block) override {
    device::launch<ClassStepHost>(grid, tables.rowinfo(), tables.pinfo(), delta, moved, setup_blocks, per_block);
    return true;
  }

  /// The deep sieve is told the stage's last k: a prime whose next hit is beyond it waits nowhere.
  void init_class(uint64_t k_start, uint32_t segment_bits) override { deep_.start_class(k_start, segment_bits, k_last_); }

  void segment(const SieveTables& tables, unsigned blocks, uint64_t index) override {
    // the same bits as SegSieve, chunked by worker
    seg_sieve_host(tables.bits(), tables.pinfo(), tables.rows(), blocks);
    deep_.segment(tables.bits(), blocks * BLOCK_BITS, index);
  }

 private:
  DeepSieve deep_;  // the deep primes above the tables' last one
  uint64_t k_last_ = UINT64_MAX;  // the stage's last k
};

}  // namespace

std::unique_ptr<SieveImpl> make_sieve_impl() { return std::make_unique<HostSieve>(); }

uint32_t fit_primes(uint32_t count, const RunState& rs) { return gpusieve_fit_primes(count, stage_k_per_class(rs)); }

}  // namespace gpusieve

#endif  // !ZARN_GPU_KERNELS
