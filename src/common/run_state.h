// RunState: the one state record of the program. main owns it; every subsystem receives it by
// reference, the stop-signal handler through one process-wide pointer. Its fields are grouped by
// what they are: the settings, the assignment, the stage being run, the device buffers, the
// progress of the stage and the run's control flags.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/constants.h"
#include "common/stage_key.h"

struct RunState {
  /// What zarn.ini and the command line set, read once at start-up. GPUSievePrimes is the one
  /// that changes later: the sieve rounds it, and picks it per exponent when it is automatic.
  /// The fields of zarn.ini's keys start at the defaults of its table (common/ini_keys.h), the
  /// progress patterns empty until zarn.ini is read.
  struct Settings {
    Settings();
    char workfile[51];
    char resultsfile[51] = "results.txt";
    int checkpoints;
    int checkpoint_delay;  // seconds
    int stop_after_factor;  // 0 never, 1 after the bit level, 2 after the class
    int gpu_sieve_size;  // sieve bits per segment
    int gpu_sieve_primes;
    int gpu_sieve_process_size;  // sieve bits per trial-factoring block
    int sieve_primes_auto = 1;
    int print_mode;  // 0 full, 1 compact
    int time_stamp_in_results;
    int results_json;  // ResultsJSON of zarn.ini: 1 = results.json.txt is written too
    int host_threads;  // HostThreads of zarn.ini, 0 = not set (host build only)
    int64_t host_sieve_bound;  // HostSieveBound of zarn.ini, -1 = not set (host build only)
    char progress_format[256] = "";
    char progress_header[256] = "";
    char v5_user_id[51];
    char computer_id[51];
    int verbosity = 1;  // -v: 0..3, or the test value 88
    int nocheck = 0;    // -nocheck: accept a checkpoint whatever its checksum
  } settings;

  /// The assignment: the work-file line being run.
  struct Assignment {
    Form form = Form::MM;   // double Mersenne MM_p or k*2^n+1
    uint32_t exponent = 0;  // p of MM_p, or n of k*2^n+1
    int bit_max = -1;       // upper bit level of the assignment
    uint64_t k_min = 0;     // the assignment's own lower k bound, 0 = none
    uint64_t k_max = 0;     // the assignment's own upper k bound, 0 = none
    char assignment_name[32] = "";
    char assignment_id[WORK_ID_CHARS] = "";  // the work-file line's id ("MMFactor=id,..."), "" when none
  } work;

  /// The stage: the bit levels being run (the assignment's lower bit level rises stage by
  /// stage), its key and its kernel.
  struct StageLevels {
    int bit_min = -1;       // lower bit level of the current stage
    int step_bit_max = -1;  // upper bit level of the current stage
    StageKey key;           // the stage's key with its k bounds, made once by the run driver
                            // (stage_key(rs)) before anything of the stage runs
    char kernel_name[36] = "";
  } stage;

  /// The buffers allocated on the device (and the result buffer's host copy).
  struct DeviceBuffers {
    uint32_t* h_RES = nullptr;  // host copy of the result buffer (common/result_buffer.h)
    uint32_t* d_RES = nullptr;  // device result buffer
  } dev;

  /// The progress of the stage: the classes done and the figures of the last class, shown in
  /// the progress lines; class_counter also tells a whole stage from a partial one.
  struct Progress {
    int current_class = 0;
    int class_blocks = 0;
    uint64_t class_time_ms = 0;
    uint64_t class_time_us = 0;  // the same in microseconds (0 = not measured: class_time_ms counts)
    float wait_percent = 0.0f;
    int header_countdown = 0;
    int class_counter = 0;
    int64_t run_start_us = 0;  // progress_clock_us() when this run's first class began
    int run_restored = 0;      // class_counter then: the classes a checkpoint had done
  } progress;

  /// What stops the run or tells how it ended.
  struct Control {
    std::atomic<int> quit{0};  // stop signals received (written only by the signal handler)
    bool output_closed = false;  // standard output's reader is gone: a stop like the first signal
    bool results_lost = false;  // a result line of the current stage did not reach the results file
  } control;
};
