// The class step: sieves one class of a stage segment by segment, launches the trial-factoring
// kernel over the survivors, spot-checks the kernel on the host, and reports the factors.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/launch.h"
#include "gpusieve/gpusieve.h"

struct RunState;
struct TfKernel;

/// The class step's look-ahead over the classes of a stage (host backend): while the kernel
/// tests the last segment of a class on the worker pool, the class step sieves the first segment
/// of the class that the run driver runs next into a second bit array, so that the workers have
/// the sieve's blocks and the kernel's at once and none waits while a short launch of the sieve
/// runs on a few. The look-ahead's device calls are a guess (device::host_speculate_begin): the
/// next class takes them as its own, or sieves afresh where they met an error or the device's
/// test seam would have failed one, so every device error is still reported where it happened
/// and after the classes before it. Nothing of the look-ahead is reported: a stage that stops
/// or breaks off before that class throws it away.
struct ClassLookahead {
  std::vector<uint32_t> spare;  // the second bit array (on the host backend device memory is
                                // host memory)
  int next = -1;                // the class whose first segment is sieved (-1: none)
  uint32_t* held = nullptr;     // the bit array that holds it
  SieveSegment segment;
  device::SpeculativeCalls calls;
  /// The chunks the look-ahead's segment is sieved in (gpusieve::SegSieveChunks), from 1 to the
  /// workers: one more after a look-ahead that ended after the kernel's test (the workers waited
  /// for the sieve), one fewer after one that ended first (fewer chunks cost less CPU).
  unsigned chunks = 1;
  unsigned workers = 1;
};

/// What stays fixed over the classes of a stage, set up once by the run driver.
struct Stage {
  const TfKernel* kernel = nullptr;  // the stage's trial-factoring kernel
  uint64_t k_min = 0, k_max = 0;     // its k bounds (inclusive); class c starts at k_min + c
  std::unique_ptr<Sieve> sieve;      // the stage's sieve, made before the stage's first class
  ClassLookahead* ahead = nullptr;   // the run driver's look-ahead (null: none, each class is
                                     // sieved when it runs)
};

/// True when this build can sieve ahead while the kernel tests (the host backend's pool runs
/// launches from several threads at once).
bool class_lookahead_available();

/// Runs class c of the stage, from k_min + c up to k_max; c must hold a k of the stage
/// (class_holds_k: the run driver passes over the others). Returns the number of factors the
/// kernels reported for the class.
int tf_class(RunState& rs, const Stage& stage, int c);

/// The device work of tf_class: sieves class c segment by segment, launches the kernel over
/// each, spot-checks the sample; leaves the count and the factors in rs.dev.h_RES (words up to
/// RES_FACTORS_END) and the launched blocks in *blocks_run. Prints and writes nothing itself.
/// Returns the count.
int tf_class_search(RunState& rs, const Stage& stage, int c, uint64_t* blocks_run);
