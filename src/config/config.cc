#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/boinc_app.h"
#include "common/constants.h"
#include "common/run_state.h"
#include "config/optional_keys.h"

namespace {

const char INI_FILE[] = "zarn.ini";
constexpr size_t WORKFILE_MAX_CHARS = 49;

/// Reads one whole line, whatever its length, line end included; false at the end of the file.
/// A UTF-8 byte order mark in front of the first line is dropped. The line is taken up to a
/// NUL byte, where C text ends.
bool read_line(FILE* in, bool first, std::string* line) {
  line->clear();
  int c;
  while ((c = std::getc(in)) != EOF) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (line->empty()) return false;
  if (first && line->compare(0, 3, "\xEF\xBB\xBF") == 0) line->erase(0, 3);
  line->resize(std::strlen(line->c_str()));
  return true;
}

/// True when the line begins with key followed by "="; *value points behind the "=".
bool key_matches(const std::string& line, const char* key, const char** value) {
  const size_t n = std::strlen(key);
  if (line.compare(0, n, key) != 0 || line.size() <= n || line[n] != '=') return false;
  *value = line.c_str() + n + 1;
  return true;
}

/// The first non-empty value of key in the file, whole, without its line end ("\n", "\r\n").
/// False when there is none or the file can't be opened.
bool read_value(const char* filename, const char* key, std::string* value) {
  FILE* in = std::fopen(boinc_app::file(filename).c_str(), "r");
  if (!in) return false;
  std::string line;
  bool found = false;
  for (bool first = true; !found && read_line(in, first, &line); first = false) {
    const char* text;
    if (!key_matches(line, key, &text)) continue;
    size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\n') --n;
    if (n > 0 && text[n - 1] == '\r') --n;
    if (n == 0) continue;
    value->assign(text, n);
    found = true;
  }
  std::fclose(in);
  return found;
}

/// Reads an integer key from zarn.ini, which is opened for this key alone. 0 = found.
int read_int(const char* key, int* value) {
  FILE* in = std::fopen(boinc_app::file(INI_FILE).c_str(), "r");
  if (!in) return 1;
  return ini_read_int(key, in, value);
}

/// One line of the settings report: the key, padded to the column of the values, and its value.
void show(const char* key, const std::string& value) { std::printf("  %-26s%s\n", key, value.c_str()); }

std::string text_of(int v) { return std::to_string(v); }

/// An integer key kept within [lo, hi]: a missing one takes def, one beyond a bound that bound,
/// each with its warning. True when the file gave the value.
bool read_clamped(const char* key, int def, int lo, int hi, int* v) {
  if (read_int(key, v)) {
    *v = def;
    std::printf("WARNING: Cannot read %s from zarn.ini, using default value (%d)\n", key, *v);
    return false;
  }
  if (*v > hi) {
    std::printf("WARNING: Read %s=%d from zarn.ini, using max value (%d)\n", key, *v, hi);
    *v = hi;
  } else if (*v < lo) {
    std::printf("WARNING: Read %s=%d from zarn.ini, using min value (%d)\n", key, *v, lo);
    *v = lo;
  }
  return true;
}

/// A key that takes one of the values 0 .. count - 1, each shown by its name; a missing or
/// other value gives def.
using IntField = int RunState::Settings::*;

struct ChoiceKey {
  const char* key;
  IntField field;
  int def;
  int count;
  const char* fallback;  // what the warnings say happens instead
  const char* shown[3];  // the report's word for each value
};

const ChoiceKey CHECKPOINTS = {"Checkpoints", &RunState::Settings::checkpoints, 1, 2, "enabled by default", {"disabled", "enabled"}};
const ChoiceKey STOP_AFTER_FACTOR = {"StopAfterFactor", &RunState::Settings::stop_after_factor, 1, 3, "set to 1 by default",
                                     {"disabled", "bitlevel", "class"}};
const ChoiceKey PRINT_MODE = {"PrintMode", &RunState::Settings::print_mode, 0, 2, "set to 0 by default", {"full", "compact"}};
const ChoiceKey TIME_STAMP_IN_RESULTS = {"TimeStampInResults", &RunState::Settings::time_stamp_in_results, 0, 2,
                                         "set to 0 by default", {"no", "yes"}};

void read_choice(RunState& rs, const ChoiceKey& k, bool report) {
  int v;
  if (read_int(k.key, &v)) {
    std::printf("WARNING: Cannot read %s from zarn.ini, %s\n", k.key, k.fallback);
    v = k.def;
  } else if (v < 0 || v >= k.count) {
    std::printf("WARNING: %s must be %s, %s\n", k.key, k.count == 2 ? "0 or 1" : "0, 1 or 2", k.fallback);
    v = k.def;
  }
  rs.settings.*k.field = v;
  if (report) show(k.key, k.shown[v]);
}

/// A user or computer name: empty when the file has none.
void read_name(char (&dest)[51], const char* key, bool report) {
  if (ini_read_string(INI_FILE, dest, key, 50)) dest[0] = '\0';
  if (report) show(key, dest[0] ? dest : "(none)");
}

/// A progress pattern of up to 250 characters, def when the file has none.
void read_pattern(char (&dest)[256], const char* key, const std::string& def, bool report) {
  std::memset(dest, 0, sizeof dest);
  if (ini_read_string(INI_FILE, dest, key, 250)) {
    std::snprintf(dest, sizeof dest, "%s", def.c_str());
    std::printf("WARNING, no %s specified in zarn.ini, using default\n", key);
  }
  if (report) show(key, std::string("\"") + dest + "\"");
}

}  // namespace

int ini_read_int(const char* key, FILE* in, int* value) {
  std::string line;
  bool found = false;
  for (bool first = true; !found && read_line(in, first, &line); first = false) {
    const char* text;
    if (!key_matches(line, key, &text)) continue;
    // What sscanf's "%d" accepts, without its undefined behaviour on overflow.
    char* end;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text) continue;
    *value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    found = true;
  }
  std::fclose(in);
  return found ? 0 : 1;
}

int ini_read_string(const char* filename, char* dest, const char* key, int size) {
  std::string value;
  if (!read_value(filename, key, &value) || size < 1) return 1;
  const size_t n = std::min(value.size(), static_cast<size_t>(size - 1));
  std::memcpy(dest, value.data(), n);
  dest[n] = '\0';
  return 0;
}

int read_config(RunState& rs) {
  const bool report = rs.settings.verbosity >= 1;
  const bool report_formats = rs.settings.verbosity >= 2;
  int i;

  if (report) {
    std::printf("\nRuntime options\n");
    show("GPU Sieving", "enabled");
  }

  rs.settings.sieve_primes_auto = read_clamped("GPUSievePrimes", GPU_SIEVE_PRIMES_DEFAULT, 0, 1075000, &i) ? 0 : 1;
  rs.settings.gpu_sieve_primes = i;
  if (report) show("GPUSievePrimes", rs.settings.sieve_primes_auto ? "depends on worktodo entry" : text_of(i));

  read_clamped("GPUSieveSize", 128, 4, 128, &i);
  rs.settings.gpu_sieve_size = i * 1024 * 1024;
  if (report) show("GPUSieveSize", text_of(i) + "M bits");

  if (read_clamped("GPUSieveProcessSize", 8, 8, 64, &i)) {
    if (i % 8 != 0) {
      std::printf("WARNING: Read GPUSieveProcessSize=%d from zarn.ini.  It must be a multiple of 8, using %d instead\n",
                  i, i / 8 * 8);
      i = i / 8 * 8;
    }
    if (rs.settings.gpu_sieve_size % (i * 1024) != 0) {
      std::printf("WARNING: GPUSieveProcessSize (%d) must evenly divide GPUSieveSize.  Using %d instead\n", i, 8);
      i = 8;
    }
  }
  rs.settings.gpu_sieve_process_size = i * 1024;
  if (report) show("GPUSieveProcessSize", text_of(i) + "K bits");

  // A longer name is refused rather than cut: the cut name would be another file.
  std::string workfile;
  const bool have_workfile = read_value(INI_FILE, "WorkFile", &workfile);
  const bool workfile_fits = workfile.size() <= WORKFILE_MAX_CHARS;
  std::snprintf(rs.settings.workfile, sizeof rs.settings.workfile, "%s",
                have_workfile && workfile_fits ? workfile.c_str() : "worktodo.txt");
  if (!have_workfile)
    std::printf("WARNING: can't read WorkFile from zarn.ini, using default (%s)\n", rs.settings.workfile);
  else if (!workfile_fits)
    std::printf("WARNING: WorkFile must be at most %zu characters, using default (%s)\n",
                WORKFILE_MAX_CHARS, rs.settings.workfile);
  if (report) show("WorkFile", rs.settings.workfile);

  read_choice(rs, CHECKPOINTS, report);

  if (read_int("CheckpointDelay", &i)) {
    std::printf("WARNING: Cannot read CheckpointDelay from zarn.ini, set to 30s by default\n");
    i = 30;
  } else if (i > 900) {
    std::printf("WARNING: Maximum value for CheckpointDelay is 900s\n");
    i = 900;
  } else if (i < 0) {
    std::printf("WARNING: Minimum value for CheckpointDelay is 0s\n");
    i = 0;
  }
  rs.settings.checkpoint_delay = i;
  if (report) show("CheckpointDelay", text_of(i) + "s");

  read_choice(rs, STOP_AFTER_FACTOR, report);
  read_choice(rs, PRINT_MODE, report);
  read_name(rs.settings.v5_user_id, "V5UserID", report);
  read_name(rs.settings.computer_id, "ComputerID", report);
  read_pattern(rs.settings.progress_header, "GPUProgressHeader",
               "    class |   done |  raw cand. |    time |    ETA |  raw rate | SievePrimes", report_formats);
  char default_format[64];
  std::snprintf(default_format, sizeof default_format, "%%C/%4d | %%p%%%% |    %%n | %%ts | %%e | %%rM/s |     %%s", ZARN_NUM_CLASSES);
  read_pattern(rs.settings.progress_format, "ProgressFormat", default_format, report_formats);
  read_choice(rs, TIME_STAMP_IN_RESULTS, report);

  read_optional_keys(rs);
  return 0;
}
