// The run driver: one stage (bit_min .. step_bit_max) of one assignment over its 4620 classes.
#pragma once

struct RunState;
class SieveTables;

/// How a stage run ended.
enum class StageStatus {
  DONE,          // every class run (or the stage ended early by StopAfterFactor), summary written
  DEVICE_ERROR,  // the device reported an error (printed already)
  STOPPED,       // a stop request came before a class; the checkpoint keeps the classes done
  RESULTS_LOST,  // a factor or the summary of the stage did not reach the results file (warned about)
};

/// The outcome of a stage: its status and the number of factors found in it (restored ones
/// included); the count is that of a DONE stage, 0 for the others.
struct StageOutcome {
  StageStatus status = StageStatus::DONE;
  int factors = 0;
};

/// The caller's stop check (control's stop_requested: the stop signals and the BOINC client),
/// asked before every class and at a class's end whether to write a checkpoint: true when the
/// run is to stop.
using StopCheck = bool (*)(RunState& rs);

namespace run {  // the stage driver; the kernels' namespace is factoring

/// Runs the stage rs.stage.bit_min .. rs.stage.step_bit_max of rs.work; first makes the stage's
/// key (rs.stage.key) that the classes, the checkpoint and the results of the stage read. Its
/// sieve is built on sieve_tables, which the run keeps from stage to stage (gpusieve.h).
StageOutcome tf(RunState& rs, StopCheck stop_requested, SieveTables& sieve_tables);

}  // namespace run
