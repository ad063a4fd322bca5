#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/boinc_app.h"
#include "common/constants.h"
#include "common/ini_keys.h"
#include "common/run_state.h"

namespace {

const char INI_FILE[] = "zarn.ini";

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

std::string text_of(int64_t v) { return std::to_string(v); }

/// An integer key kept within [lo, hi]: a missing one takes the default, one beyond a bound that
/// bound, each with its warning. True when the file gave the value.
bool read_clamped(const IniKey& k, int* v) {
  if (read_int(k.name, v)) {
    *v = static_cast<int>(k.def);
    std::printf("WARNING: Cannot read %s from zarn.ini, using default value (%d)\n", k.name, *v);
    return false;
  }
  if (*v > k.hi) {
    std::printf("WARNING: Read %s=%d from zarn.ini, using max value (%d)\n", k.name, *v, static_cast<int>(k.hi));
    *v = static_cast<int>(k.hi);
  } else if (*v < k.lo) {
    std::printf("WARNING: Read %s=%d from zarn.ini, using min value (%d)\n", k.name, *v, static_cast<int>(k.lo));
    *v = static_cast<int>(k.lo);
  }
  return true;
}

/// A block size that is a multiple of the least one and divides the segment; else the default.
void fit_process_size(const IniKey& k, int segment_bits, int* v) {
  const int step = static_cast<int>(k.lo);
  if (*v % step != 0) {
    std::printf("WARNING: Read %s=%d from zarn.ini.  It must be a multiple of %d, using %d instead\n", k.name, *v, step,
                *v / step * step);
    *v = *v / step * step;
  }
  if (segment_bits % (*v * k.unit) != 0) {
    std::printf("WARNING: %s (%d) must evenly divide GPUSieveSize.  Using %d instead\n", k.name, *v,
                static_cast<int>(k.def));
    *v = static_cast<int>(k.def);
  }
}

/// The values a choice takes, as its warning says them.
const char* choices_text(const IniKey& k) { return k.hi == 1 ? "0 or 1" : "0, 1 or 2"; }

/// A key that takes one of the values 0 .. hi, each shown by its word; a missing or other value
/// gives the default.
int read_choice(const IniKey& k) {
  char fallback[40];
  if (k.warn_word)
    std::snprintf(fallback, sizeof fallback, "%s by default", k.shown[k.def]);
  else
    std::snprintf(fallback, sizeof fallback, "set to %d by default", static_cast<int>(k.def));
  int v;
  if (read_int(k.name, &v)) {
    std::printf("WARNING: Cannot read %s from zarn.ini, %s\n", k.name, fallback);
    v = static_cast<int>(k.def);
  } else if (v < 0 || v > k.hi) {
    std::printf("WARNING: %s must be %s, %s\n", k.name, choices_text(k), fallback);
    v = static_cast<int>(k.def);
  }
  return v;
}

/// A delay in seconds kept within [lo, hi], with its own warnings.
int read_seconds(const IniKey& k) {
  int v;
  if (read_int(k.name, &v)) {
    std::printf("WARNING: Cannot read %s from zarn.ini, set to %d%s by default\n", k.name, static_cast<int>(k.def),
                k.unit_text);
    v = static_cast<int>(k.def);
  } else if (v > k.hi) {
    std::printf("WARNING: Maximum value for %s is %d%s\n", k.name, static_cast<int>(k.hi), k.unit_text);
    v = static_cast<int>(k.hi);
  } else if (v < k.lo) {
    std::printf("WARNING: Minimum value for %s is %d%s\n", k.name, static_cast<int>(k.lo), k.unit_text);
    v = static_cast<int>(k.lo);
  }
  return v;
}

/// The work file's name. A longer name than the table allows is refused rather than cut: the
/// cut name would be another file.
void read_workfile(const IniKey& k, char (&dest)[51]) {
  std::string workfile;
  const bool have_workfile = read_value(INI_FILE, k.name, &workfile);
  const size_t most = static_cast<size_t>(k.hi);
  const bool workfile_fits = workfile.size() <= most;
  std::snprintf(dest, sizeof dest, "%s", have_workfile && workfile_fits ? workfile.c_str() : k.text);
  if (!have_workfile)
    std::printf("WARNING: can't read %s from zarn.ini, using default (%s)\n", k.name, dest);
  else if (!workfile_fits)
    std::printf("WARNING: %s must be at most %zu characters, using default (%s)\n", k.name, most, dest);
}

/// A progress pattern of up to hi characters, the default when the file has none.
void read_pattern(const IniKey& k, char (&dest)[256]) {
  std::memset(dest, 0, sizeof dest);
  if (ini_read_string(INI_FILE, dest, k.name, static_cast<int>(k.hi) + 1)) {
    std::snprintf(dest, sizeof dest, k.text, ZARN_NUM_CLASSES);
    std::printf("WARNING, no %s specified in zarn.ini, using default\n", k.name);
  }
}

/// A whole decimal number from lo to hi filling the text.
bool parse_whole(const char* text, int64_t lo, int64_t hi, int64_t* value) {
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end;
  const long long v = std::strtoll(text, &end, 10);
  if (*end != '\0' || v < lo || v > hi) return false;
  *value = v;
  return true;
}

/// A newer key: a missing one changes nothing and prints nothing, a bad one is warned about and
/// ignored. The setting keeps its "not set" default unless the file gives a usable value.
void read_optional(const IniKey& k, RunState::Settings& s, bool report) {
  char text[50];
  int64_t v;
  if (k.field.wide)
    s.*k.field.wide = k.def;
  else
    s.*k.field.number = static_cast<int>(k.def);
  if (ini_read_string(INI_FILE, text, k.name, sizeof text) != 0) return;
  if (!parse_whole(text, k.read == IniRead::OptionalChoice ? 0 : k.lo, k.hi, &v)) {
    if (k.read == IniRead::OptionalChoice)
      std::printf("WARNING: %s must be %s, set to %d by default\n", k.name, choices_text(k), static_cast<int>(k.def));
    else
      std::printf("WARNING: %s=%s in zarn.ini is not a whole number from %lld to %lld, ignored\n", k.name, text,
                  static_cast<long long>(k.lo), static_cast<long long>(k.hi));
    return;
  }
  if (k.field.wide)
    s.*k.field.wide = v;
  else
    s.*k.field.number = static_cast<int>(v);
  if (report) show(k.name, k.read == IniRead::OptionalChoice ? std::string(k.shown[v]) : text_of(v));
}

/// Reads one key into its setting and reports it.
void read_key(const IniKey& k, RunState::Settings& s) {
  const bool report = s.verbosity >= 1;
  int i;
  switch (k.read) {
    case IniRead::SievePrimes:
      s.sieve_primes_auto = read_clamped(k, &i) ? 0 : 1;
      s.*k.field.number = i;
      if (report) show(k.name, s.sieve_primes_auto ? "depends on worktodo entry" : text_of(i));
      return;
    case IniRead::Clamped:
    case IniRead::ProcessSize:
      if (read_clamped(k, &i) && k.read == IniRead::ProcessSize) fit_process_size(k, s.gpu_sieve_size, &i);
      s.*k.field.number = static_cast<int>(i * k.unit);
      if (report) show(k.name, text_of(i) + k.unit_text);
      return;
    case IniRead::WorkFile:
      read_workfile(k, s.*k.field.name);
      if (report) show(k.name, s.*k.field.name);
      return;
    case IniRead::Choice:
      i = read_choice(k);
      s.*k.field.number = i;
      if (report) show(k.name, k.shown[i]);
      return;
    case IniRead::Seconds:
      i = read_seconds(k);
      s.*k.field.number = i;
      if (report) show(k.name, text_of(i) + k.unit_text);
      return;
    case IniRead::Name: {
      char(&dest)[51] = s.*k.field.name;
      if (ini_read_string(INI_FILE, dest, k.name, static_cast<int>(k.hi) + 1)) std::snprintf(dest, sizeof dest, "%s", k.text);
      if (report) show(k.name, dest[0] ? dest : "(none)");
      return;
    }
    case IniRead::Pattern:
      read_pattern(k, s.*k.field.pattern);
      if (s.verbosity >= 2) show(k.name, std::string("\"") + s.*k.field.pattern + "\"");
      return;
    case IniRead::OptionalWhole:
    case IniRead::OptionalChoice:
      read_optional(k, s, report);
      return;
  }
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
  if (rs.settings.verbosity >= 1) {
    std::printf("\nRuntime options\n");
    show("GPU Sieving", "enabled");
  }
  for (const IniKey& k : INI_KEYS) read_key(k, rs.settings);
  return 0;
}
