// The kernel sieve (see sieve_impl.h): the CUDA build and its emulation.
#include "gpusieve/sieve_impl.h"

#include "device/hd.h"

#if ZARN_GPU_KERNELS

#include "common/run_state.h"
#include "gpusieve/seg_sieve.h"

namespace gpusieve {
namespace {

class KernelSieve final : public SieveImpl {
 public:
  uint32_t fit_primes(uint32_t count, const RunState&) const override { return count; }
  void init(RunState&, uint32_t) override {}
  void init_exponent(const RunState&) override {}
  unsigned setup_per_block(unsigned) const override { return 1; }  // one set-up block per launch block
  bool step_class(const device::Grid&, RunState&, uint64_t, uint64_t, unsigned, unsigned) override { return false; }
  void init_class(const RunState&, uint64_t) override {}
  void segment(RunState& rs, unsigned rows, unsigned blocks) override {
    device::launch<SegSieve>(device::Grid{blocks, THREADS, 0}, reinterpret_cast<uint8_t*>(rs.dev.d_bitarray),
                             static_cast<const uint8_t*>(rs.dev.d_pinfo), rows);
  }
  void advance() override {}
  void release() override {}
};

}  // namespace

std::unique_ptr<SieveImpl> make_sieve_impl() { return std::make_unique<KernelSieve>(); }

}  // namespace gpusieve

#endif  // ZARN_GPU_KERNELS
