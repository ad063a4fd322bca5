#include "config/work_file.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/forms.h"
#include "common/k_bounds.h"

namespace {

/// The bit levels admitted for a supported exponent (bit_min >= *lo, bit_max <= *hi; Fermat
/// also bit_max - n <= 64), from the table of forms. False with the warning for an unsupported
/// exponent.
bool admitted_levels(Form form, uint32_t exponent, int* lo, int* hi, const char** warning) {
  if (form == Form::MM) {
    const forms::MersenneExponent* m = forms::mersenne(exponent);
    if (!m) {
      *warning = "WARNING: Only double Mersennes 31, 61, 89, 107, 127 are supported!\n";
      return false;
    }
    *lo = m->bit_lo;
    *hi = m->bit_hi;
    return true;
  }
  const forms::FermatExponents* f = forms::fermat(exponent);
  if (!f) {
    *warning = exponent < forms::FERMAT[0].n_lo
                   ? "WARNING: Exponents <= 27 are not supported in Fermat factoring!\n"
                   : "WARNING: Exponents >= 160 are not supported in Fermat factoring!\n";
    return false;
  }
  *lo = f->bit_lo;
  *hi = f->bit_hi;
  return true;
}

// The warnings name the table's exponents.
static_assert(forms::MERSENNE_COUNT == 5 && forms::MERSENNE[0].p == 31 &&
                  forms::MERSENNE[1].p == 61 && forms::MERSENNE[2].p == 89 &&
                  forms::MERSENNE[3].p == 107 && forms::MERSENNE[4].p == 127,
              "the double Mersenne warning lists 31, 61, 89, 107, 127");
static_assert(forms::FERMAT[0].n_lo == 28 && forms::FERMAT[forms::FERMAT_COUNT - 1].n_hi == 159,
              "the Fermat warnings name 27 and 160");

template <class... Args>
std::string format(const char* fmt, Args... args) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

/// The number as the reports name it: "MM31" or "k*2^40+1".
std::string number_name(Form form, uint32_t exponent) {
  return form == Form::FERMAT ? format("k*2^%u+1", exponent) : format("MM%u", exponent);
}

/// "what MM31 admits (51 to 95)": the bit levels a supported exponent admits (for Fermat
/// factors also at most 64 bits of k); false for an unsupported exponent.
bool admitted_text(Form form, uint32_t exponent, std::string* out) {
  int lo, hi;
  const char* unused;
  if (!admitted_levels(form, exponent, &lo, &hi, &unused)) return false;
  if (form == Form::FERMAT && hi > static_cast<int>(exponent) + forms::FERMAT_K_BITS)
    hi = static_cast<int>(exponent) + forms::FERMAT_K_BITS;
  *out = format("what %s admits (%d to %d)", number_name(form, exponent).c_str(), lo, hi);
  return true;
}

/// Why bit level b of the line (upper or lower) is out of reach: above 255, or beyond what
/// the exponent admits when that is known.
std::string level_too_high(Form form, uint32_t exponent, int64_t b, bool upper) {
  std::string admits;
  if (admitted_text(form, exponent, &admits))
    return format("%s bit level %lld is above %s", upper ? "the upper" : "the lower",
                  static_cast<long long>(b), admits.c_str());
  return format("%s bit level %lld is above 255", upper ? "the upper" : "the lower",
                static_cast<long long>(b));
}

const char* skip_space(const char* s) {
  while (*s && std::isspace(static_cast<unsigned char>(*s))) ++s;
  return s;
}

bool is_comment_start(const char* s) {
  return (s[0] == '/' && s[1] == '/') || (s[0] == '\\' && s[1] == '\\');
}

/// Advances *s past prefix when the text starts with it, letter case ignored.
bool take_prefix(const char** s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>((*s)[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;  // also stops at the end of the text
  *s += n;
  return true;
}

/// At the start of the file, moves a UTF-8 byte order mark into *raw and returns its length
/// (3); bytes that begin like one but are none go to *raw as ordinary characters. Else 0.
size_t take_bom(FILE* f, std::string* raw) {
  if (std::ftell(f) != 0) return 0;
  for (const char b : {'\xEF', '\xBB', '\xBF'}) {
    const int c = std::getc(f);
    if (c != static_cast<unsigned char>(b)) {
      if (c != EOF) std::ungetc(c, f);
      return 0;
    }
    raw->push_back(b);
  }
  return 3;
}

/// Reads one line: up to 100 characters (after a byte order mark, *bom its length), and for a
/// longer line the rest up to and including its newline. *raw gets every byte; *parsed_chars
/// how many of them the parser looks at (the mark included). False when nothing was read.
bool read_line(FILE* f, std::string* raw, size_t* bom, size_t* parsed_chars, bool* too_long) {
  raw->clear();
  *too_long = false;
  *bom = take_bom(f, raw);
  const size_t limit = *bom + WORK_LINE_CHARS;
  bool newline = false;
  int c;
  while (raw->size() < limit && (c = std::getc(f)) != EOF) {
    raw->push_back(static_cast<char>(c));
    if (c == '\n') {
      newline = true;
      break;
    }
  }
  *parsed_chars = raw->size();
  if (raw->empty()) return false;
  if (raw->size() == limit && !newline) {
    c = std::getc(f);
    if (c == '\n' && raw->back() == '\r') {  // 99 characters and "\r\n": read whole, as with "\n"
      raw->push_back('\n');
      return true;
    }
    *too_long = true;
    for (; c != EOF; c = std::getc(f)) {
      raw->push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
  }
  return true;
}

/// Reads the exponent as a 32-bit strtoul would. LINE_OK, LINE_BAD_FORMAT or LINE_BAD_DATA
/// (with *problem).
int parse_exponent(const char* s, const char** end, uint32_t* exponent, std::string* problem) {
  char* e;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &e, 10);
  if (e == s) return LINE_BAD_FORMAT;
  *end = e;
  const bool negative = *skip_space(s) == '-';
  const unsigned long long magnitude = negative ? 0ull - v : v;
  if (errno == ERANGE || magnitude > UINT32_MAX) {
    *problem = "the exponent does not fit in 32 bits";
    return LINE_BAD_DATA;
  }
  *exponent = negative ? 0u - static_cast<uint32_t>(magnitude) : static_cast<uint32_t>(magnitude);
  return LINE_OK;
}

/// True when the number text from s to e is written as a plain decimal integer: an optional
/// sign and digits only, no decimal point, no exponent (leading white space skipped).
bool plain_integer(const char* s, const char* e) {
  s = skip_space(s);
  if (s < e && (*s == '+' || *s == '-')) ++s;
  if (s == e) return false;
  for (; s < e; ++s)
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

/// Reads field 2 (upper = false) or field 3 (upper = true): a bit level below 1000, else a k
/// from which the bit level is derived exactly (common/k_bounds.h). A k written as a plain integer
/// is read exactly; one in exponent or decimal-point form ("1e12", "2.5e15") through a double,
/// rounded to an integer and, from 10^15 up, to a multiple of 1000. LINE_OK, LINE_BAD_FORMAT
/// or LINE_BAD_DATA (with *problem).
int parse_bound(const char* s, const char** end, Form form, uint32_t exponent, bool upper,
                int32_t* bit, uint64_t* k, std::string* problem) {
  const char* which = upper ? "the upper bound" : "the lower bound";
  char* e;
  errno = 0;
  const double v = std::strtod(s, &e);
  if (e == s) return LINE_BAD_FORMAT;
  *end = e;
  if ((errno == ERANGE && std::fabs(v) > 1.0) || std::isnan(v)) {
    *problem = format("%s is no usable number", which);
    return LINE_BAD_DATA;
  }
  if (v < 1000.0) {
    if (v <= -1.0) {  // truncates to a negative bit level
      *problem = format("%s is negative", which);
      return LINE_BAD_DATA;
    }
    const int b = static_cast<int>(v);
    if (b > 255) {
      *problem = level_too_high(form, exponent, b, upper);
      return LINE_BAD_DATA;
    }
    *bit = b;
    *k = 0;
    return LINE_OK;
  }
  uint64_t kv;
  if (plain_integer(s, e)) {
    char* ie;
    errno = 0;
    const unsigned long long u = std::strtoull(s, &ie, 10);
    if (errno == ERANGE) {
      *problem = format("%s does not fit in 64 bits", which);
      return LINE_BAD_DATA;
    }
    kv = u;
  } else if (v < 1e15) {
    kv = static_cast<uint64_t>(v + 0.5);
  } else {
    const double thousands = v * 0.001 + 0.5;
    const uint64_t t = thousands < 18446744073709552.0 ? static_cast<uint64_t>(thousands) : UINT64_MAX;
    if (t > UINT64_MAX / 1000) {
      *problem = format("%s does not fit in 64 bits", which);
      return LINE_BAD_DATA;
    }
    kv = t * 1000;
  }
  // The bit level depends on the value of k alone, however it was written, so a k that a
  // rewrite puts back in digits keeps its bit levels.
  const int64_t b =
      upper ? bit_level_of_k_max(form, exponent, kv) : bit_level_of_k_min(form, exponent, kv);
  if (b > 255) {
    *problem = level_too_high(form, exponent, b, upper);
    return LINE_BAD_DATA;
  }
  *bit = static_cast<int32_t>(b);
  *k = kv;
  return LINE_OK;
}

/// Parses the text of one line (at most 100 characters, no NUL inside).
int parse_text(const char* text, assignment_line* line, size_t* tail) {
  *line = assignment_line();
  const char* s = skip_space(text);
  if (!*s) return LINE_EMPTY;
  if (is_comment_start(s)) return LINE_COMMENT;
  if (take_prefix(&s, "Factor=")) return LINE_MERSENNE;
  if (take_prefix(&s, "MMFactor=")) {
    line->form = Form::MM;
  } else if (take_prefix(&s, "FermatFactor=")) {
    line->form = Form::FERMAT;
  } else {
    return LINE_NO_PREFIX;
  }
  s = skip_space(s);
  int commas = 0;
  for (const char* p = s; *p && !is_comment_start(p); ++p) commas += *p == ',';
  if (!*s || (commas != 2 && commas != 3)) return LINE_BAD_FORMAT;
  if (commas == 3) {
    const char* comma = std::strchr(s, ',');
    line->assignment_id.assign(s, comma);
    s = skip_space(comma + 1);
  }

  const char* end;
  int st = parse_exponent(s, &end, &line->exponent, &line->problem);
  if (st != LINE_OK) return st;
  const char* comma = std::strchr(end, ',');
  if (!comma) return LINE_BAD_FORMAT;
  st = parse_bound(comma + 1, &end, line->form, line->exponent, false, &line->bit_min,
                   &line->k_min, &line->problem);
  if (st != LINE_OK) return st;
  comma = std::strchr(end, ',');
  if (!comma) return LINE_BAD_FORMAT;
  st = parse_bound(comma + 1, &end, line->form, line->exponent, true, &line->bit_max,
                   &line->k_max, &line->problem);
  if (st != LINE_OK) return st;
  if (line->k_min != 0 && line->k_max != 0 && line->k_min > line->k_max) return LINE_EMPTY_K_RANGE;
  if (line->bit_max <= line->bit_min) {
    if (line->k_min != 0 || line->k_max != 0)
      line->problem = format("the bounds give bit levels %d to %d: the upper one must be above the lower one",
                             line->bit_min, line->bit_max);
    else if (line->bit_max == line->bit_min)
      line->problem = "the lower bit level equals the upper one";
    else
      line->problem = "the lower bit level is above the upper one";
    return LINE_BAD_DATA;
  }

  *tail = static_cast<size_t>(end - text);
  std::string rest(skip_space(end));
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  if (!rest.empty() && rest.back() == '\r') rest.pop_back();
  line->comment = rest;
  return LINE_OK;
}

const char* reason_text(int status) {
  switch (status) {
    case LINE_TOO_LONG: return "line is too long\n";
    case LINE_NO_PREFIX: return "doesn't begin with Factor=\n";
    case LINE_BAD_FORMAT: return "invalid format\n";
    case LINE_MERSENNE: return "Use dravik to factor Mersenne numbers\n";
    case LINE_EMPTY_K_RANGE: return "the lower k bound is above the upper one\n";
    default: return "invalid data\n";
  }
}

}  // namespace

int parse_assignment_line(FILE* f, std::string* raw, assignment_line* line, size_t* tail) {
  size_t bom, parsed_chars;
  bool too_long;
  *tail = 0;
  if (!read_line(f, raw, &bom, &parsed_chars, &too_long)) return LINE_EOF;
  // The parser sees the first 100 characters after the mark, up to a NUL byte if there is one.
  const char* start = raw->data() + bom;
  const std::string text(start, strnlen(start, parsed_chars - bom));
  const int st = parse_text(text.c_str(), line, tail);
  if (st == LINE_OK) *tail += bom;
  return (st == LINE_OK && too_long) ? LINE_TOO_LONG : st;
}

std::string assignment_problem(Form form, uint32_t exponent, int bit_min, int bit_max) {
  std::string admits;
  if (!admitted_text(form, exponent, &admits)) {
    if (form == Form::MM)
      return format("MM%u is not supported (p = 31, 61, 89, 107 or 127)", exponent);
    return exponent < forms::FERMAT[0].n_lo
               ? format("exponent %u is below %u, the smallest supported", exponent, forms::FERMAT[0].n_lo)
               : format("exponent %u is above %u, the largest supported", exponent,
                        forms::FERMAT[forms::FERMAT_COUNT - 1].n_hi);
  }
  if (valid_assignment(form, exponent, bit_min, bit_max, 0)) return "";
  int lo, hi;
  const char* unused;
  admitted_levels(form, exponent, &lo, &hi, &unused);
  if (bit_min < lo) return format("the lower bit level %d is below %s", bit_min, admits.c_str());
  return format("the upper bit level %d is above %s", bit_max, admits.c_str());
}

bool valid_assignment(Form form, uint32_t exponent, int bit_min, int bit_max, int verbosity) {
  const char* warning = nullptr;
  int lo = 0, hi = 0;
  if (admitted_levels(form, exponent, &lo, &hi, &warning)) {
    if (form == Form::MM && (bit_min < lo || bit_max > hi))
      warning = "WARNING: bit range doesn't make sense!\n";
    if (form == Form::FERMAT &&
        (bit_min < lo || bit_max > hi ||
         static_cast<uint32_t>(bit_max) - exponent > uint32_t{forms::FERMAT_K_BITS}))
      warning = "WARNING: bit range isn't supported!\n";
  }
  if (!warning) return true;
  if (verbosity >= 1) {
    std::printf("%s", warning);
    std::printf("         Ignoring TF exponent %u from 2^%d to 2^%d!\n", exponent, bit_min, bit_max);
  }
  return false;
}

int get_next_assignment(const char* workfile, int verbosity, assignment_line* found) {
  FILE* f = std::fopen(workfile, "r");
  if (!f) {
    std::printf("Can't open workfile %s\n", workfile);
    return ASSIGNMENT_NO_FILE;
  }
  std::string raw;
  assignment_line line;
  size_t tail;
  for (unsigned line_no = 1;; ++line_no) {
    int st = parse_assignment_line(f, &raw, &line, &tail);
    std::string problem = line.problem;
    if (st == LINE_EMPTY || st == LINE_COMMENT) continue;
    if (st == LINE_OK) {
      if (valid_assignment(line.form, line.exponent, line.bit_min, line.bit_max, verbosity)) {
        std::fclose(f);
        *found = line;
        return ASSIGNMENT_FOUND;
      }
      int lo, hi;
      const char* unused;
      if (verbosity >= 1 && (line.k_min != 0 || line.k_max != 0) &&
          admitted_levels(line.form, line.exponent, &lo, &hi, &unused)) {
        // A line with k bounds is refused, never cut short: say which k can be searched.
        const int k_top = static_cast<int>(line.exponent) + forms::FERMAT_K_BITS;
        if (line.form == Form::FERMAT && hi > k_top) hi = k_top;
        std::printf("         k bounds admitted for this exponent: %" PRIu64 " to %" PRIu64 "\n",
                    calculate_k_min(line.form, line.exponent, lo),
                    calculate_k_max(line.form, line.exponent, hi));
      }
      st = LINE_BAD_DATA;
      problem = assignment_problem(line.form, line.exponent, line.bit_min, line.bit_max);
    }
    if (st == LINE_EOF) {
      // A read error (a folder in place of the file, a failing disk) counts as unreadable.
      const bool read_error = std::ferror(f) != 0;
      std::fclose(f);
      if (read_error) {
        std::printf("Can't open workfile %s\n", workfile);
        return ASSIGNMENT_NO_FILE;
      }
      return ASSIGNMENT_NONE;
    }
    if (verbosity >= 1)
      std::printf("WARNING: ignoring line %u in \"%s\"! Reason: %s", line_no, workfile,
                  st == LINE_BAD_DATA && !problem.empty() ? (problem + "\n").c_str() : reason_text(st));
  }
}
