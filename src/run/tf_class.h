// The class step: sieves one class of a stage segment by segment, launches the trial-factoring
// kernel over the survivors, spot-checks the kernel on the host, and reports the factors.
#pragma once

#include <cstdint>
#include <memory>

#include "gpusieve/gpusieve.h"

struct RunState;
struct TfKernel;

/// What stays fixed over the classes of a stage, set up once by the run driver.
struct Stage {
  const TfKernel* kernel = nullptr;  // the stage's trial-factoring kernel
  uint64_t k_min = 0, k_max = 0;     // its k bounds (inclusive); class c starts at k_min + c
  std::unique_ptr<Sieve> sieve;      // the stage's sieve, made before the stage's first class
};

/// Runs class c of the stage, from k_min + c up to k_max; c must hold a k of the stage
/// (class_holds_k: the run driver passes over the others). Returns the number of factors the
/// kernels reported for the class.
int tf_class(RunState& rs, const Stage& stage, int c);

/// The device work of tf_class: sieves class c segment by segment, launches the kernel over
/// each, spot-checks the sample; leaves the count and the factors in rs.dev.h_RES (words up to
/// RES_FACTORS_END) and the launched blocks in *blocks_run. Prints and writes nothing itself.
/// Returns the count.
int tf_class_search(RunState& rs, const Stage& stage, int c, uint64_t* blocks_run);
