/*
 * Recomputes on the host the one value sampled from a launch and ends the process at the first
 * failed check. The sample window is copied from the device first; q is then divided by small
 * numbers before the squaring chain runs, so a class or sieve error is reported as such and not as
 * an arithmetic failure. The copy overwrites that window of rs.dev.h_RES.
 */
#include "bignum/verify.h"

#include <cstdio>
#include <cstdlib>

#include "bignum/bignum.h"
#include "common/result_buffer.h"
#include "common/run_state.h"
#include "device/check.h"
#include "device/device.h"

namespace {

/// Ends the process after a failed check, its message already printed.
[[noreturn]] void stop() {
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace

void verify_value(const uint32_t* q, int e, uint32_t* v) {
  // The start is 2^(2^4), so j counts from 4 and each squaring adds one to the inner exponent: e =
  // 6 gives 2^32, then 2^64, modulo q.
  bignum_set_word(v, 65536);
  for (int j = 4; j < e; ++j) {
    bignum_square(v, v);
    bignum_reduce(v, q, v);
  }
  bignum_normalise(v);
}

void verify_sample(RunState& rs, uint64_t numk, bool block0_empty) {
  device::check(device::memcpy_to_host(rs.dev.h_RES + factoring::RES_SAMPLE_WINDOW, rs.dev.d_RES + factoring::RES_SAMPLE_WINDOW,
                                       factoring::RES_SAMPLE_WINDOW_WORDS * sizeof(uint32_t)),
                "memcpy_to_host(sample of d_RES)");
  bignum q, v;
  bignum_from_words_msb_first(q, rs.dev.h_RES + factoring::RES_SAMPLE_Q);
  bignum_from_words_msb_first(v, rs.dev.h_RES + factoring::RES_SAMPLE_V);
  // A zero v[0] excuses the launch only while numk is below 16; from 16 on the checks below still
  // run.
  if (block0_empty || (v[0] == 0 && numk < 16)) return;  // no sample was taken

  if (rs.settings.verbosity >= 3) {
    char qtext[64], vtext[64];
    int192_to_decimal(rs.dev.h_RES + factoring::RES_SAMPLE_Q, qtext);
    int192_to_decimal(rs.dev.h_RES + factoring::RES_SAMPLE_V, vtext);
    std::printf("Verifying (2^(2^%d)) %% %s = %s\n", static_cast<int>(rs.work.exponent), qtext, vtext);
  }

  // Class: every candidate of a needed class is odd and prime to 3, 5, 7 and 11.
  if (q[0] == 0 || bignum_mod_small(q, 2) == 0 || bignum_mod_small(q, 3) == 0 ||
      bignum_mod_small(q, 5) == 0 || bignum_mod_small(q, 7) == 0 || bignum_mod_small(q, 11) == 0)
  {
    std::printf("ERROR: Class problems.  Factor divisible by 2, 3, 5, 7, or 11\n");
    stop();
  }

  // Sieve: the sieve always holds the primes 13..251.
  for (uint32_t d = 13; d <= 251; ++d)
    if (bignum_mod_small(q, d) == 0) {
      std::printf("ERROR: GPU sieve problems.  Factor divisible by %i\n", static_cast<int>(d));
      stop();
    }
  // A divisor found here only warns, and the exponentiation is still checked.
  if (rs.settings.verbosity >= 3)
    for (uint32_t d = 257; d <= 1999; ++d)
      if (bignum_mod_small(q, d) == 0)
        std::printf("WARNING: Factor divisible by %i.  Only occasionally should GPU sieve let small "
                    "factors slip through\n",
                    static_cast<int>(d));

  // Exponentiation: T = 2^(2^e) mod q, from 2^16 = 2^(2^4).
  const int e = rs.work.form == Form::FERMAT ? static_cast<int>(rs.work.exponent) - 2 : static_cast<int>(rs.work.exponent);
  bignum t;
  // For MM_31 e is 31, so 27 squarings run; a Fermat exponent of 31 gives e = 29 and 25 squarings.
  verify_value(q, e, t);
  if (!bignum_eq(t, v)) {
    std::printf("ERROR: Exponentiation failure\n");
    stop();
  }
}
