// The trial-factoring unit: kernel choice, launches and the host reference of one form test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tf_barrett96_gs/kernel_table.h"
#include "tf_barrett96_gs/tf_types.h"

/// The kernel for a stage (form, exponent p or n, upper bit level step_bit_max); nullptr with
/// *message = "No kernel for that bit level\n", "No kernel for that Fermat number\n" or
/// "No such kernel!\n" when there is none.
const TfKernel* tf_choose_kernel(Form form, uint32_t exponent, int step_bit_max,
                                 const char** message);

const char* tf_kernel_name(const TfKernel& k);

/// bit_min - (32W - 33), the shift the kernels that take it receive (0 for the others).
int tf_bit_min_rel(const TfKernel& k, int bit_min);

/// Dynamic shared bytes of a launch for gpu_sieve_primes P and bits_per_block: the expected
/// survivor share of the sieve (100% .. 22% of 4 bytes a bit), and never less than the
/// 2*bits_per_block bytes that hold a list entry for every bit of the block.
size_t tf_shared_bytes(int gpu_sieve_primes, uint32_t bits_per_block);

/// Static plus dynamic shared memory a block of a launch with bits_per_block needs at the most
/// (for any sieve prime count): what a device must allow after opting in.
size_t tf_block_shared_bytes(uint32_t bits_per_block);

/// Launches the kernel over blocks x 256 threads for the stage starting at bit_min (res gets
/// the count, factors and sample). shared_bytes is raised to 2*bits_per_block when smaller;
/// above the default the kernel opts in to it first. A refused opt-in prints the device's
/// error and ends the program with status 1 (device/check.h); the launch's own error (as
/// get_last_error() gives it right after the launch) is returned, SUCCESS when it started.
/// Stages below the kernel's range are computed with a cut that keeps the arithmetic exact.
/// exponent is n for the Fermat kernels and ignored by the others.
int tf_launch(const TfKernel& k, unsigned blocks, size_t shared_bytes, uint32_t exponent,
              int bit_min, uint64_t k_base, const uint32_t* bit_array, uint32_t bits_per_block,
              uint32_t* res);

/// Host-side run of one form test with the arithmetic of the kernel's sample: q, v = 2^(2^E)
/// mod q (Barrett reduction) and the verdict.
void tf_power_candidate(const TfKernel& k, uint32_t exponent, int bit_min, uint64_t kval,
                       int192* q, int192* v, bool* is_factor);

/// Host-side run of the portable kernel's verdict for one candidate: q, x = w * 2^(32W) mod q
/// for w = 2^(-2^E) mod q (Montgomery squaring, W the kernel's words) and the verdict. A
/// Fermat n outside the word part of the kernel's range, or with n - 2 below the chain's start
/// (factoring::montgomery_e0), is decided by v as the kernel does it (tf_power_candidate), and x is 0
/// then.
void tf_verdict_candidate(const TfKernel& k, uint32_t exponent, int bit_min, uint64_t kval,
                          int192* q, int192* x, bool* is_factor);

/// True when the kernel's arithmetic is instantiated for the cut of the stage starting at
/// bit_min (its word part is a constant of the code); a stage without one runs the nearest
/// instantiated word part.
bool tf_runs_stage_cut(const TfKernel& k, int bit_min);
