#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/constants.h"
#include "config/optional_keys.h"
#include "control/run_state.h"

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
  FILE* in = std::fopen(filename, "r");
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
  FILE* in = std::fopen(INI_FILE, "r");
  if (!in) return 1;
  return ini_read_int(key, in, value);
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
  const bool report = rs.verbosity >= 1;
  const bool report_formats = rs.verbosity >= 2;
  int i;

  if (report) {
    std::printf("\nRuntime options\n");
    std::printf("  GPU Sieving               enabled\n");
  }

  if (read_int("GPUSievePrimes", &i)) {
    i = GPU_SIEVE_PRIMES_DEFAULT;
    std::printf("WARNING: Cannot read GPUSievePrimes from zarn.ini, using default value (%d)\n", i);
    rs.sieve_primes_auto = 1;
  } else {
    rs.sieve_primes_auto = 0;
    if (i > 1075000) {
      std::printf("WARNING: Read GPUSievePrimes=%d from zarn.ini, using max value (%d)\n", i, 1075000);
      i = 1075000;
    } else if (i < 0) {
      std::printf("WARNING: Read GPUSievePrimes=%d from zarn.ini, using min value (%d)\n", i, 0);
      i = 0;
    }
  }
  rs.gpu_sieve_primes = i;
  if (report) {
    if (rs.sieve_primes_auto) std::printf("  GPUSievePrimes            depends on worktodo entry\n");
    else std::printf("  GPUSievePrimes            %d\n", rs.gpu_sieve_primes);
  }

  if (read_int("GPUSieveSize", &i)) {
    i = 128;
    std::printf("WARNING: Cannot read GPUSieveSize from zarn.ini, using default value (%d)\n", i);
  } else if (i > 128) {
    std::printf("WARNING: Read GPUSieveSize=%d from zarn.ini, using max value (%d)\n", i, 128);
    i = 128;
  } else if (i < 4) {
    std::printf("WARNING: Read GPUSieveSize=%d from zarn.ini, using min value (%d)\n", i, 4);
    i = 4;
  }
  rs.gpu_sieve_size = i * 1024 * 1024;
  if (report) std::printf("  GPUSieveSize              %dM bits\n", i);

  if (read_int("GPUSieveProcessSize", &i)) {
    i = 8;
    std::printf("WARNING: Cannot read GPUSieveProcessSize from zarn.ini, using default value (%d)\n", i);
  } else {
    if (i > 64) {
      std::printf("WARNING: Read GPUSieveProcessSize=%d from zarn.ini, using max value (%d)\n", i, 64);
      i = 64;
    } else if (i < 8) {
      std::printf("WARNING: Read GPUSieveProcessSize=%d from zarn.ini, using min value (%d)\n", i, 8);
      i = 8;
    } else if (i % 8 != 0) {
      std::printf("WARNING: Read GPUSieveProcessSize=%d from zarn.ini.  It must be a multiple of 8, using %d instead\n",
                  i, i / 8 * 8);
      i = i / 8 * 8;
    }
    if (rs.gpu_sieve_size % (i * 1024) != 0) {
      std::printf("WARNING: GPUSieveProcessSize (%d) must evenly divide GPUSieveSize.  Using %d instead\n", i, 8);
      i = 8;
    }
  }
  rs.gpu_sieve_process_size = i * 1024;
  if (report) std::printf("  GPUSieveProcessSize       %dK bits\n", i);

  // A longer name is refused rather than cut: the cut name would be another file.
  std::string workfile;
  const bool have_workfile = read_value(INI_FILE, "WorkFile", &workfile);
  const bool workfile_fits = workfile.size() <= WORKFILE_MAX_CHARS;
  std::snprintf(rs.workfile, sizeof rs.workfile, "%s",
                have_workfile && workfile_fits ? workfile.c_str() : "worktodo.txt");
  if (!have_workfile)
    std::printf("WARNING: can't read WorkFile from zarn.ini, using default (%s)\n", rs.workfile);
  else if (!workfile_fits)
    std::printf("WARNING: WorkFile must be at most %zu characters, using default (%s)\n",
                WORKFILE_MAX_CHARS, rs.workfile);
  if (report) std::printf("  WorkFile                  %s\n", rs.workfile);

  if (read_int("Checkpoints", &i)) {
    std::printf("WARNING: Cannot read Checkpoints from zarn.ini, enabled by default\n");
    i = 1;
  } else if (i != 0 && i != 1) {
    std::printf("WARNING: Checkpoints must be 0 or 1, enabled by default\n");
    i = 1;
  }
  rs.checkpoints = i;
  if (report) std::printf(i ? "  Checkpoints               enabled\n" : "  Checkpoints               disabled\n");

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
  rs.checkpoint_delay = i;
  if (report) std::printf("  CheckpointDelay           %ds\n", i);

  rs.stages = 1;

  if (read_int("StopAfterFactor", &i)) {
    std::printf("WARNING: Cannot read StopAfterFactor from zarn.ini, set to 1 by default\n");
    i = 1;
  } else if (i < 0 || i > 2) {
    std::printf("WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n");
    i = 1;
  }
  rs.stop_after_factor = i;
  if (report) {
    static const char* const modes[3] = {"disabled", "bitlevel", "class"};
    std::printf("  StopAfterFactor           %s\n", modes[i]);
  }

  if (read_int("PrintMode", &i)) {
    std::printf("WARNING: Cannot read PrintMode from zarn.ini, set to 0 by default\n");
    i = 0;
  } else if (i != 0 && i != 1) {
    std::printf("WARNING: PrintMode must be 0 or 1, set to 0 by default\n");
    i = 0;
  }
  rs.print_mode = i;
  if (report) std::printf(i ? "  PrintMode                 compact\n" : "  PrintMode                 full\n");

  if (ini_read_string(INI_FILE, rs.v5_user_id, "V5UserID", 50)) rs.v5_user_id[0] = '\0';
  if (report) std::printf("  V5UserID                  %s\n", rs.v5_user_id[0] ? rs.v5_user_id : "(none)");

  if (ini_read_string(INI_FILE, rs.computer_id, "ComputerID", 50)) rs.computer_id[0] = '\0';
  if (report) std::printf("  ComputerID                %s\n", rs.computer_id[0] ? rs.computer_id : "(none)");

  std::memset(rs.progress_header, 0, sizeof rs.progress_header);
  if (ini_read_string(INI_FILE, rs.progress_header, "GPUProgressHeader", 250)) {
    std::snprintf(rs.progress_header, sizeof rs.progress_header, "%s",
                  "    class |  raw cand. |    time |    ETA |  raw rate | SievePrimes");
    std::printf("WARNING, no GPUProgressHeader specified in zarn.ini, using default\n");
  }
  if (report_formats) std::printf("  GPUProgressHeader         \"%s\"\n", rs.progress_header);

  std::memset(rs.progress_format, 0, sizeof rs.progress_format);
  if (ini_read_string(INI_FILE, rs.progress_format, "ProgressFormat", 250)) {
    std::snprintf(rs.progress_format, sizeof rs.progress_format,
                  "%%C/%4d |    %%n | %%ts | %%e | %%rM/s |     %%s", ZARN_NUM_CLASSES);
    std::printf("WARNING, no ProgressFormat specified in zarn.ini, using default\n");
  }
  if (report_formats) std::printf("  ProgressFormat            \"%s\"\n", rs.progress_format);

  if (read_int("TimeStampInResults", &i)) {
    std::printf("WARNING: Cannot read TimeStampInResults from zarn.ini, set to 0 by default\n");
    i = 0;
  } else if (i < 0 || i > 1) {
    std::printf("WARNING: TimeStampInResults must be 0 or 1, set to 0 by default\n");
    i = 0;
  }
  rs.time_stamp_in_results = i;
  if (report) std::printf(i ? "  TimeStampInResults        yes\n" : "  TimeStampInResults        no\n");

  read_optional_keys(rs);
  return 0;
}
