// A work file with fuzzed content: parse_assignment_line hands back every byte of the file,
// line by line, and sane records; get_next_assignment picks the first line that parses and is
// a supported assignment, and reports an empty queue only when there is none.
#include <string>

#include "config/work_file.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_temp_folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::write_file("worktodo.txt", text);

  FILE* f = std::fopen("worktodo.txt", "r");
  fuzz::check(f != nullptr, "work file opens");
  std::string joined, raw;
  assignment_line line, first;
  bool have_first = false;
  size_t tail;
  for (;;) {
    const int st = parse_assignment_line(f, &raw, &line, &tail);
    if (st == LINE_EOF) {
      fuzz::check(raw.empty(), "nothing is read at the end");
      break;
    }
    fuzz::check(st >= LINE_OK && st <= LINE_EMPTY_K_RANGE, "line status range");
    fuzz::check(!raw.empty(), "a line has bytes");
    const size_t nl = raw.find('\n');
    fuzz::check(nl == std::string::npos || nl == raw.size() - 1, "a line ends at its first newline");
    // A byte order mark at the start of the file is not counted in the reader's limit.
    const size_t bom = joined.empty() && raw.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    joined += raw;
    if (st == LINE_OK || st == LINE_TOO_LONG) {
      fuzz::check(line.form == Form::MM || line.form == Form::FERMAT, "form");
      fuzz::check(line.bit_min >= 0 && line.bit_min < line.bit_max && line.bit_max <= 255, "bits");
      fuzz::check(tail > 0 && tail <= raw.size() && tail <= bom + WORK_LINE_CHARS, "tail");
      fuzz::check(line.comment.find('\n') == std::string::npos, "comment without line end");
      fuzz::check(line.assignment_id.find(',') == std::string::npos, "id without comma");
    }
    if (st == LINE_OK) {
      fuzz::check(raw.size() <= bom + WORK_LINE_CHARS + 1, "a valid line fits the reader");
      fuzz::check(line.k_min == 0 || line.k_max == 0 || line.k_min <= line.k_max, "k bounds in order");
      if (!have_first &&
          valid_assignment(line.form, line.exponent, line.bit_min, line.bit_max, 0)) {
        first = line;
        have_first = true;
      }
    }
  }
  fuzz::check(!std::ferror(f), "no read error");
  std::fclose(f);
  fuzz::check(joined == text, "the lines hold every byte of the file, in order");

  assignment_line found;
  const int st = get_next_assignment("worktodo.txt", 1, &found);
  if (have_first) {
    fuzz::check(st == ASSIGNMENT_FOUND, "a supported line is found");
    fuzz::check(found.exponent == first.exponent && found.bit_min == first.bit_min &&
                    found.bit_max == first.bit_max && found.form == first.form &&
                    found.k_min == first.k_min && found.k_max == first.k_max,
                "the first supported line is the one found");
  } else {
    fuzz::check(st == ASSIGNMENT_NONE, "no supported line: the queue is empty");
  }
  return 0;
}
