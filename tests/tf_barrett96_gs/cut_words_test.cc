// The kernels' arithmetic takes the word part of the Barrett cut as a constant of the code, one
// instantiation per word part. Every stage the work file admits, and every oracle row, must run
// the instantiation of its own cut (another one computes with a cut moved by whole words).
#include <gtest/gtest.h>

#include <string>

#include "config/work_file.h"
#include "tf_barrett96_gs/tf_barrett96_gs.h"
#include "tf_barrett96_gs/oracle_rows.h"

namespace {

TEST(CutWords, EveryAdmittedStageRunsItsOwnCut) {
  int stages = 0;
  for (int is_fermat = 0; is_fermat <= 1; ++is_fermat) {
    for (uint32_t e = 0; e < 200; ++e) {
      for (int bit_min = 0; bit_min < 200; ++bit_min) {
        if (!valid_assignment(static_cast<Form>(is_fermat), e, bit_min, bit_min + 1, 0)) continue;
        const TfKernel* k = tf_choose_kernel(static_cast<Form>(is_fermat), e, bit_min + 1, nullptr);
        if (!k) continue;
        ++stages;
        EXPECT_TRUE(tf_runs_stage_cut(*k, bit_min))
            << tf_kernel_name(*k) << " exponent " << e << " bit_min " << bit_min;
      }
    }
  }
  // 44 bit levels for each p but MM127's last three (no kernel), and the Fermat n = 28 .. 159
  // with their bit levels up to n + 64 within their range's limits.
  EXPECT_EQ(stages, 5 * 44 - 3 + 5538);
}

TEST(CutWords, EveryOracleRowRunsItsOwnCut) {
  for (const OracleRow& r : kOracleRows) {
    const TfKernel* kernel = nullptr;
    for (const TfKernel& k : factoring::KERNELS)
      if (std::string(k.name) == r.kernel) kernel = &k;
    ASSERT_NE(kernel, nullptr) << r.label;
    EXPECT_TRUE(tf_runs_stage_cut(*kernel, r.bit_min)) << r.label;
  }
}

}  // namespace
