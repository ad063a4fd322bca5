// The class step: sieves one class of a stage segment by segment, launches the trial-factoring
// kernel over the survivors, spot-checks the kernel on the host, and reports the factors.
#pragma once

#include <cstdint>

struct RunState;

/// Runs the class whose first k is k_start, up to k_max (both inclusive). Returns the number
/// of factors the kernels reported for the class.
int tf_class(RunState& rs, uint64_t k_start, uint64_t k_max);
