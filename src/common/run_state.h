// RunState: the one state record of the program. main owns it; every subsystem receives it by
// reference, the stop-signal handler through one process-wide pointer.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/constants.h"

struct RunState {
  uint32_t* h_RES = nullptr;  // host copy of the result buffer (common/result_buffer.h)
  uint32_t* d_RES = nullptr;  // device result buffer
  int is_fermat = 0;          // 0 = double Mersenne MM_p, 1 = k*2^n+1
  int nocheck = 0;            // accept a checkpoint whatever its checksum
  uint32_t exponent = 0;      // p of MM_p, or n of k*2^n+1
  int bit_min = -1;           // lower bit level of the current stage
  int bit_max = -1;           // upper bit level of the assignment
  int step_bit_max = -1;      // upper bit level of the current stage
  uint64_t k_min = 0;         // the assignment's own lower k bound, 0 = none
  uint64_t k_max = 0;         // the assignment's own upper k bound, 0 = none
  char workfile[51] = "worktodo.txt";
  char resultsfile[51] = "results.txt";
  int checkpoints = 1;
  int checkpoint_delay = 30;  // seconds
  int stages = 1;
  int stop_after_factor = 1;  // 0 never, 1 after the bit level, 2 after the class
  char assignment_name[32] = "";
  int gpu_sieve_size = 134217728;  // sieve bits per segment
  int gpu_sieve_primes = GPU_SIEVE_PRIMES_DEFAULT;
  int gpu_sieve_process_size = 2048;  // sieve bits per trial-factoring block
  int sieve_primes_auto = 1;
  uint32_t* d_bitarray = nullptr;
  uint8_t* d_pinfo = nullptr;
  int32_t* d_rowinfo = nullptr;
  int print_mode = 0;  // 0 full, 1 compact
  int time_stamp_in_results = 0;
  int results_json = 0;  // ResultsJSON of zarn.ini: 1 = results.json.txt is written too
  int host_threads = 0;  // HostThreads of zarn.ini, 0 = not set (host build only)
  std::atomic<int> quit{0};  // stop signals received (written only by the signal handler)
  bool output_closed = false;  // standard output's reader is gone: a stop like the first signal
  int verbosity = 1;  // 0..3, or the test value 88
  char progress_format[256] = "";
  char progress_header[256] = "";
  int current_class = 0;
  int class_blocks = 0;
  uint64_t class_time_ms = 0;
  float wait_percent = 0.0f;
  int header_countdown = 0;
  int class_counter = 0;
  char kernel_name[36] = "";
  char v5_user_id[51] = "";
  char computer_id[51] = "";
  bool results_lost = false;  // a result line of the current stage did not reach the results file
};
