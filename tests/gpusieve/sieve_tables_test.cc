// The tables a run keeps over its stages: what they carry from one stage's sieve to the next.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "device/hd.h"
#include "gpusieve/gpusieve.h"
#include "gpusieve/sieve_test_util.h"

namespace {

#if !ZARN_GPU_KERNELS  // the deep sieve is the host backend's

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Long classes at 162 bits and more take the automatic deep bound, lowered to fit half of a
// 200 MB bound: the run's tables tell it at the first stage only; a run of its own tells again.
TEST(SieveTables, LoweredDeepBoundIsToldOncePerRun) {
  setenv("ZARN_MEMORY_BOUND", "200000000", 1);
  const std::string told = "deep sieve bound lowered from 1073741824 to ";  // a bound the workers' count sets
  auto long_classes = [](RunState& rs) {
    rs.settings.verbosity = 1;
    rs.settings.host_sieve_bound = -1;
    rs.work.form = ::Form::FERMAT;
    rs.work.exponent = 100;
    rs.stage.bit_min = 161;
    rs.stage.step_bit_max = 162;
  };
  sieve_test::SieveRun run(1078, 1 << 22);
  long_classes(run.rs);
  testing::internal::CaptureStdout();
  for (int bit_min : {161, 162}) {
    run.rs.stage.bit_min = bit_min;
    run.rs.stage.step_bit_max = bit_min + 1;
    run.start();
  }
  run.sieve.reset();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, told), 1) << out;

  sieve_test::SieveRun other(1078, 1 << 22);
  long_classes(other.rs);
  testing::internal::CaptureStdout();
  other.start();
  EXPECT_EQ(count_of(testing::internal::GetCapturedStdout(), told), 1);
  unsetenv("ZARN_MEMORY_BOUND");
}

#endif

}  // namespace
