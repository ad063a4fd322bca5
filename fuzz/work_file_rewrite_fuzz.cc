// The work-file rewriter on a fuzzed file. The first three bytes choose the call: which valid
// line is targeted, rewrite or removal, which k bounds the caller passes; the rest is the file.
// After the call the file must differ from the old one only as the rewriter promises:
//  - not found: unchanged;
//  - rewrite: only the first matching line differs, it keeps the text after the upper bound,
//    and (upper bound in plain digits) it parses back as the same assignment with the new lower
//    bound and the same comment;
//  - removal: the first matching line is gone, and (when the caller's k_min matches too) the
//    comment and empty lines directly above it, back to the last other line above it (an
//    assignment line, valid or not) or, without one, back to the first empty line; with
//    neither, nothing above it goes;
//    a byte order mark at the start of the file stays.
// "__worktodo__.tmp" never stays behind.
#include <string>
#include <vector>

#include "config/work_file.h"
#include "config/work_file_rewrite.h"
#include "fuzz_util.h"

namespace {

struct Line {
  int status;
  std::string raw;
  assignment_line rec;
  size_t tail;
};

std::vector<Line> split(const char* name) {
  std::vector<Line> lines;
  FILE* f = std::fopen(name, "r");
  fuzz::check(f != nullptr, "work file opens");
  for (;;) {
    Line l;
    l.status = parse_assignment_line(f, &l.raw, &l.rec, &l.tail);
    if (l.status == LINE_EOF) break;
    lines.push_back(l);
  }
  std::fclose(f);
  return lines;
}

std::string join(const std::vector<Line>& lines, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; ++i) s += lines[i].raw;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_temp_folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t pick = data[0], k_choice = data[1], bit_choice = data[2];
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  fuzz::write_file("worktodo.txt", text);
  const std::vector<Line> lines = split("worktodo.txt");

  std::vector<size_t> ok;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].status == LINE_OK) ok.push_back(i);

  // The caller's assignment: taken from a valid line, or made up when there is none.
  assignment_line target;
  if (!ok.empty()) {
    target = lines[ok[(pick >> 2) % ok.size()]].rec;
  } else {
    target.form = (pick & 1) ? Form::FERMAT : Form::MM;
    target.exponent = 31;
    target.bit_min = 56;
    target.bit_max = 57;
  }
  const uint64_t k_max = (pick & 2) ? target.k_max : 0;
  const uint64_t k_min = k_choice == 0 ? 0 : k_choice == 1 ? target.k_min : target.k_min + k_choice;
  const int new_bit_min = (pick & 1) ? target.bit_min + bit_choice % 8 : 0;

  const int rc =
      new_bit_min == 0
          ? clear_assignment("worktodo.txt", {target.form, target.exponent, target.bit_min,
                                              target.bit_max, k_min, k_max})
          : modify_assignment(
                "worktodo.txt",
                {target.form, target.exponent, target.bit_min, target.bit_max, k_min, k_max},
                new_bit_min);
  const std::string after = fuzz::read_file("worktodo.txt");
  fuzz::check(!fuzz::exists("__worktodo__.tmp"), "the temporary file is gone");

  const auto matches = [&](const assignment_line& l) {
    return l.form == target.form && l.exponent == target.exponent && l.bit_min == target.bit_min &&
           l.bit_max == target.bit_max && (k_max == 0 || l.k_max == k_max);
  };
  size_t m = lines.size();
  for (size_t i : ok)
    if (matches(lines[i].rec)) {
      m = i;
      break;
    }
  if (m == lines.size()) {
    fuzz::check(rc == REWRITE_NOT_FOUND, "no match: not found");
    fuzz::check(after == text, "no match: the file is unchanged");
    return 0;
  }
  fuzz::check(rc == REWRITE_DONE, "a matching line is rewritten or removed");
  const Line& old = lines[m];
  const std::string above = join(lines, 0, m), below = join(lines, m + 1, lines.size());

  if (target.bit_min < new_bit_min && new_bit_min < target.bit_max) {
    fuzz::check(after.size() >= above.size() + below.size() &&
                    after.compare(0, above.size(), above) == 0 &&
                    after.compare(after.size() - below.size(), below.size(), below) == 0,
                "rewrite: every other line keeps its bytes");
    const std::string mid = after.substr(above.size(), after.size() - above.size() - below.size());
    const std::string rest = old.raw.substr(old.tail);
    fuzz::check(mid.size() >= rest.size() && mid.compare(mid.size() - rest.size(), rest.size(), rest) == 0,
                "rewrite: the text after the bounds is kept");
    // The upper bound is written back as plain digits. When the line had it in another
    // notation ("7e1", "0x46") the text after it may read on as part of the new number
    // ("2e1e12" becomes "20e12"); the same assignment is then promised only for lines whose
    // upper bound already stands in plain digits.
    const size_t comma = old.raw.rfind(',', old.tail - 1);
    size_t from = comma + 1;
    while (from < old.tail && (old.raw[from] == ' ' || old.raw[from] == '\t')) ++from;
    const std::string upper_text = old.raw.substr(from, old.tail - from);
    const std::string plain = std::to_string(old.rec.k_max != 0 ? old.rec.k_max : uint64_t(old.rec.bit_max));
    if (upper_text != plain) return 0;
    // Numbers written back in full ("-11" as 4294967285, "1e12" in digits) can push a line past
    // what the reader parses; it is then reported as too long and kept, and read no further here.
    if (mid.size() >= WORK_LINE_CHARS) return 0;
    fuzz::write_file("line.txt", mid);
    const std::vector<Line> re = split("line.txt");
    fuzz::check(re.size() == 1, "rewrite: one line");
    const assignment_line& r = re[0].rec;
    fuzz::check(re[0].status == LINE_OK, "rewrite: parses");
    fuzz::check(r.form == old.rec.form && r.exponent == old.rec.exponent &&
                    r.bit_min == new_bit_min && r.k_min == 0 && r.bit_max == old.rec.bit_max &&
                    r.assignment_id == old.rec.assignment_id,
                "rewrite: the same assignment with the new lower bound");
    fuzz::check(r.comment == old.rec.comment, "rewrite: the same comment");
    return 0;
  }

  // Removal: the lines that go with the match.
  size_t first_dropped = m;
  const bool k_min_matches = k_min == 0 || old.rec.k_min == k_min;
  if (k_min_matches) {
    size_t last_kept = lines.size(), first_empty = lines.size();
    for (size_t i = 0; i < m; ++i) {
      if (lines[i].status != LINE_EMPTY && lines[i].status != LINE_COMMENT) last_kept = i;
      if (lines[i].status == LINE_EMPTY && first_empty == lines.size()) first_empty = i;
    }
    if (last_kept != lines.size()) first_dropped = last_kept + 1;
    else if (first_empty != lines.size()) first_dropped = first_empty + 1;
  }
  // A byte order mark at the start of the file stays there when the first line goes.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string kept_mark = first_dropped == 0 && text.compare(0, 3, bom) == 0 ? bom : "";
  fuzz::check(after == join(lines, 0, first_dropped) + kept_mark + below,
              "removal: exactly those lines go");
  return 0;
}
