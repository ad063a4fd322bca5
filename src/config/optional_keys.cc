/*
 * Fills three settings from zarn.ini, storing each default first and replacing it only when the
 * key is found and parse_whole accepts its text. rs.settings.verbosity must already be set, since
 * it decides whether accepted values are printed.
 */
#include "config/optional_keys.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "common/run_state.h"

namespace {

/// A whole decimal number from lo to hi filling the text.
bool parse_whole(const char* text, long lo, long hi, long* value) {
  // strtol alone would skip leading white space and take a sign; this test refuses " 8", "+5",
  // "-1" and empty text.
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end;
  const long v = std::strtol(text, &end, 10);
  // Refuses trailing characters, as in "12x"; a number too large for long comes back as LONG_MAX
  // and fails the hi test.
  if (*end != '\0' || v < lo || v > hi) return false;
  *value = v;
  return true;
}

}  // namespace

void read_optional_keys(RunState& rs) {
  const bool report = rs.settings.verbosity >= 1;
  char text[50];
  long v;

  rs.settings.host_threads = 0;
  if (ini_read_string("zarn.ini", text, "HostThreads", sizeof text) == 0) {
    if (parse_whole(text, 1, 4096, &v)) {
      rs.settings.host_threads = static_cast<int>(v);
      if (report) std::printf("  HostThreads               %d\n", rs.settings.host_threads);
    } else {
      std::printf("WARNING: HostThreads=%s in zarn.ini is not a whole number from 1 to 4096, ignored\n", text);
    }
  }

  // -1 lies outside the accepted range, so an explicit 0 stays distinct from a missing key.
  rs.settings.host_sieve_bound = -1;
  if (ini_read_string("zarn.ini", text, "HostSieveBound", sizeof text) == 0) {
    if (parse_whole(text, 0, 4294967296L, &v)) {
      rs.settings.host_sieve_bound = v;
      if (report) std::printf("  HostSieveBound            %ld\n", v);
    } else {
      std::printf("WARNING: HostSieveBound=%s in zarn.ini is not a whole number from 0 to 4294967296, ignored\n", text);
    }
  }

  rs.settings.results_json = 0;
  if (ini_read_string("zarn.ini", text, "ResultsJSON", sizeof text) == 0) {
    // 2 is stored as it stands, not folded into 1.
    if (parse_whole(text, 0, 2, &v)) {
      rs.settings.results_json = static_cast<int>(v);
      if (report)
        std::printf("  ResultsJSON               %s\n",
                    v == 2 ? "results.json.txt (the field's names)" : v ? "results.json.txt" : "no");
    } else {
      std::printf("WARNING: ResultsJSON must be 0, 1 or 2, set to 0 by default\n");
    }
  }
}
