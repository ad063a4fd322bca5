#include "config/config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "config/optional_keys.h"
#include "control/run_state.h"

namespace {

const char INI_FILE[] = "zarn.ini";

/// True when the piece begins with key followed by "="; *value points behind the "=".
bool key_matches(const char* piece, const char* key, const char** value) {
  const size_t n = std::strlen(key);
  if (std::strncmp(piece, key, n) != 0 || piece[n] != '=') return false;
  *value = piece + n + 1;
  return true;
}

/// Reads an integer key from zarn.ini, which is opened for this key alone. 0 = found.
int read_int(const char* key, int* value) {
  FILE* in = std::fopen(INI_FILE, "r");
  if (!in) return 1;
  return ini_read_int(key, in, value);
}

}  // namespace

int ini_read_int(const char* key, FILE* in, int* value) {
  char buf[100];
  bool found = false;
  while (!found && std::fgets(buf, sizeof buf, in)) {
    const char* text;
    if (!key_matches(buf, key, &text)) continue;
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
  FILE* in = std::fopen(filename, "r");
  if (!in) return 1;
  char buf[250];
  bool found = false;
  while (!found && std::fgets(buf, sizeof buf, in)) {
    const char* text;
    if (!key_matches(buf, key, &text)) continue;
    size_t n = std::strlen(text);  // stops at a NUL byte inside the line
    if (n > 0 && text[n - 1] == '\n') --n;
    if (n > 0 && text[n - 1] == '\r') --n;  // "\r\n", also when a piece ends between the two
    if (n == 0) continue;
    if (size < 1) break;
    if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
    std::memcpy(dest, text, n);
    dest[n] = '\0';
    found = true;
  }
  std::fclose(in);
  return found ? 0 : 1;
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
    i = 82486;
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

  if (ini_read_string(INI_FILE, rs.workfile, "WorkFile", 50)) {
    std::snprintf(rs.workfile, sizeof rs.workfile, "%s", "worktodo.txt");
    std::printf("WARNING: can't read WorkFile from zarn.ini, using default (%s)\n", rs.workfile);
  }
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
