// The kernel sieve (see sieve_impl.h): the CUDA build and its emulation.
#include "gpusieve/sieve_impl.h"

#include "device/hd.h"

#if ZARN_GPU_KERNELS

#include "gpusieve/gpusieve.h"
#include "gpusieve/seg_sieve.h"

namespace gpusieve {
namespace {

class KernelSieve final : public SieveImpl {
 public:
  void init_stage(const RunState&, const StageKey&, SieveTables&) override {}
  unsigned setup_per_block(unsigned) const override { return 1; }  // one set-up block per launch block
  bool step_class(const device::Grid&, const SieveTables&, uint64_t, uint64_t, unsigned, unsigned) override {
    return false;
  }
  void init_class(uint64_t, uint32_t) override {}
  void segment(const SieveTables& tables, unsigned blocks, uint64_t) override {
    device::launch<SegSieve>(device::Grid{blocks, THREADS, 0}, reinterpret_cast<uint8_t*>(tables.bits()),
                             static_cast<const uint8_t*>(tables.pinfo()), tables.rows());
  }
};

}  // namespace

std::unique_ptr<SieveImpl> make_sieve_impl() { return std::make_unique<KernelSieve>(); }

uint32_t fit_primes(uint32_t count, const RunState&) { return count; }

}  // namespace gpusieve

#endif  // ZARN_GPU_KERNELS
