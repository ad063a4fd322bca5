// The run driver: one stage (bit_min .. step_bit_max) of one assignment over its 4620 classes.
#pragma once

struct RunState;
class SieveTables;

/// tf() returns the number of factors of the stage (restored ones included), or one of these.
constexpr int TF_DEVICE_ERROR = 1000000001;
constexpr int TF_STOPPED = 1000000002;
/// A factor or the summary of the stage did not reach the results file (warned about already).
constexpr int TF_RESULTS_LOST = 1000000003;

/// The caller's stop check (control's stop_requested: the stop signals and the BOINC client),
/// asked before every class and at a class's end whether to write a checkpoint: true when the
/// run is to stop.
using StopCheck = bool (*)(RunState& rs);

namespace run {  // apart from the kernels' namespace tf

/// Runs the stage of rs; its sieve is built on sieve_tables, which the run keeps from stage to
/// stage (gpusieve.h).
int tf(RunState& rs, StopCheck stop_requested, SieveTables& sieve_tables);

}  // namespace run
