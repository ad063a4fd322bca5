// The keys of zarn.ini, in the order they are read and reported: for each the setting it fills,
// its default, its range, the unit the file counts in and how the start-up report shows it. This
// table is the one place a setting's default is stated: RunState::Settings starts from it, the
// reader (config/config.cc) falls back to it, and a test holds README.md's and the man page's
// tables of keys to it.
#pragma once

#include <cstdint>

#include "common/run_state.h"

/// How a key is read, checked and reported; the warnings' texts belong to the kind.
enum class IniRead {
  SievePrimes,   // integer kept within lo..hi; missing: chosen per assignment
  Clamped,       // integer kept within lo..hi
  ProcessSize,   // Clamped, then a multiple of lo that divides the segment; else the default
  WorkFile,      // a name of at most hi characters; a longer one is refused
  Choice,        // 0 .. hi, each value shown by its word; another value gives the default
  Seconds,       // integer kept within lo..hi, with the warnings of a delay
  Name,          // text of at most hi characters; missing: empty, shown as "(none)"
  Pattern,       // text of at most hi characters, shown at verbosity 2 in quotes
  OptionalWhole, // newer key: a whole number lo..hi; missing or bad: def, the "not set" value
  OptionalChoice // newer key: a whole number 0 .. hi shown by its word; missing or bad: def
};

/// The setting a key fills: one of the four kinds of field of RunState::Settings.
struct IniField {
  using S = RunState::Settings;
  using Number = int S::*;
  using Wide = int64_t S::*;
  using Name = char (S::*)[51];
  using Pattern = char (S::*)[256];
  constexpr IniField(Number f) : number(f) {}
  constexpr IniField(Wide f) : wide(f) {}
  constexpr IniField(Name f) : name(f) {}
  constexpr IniField(Pattern f) : pattern(f) {}
  Number number = nullptr;
  Wide wide = nullptr;
  Name name = nullptr;
  Pattern pattern = nullptr;
};

struct IniKey {
  const char* name;
  IniRead read;
  IniField field;
  int64_t def;            // numbers, in the file's unit
  int64_t lo, hi;         // numbers: the accepted range; texts: hi is the most characters
  int64_t unit;           // the setting holds the file's value times this
  const char* unit_text;  // written after the value in the report and the README ("M bits", "s")
  const char* text;       // texts: the default (a pattern's is a format given the class count)
  const char* shown[3];   // choices: the report's word for each value
  bool warn_word;         // choices: the warnings name the default by its word ("enabled")
};

inline constexpr IniKey INI_KEYS[] = {
    {"GPUSievePrimes", IniRead::SievePrimes, &RunState::Settings::gpu_sieve_primes, 82486, 0, 1075000, 1, "", nullptr, {}, false},
    {"GPUSieveSize", IniRead::Clamped, &RunState::Settings::gpu_sieve_size, 128, 4, 128, 1 << 20, "M bits", nullptr, {}, false},
    {"GPUSieveProcessSize", IniRead::ProcessSize, &RunState::Settings::gpu_sieve_process_size, 8, 8, 64, 1 << 10, "K bits",
     nullptr, {}, false},
    {"WorkFile", IniRead::WorkFile, &RunState::Settings::workfile, 0, 0, 49, 1, "", "worktodo.txt", {}, false},
    {"Checkpoints", IniRead::Choice, &RunState::Settings::checkpoints, 1, 0, 1, 1, "", nullptr, {"disabled", "enabled"}, true},
    {"CheckpointDelay", IniRead::Seconds, &RunState::Settings::checkpoint_delay, 30, 0, 900, 1, "s", nullptr, {}, false},
    {"StopAfterFactor", IniRead::Choice, &RunState::Settings::stop_after_factor, 1, 0, 2, 1, "", nullptr,
     {"disabled", "bitlevel", "class"}, false},
    {"PrintMode", IniRead::Choice, &RunState::Settings::print_mode, 0, 0, 1, 1, "", nullptr, {"full", "compact"}, false},
    {"V5UserID", IniRead::Name, &RunState::Settings::v5_user_id, 0, 0, 49, 1, "", "", {}, false},
    {"ComputerID", IniRead::Name, &RunState::Settings::computer_id, 0, 0, 49, 1, "", "", {}, false},
    {"GPUProgressHeader", IniRead::Pattern, &RunState::Settings::progress_header, 0, 0, 249, 1, "",
     "    class |   done |  raw cand. |    time |    ETA |  raw rate | SievePrimes", {}, false},
    {"ProgressFormat", IniRead::Pattern, &RunState::Settings::progress_format, 0, 0, 249, 1, "",
     "%%C/%4d | %%p%%%% |    %%n | %%ts | %%e | %%rM/s |     %%s", {}, false},
    {"TimeStampInResults", IniRead::Choice, &RunState::Settings::time_stamp_in_results, 0, 0, 1, 1, "", nullptr, {"no", "yes"},
     false},
    {"HostThreads", IniRead::OptionalWhole, &RunState::Settings::host_threads, 0, 1, 4096, 1, "", nullptr, {}, false},
    {"HostSieveBound", IniRead::OptionalWhole, &RunState::Settings::host_sieve_bound, -1, 0, 4294967296LL, 1, "", nullptr, {},
     false},
    {"ResultsJSON", IniRead::OptionalChoice, &RunState::Settings::results_json, 0, 0, 2, 1, "", nullptr,
     {"no", "results.json.txt", "results.json.txt (the field's names)"}, false},
};
