// The table of zarn.ini's keys against what the program starts from and what the users read:
// a fresh RunState holds the defaults, and README.md's table and the man page's list name every
// key in the table's order with its default and range.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/ini_keys.h"
#include "common/run_state.h"
#include "e2e_util.h"

/// A row of the table is shown by its key in the test's messages.
void PrintTo(const IniKey& k, std::ostream* os) { *os << k.name; }

namespace {

// A file that can't be opened gives an empty string and no error here. The section search in
// either reader then finds nothing and its substr call throws std::out_of_range, so the test still
// fails.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string n(int64_t v) { return std::to_string(v); }

/// README.md's table of keys: each row's key and its two cells.
struct ReadmeRow {
  std::string key, def, range;
};
// Lines are passed over until the first one that begins with "| `". From there the rows must
// follow each other directly, since the first other line ends the table.
std::vector<ReadmeRow> readme_rows() {
  const std::string text = read_file(std::string(e2e::source_dir()) + "/README.md");
  std::istringstream in(text.substr(text.find("## zarn.ini")));
  std::vector<ReadmeRow> rows;
  std::string line;
  while (std::getline(in, line) && (rows.empty() || line.rfind("| `", 0) == 0)) {
    if (line.rfind("| `", 0) != 0) continue;
    // Cells are split at " | "; an escaped "\|" inside a cell holds no spaces around it.
    std::vector<std::string> cells;
    size_t at = 2;
    for (size_t end; (end = line.find(" | ", at)) != std::string::npos; at = end + 3) cells.push_back(line.substr(at, end - at));
    // The last cell loses the closing " |". In "| `K` | 5 | 1 to 9 |", 20 characters long, the
    // cells start at 2, 8 and 12, and the last is 20 - 12 - 2 = 6 characters.
    cells.push_back(line.substr(at, line.size() - at - 2));
    // A row needs at least three cells, as they are taken by index; further ones are ignored.
    rows.push_back({cells[0].substr(1, cells[0].size() - 2), cells[1], cells[2]});
  }
  return rows;
}

/// The man page's CONFIGURATION section: each key after ".B" or ".BR" with its paragraph, its
/// words joined by single spaces.
struct ManEntry {
  std::string key, text;
};
// ".TP" announces a tag line, the tag line opens one or more entries, and the lines up to the next
// ".TP" are added to them.
std::vector<ManEntry> man_entries() {
  const std::string text = read_file(std::string(e2e::source_dir()) + "/doc/zarn.1");
  // The search starts one past this heading so that it finds the next one. If there is none, to is
  // npos and substr simply runs to the end of the text.
  const size_t from = text.find(".SH CONFIGURATION"), to = text.find(".SH", from + 1);
  std::istringstream in(text.substr(from, to - from));
  std::vector<ManEntry> entries;
  std::string line;
  bool key_next = false;
  size_t first = 0;  // the first key of the paragraph being read
  while (std::getline(in, line)) {
    if (line == ".TP") {
      key_next = true;
    } else if (key_next) {
      key_next = false;
      // Keys named on one tag line share a paragraph, so the text loop fills the entries from here
      // to the end.
      first = entries.size();
      // The macro name before the first blank is dropped. Words that don't start with a letter,
      // such as a lone comma between two keys, make no entry.
      std::istringstream words(line.substr(line.find(' ') + 1));
      for (std::string w; words >> w;)
        if (std::isalpha(static_cast<unsigned char>(w[0]))) entries.push_back({w, ""});
    } else {
      std::istringstream words(line);
      for (std::string w; words >> w;)
        for (size_t i = first; i < entries.size(); ++i) entries[i].text += (entries[i].text.empty() ? "" : " ") + w;
    }
  }
  return entries;
}

bool ranged(const IniKey& k) {
  return k.read == IniRead::SievePrimes || k.read == IniRead::Clamped || k.read == IniRead::ProcessSize ||
         k.read == IniRead::Seconds || k.read == IniRead::OptionalWhole;
}
bool text_key(const IniKey& k) { return k.field.name || k.field.pattern; }

/// A text default as README writes it: in backticks, "|" escaped.
std::string readme_text(const IniKey& k) {
  char value[256];
  // The default text serves as the format, so one with a conversion shows the class count and one
  // without prints as it stands.
  std::snprintf(value, sizeof value, k.text, ZARN_NUM_CLASSES);
  std::string out = "`";
  for (const char* c = value; *c; ++c) out += *c == '|' ? std::string("\\|") : std::string(1, *c);
  return out + "`";
}

class IniKeyDocs : public ::testing::TestWithParam<IniKey> {};

TEST_P(IniKeyDocs, ReadmeStatesDefaultAndRange) {
  const IniKey& k = GetParam();
  const std::vector<ReadmeRow> rows = readme_rows();
  // Points into rows, which must outlive it. If a key had two rows the last would count; the order
  // test below catches such a duplicate.
  const ReadmeRow* row = nullptr;
  for (const ReadmeRow& r : rows)
    if (r.key == k.name) row = &r;
  ASSERT_NE(row, nullptr) << k.name;
  if (ranged(k)) {
    // rfind at position 0 tests only the start of the cell, so a remark may follow the range.
    EXPECT_EQ(row->range.rfind(n(k.lo) + " … " + n(k.hi), 0), 0u) << row->range;
  }
  if (k.read == IniRead::Choice) {
    EXPECT_EQ(row->range.rfind("0 ", 0), 0u) << row->range;
    EXPECT_NE(row->range.find(" " + n(k.hi)), std::string::npos) << row->range;
  }
  if (text_key(k)) {
    EXPECT_NE(row->range.find(n(k.hi) + " characters"), std::string::npos) << row->range;
  }
  switch (k.read) {
    case IniRead::SievePrimes:
      EXPECT_NE(row->def.find("(" + n(k.def) + ")"), std::string::npos) << row->def;
      break;
    case IniRead::Clamped:
    case IniRead::ProcessSize:
    case IniRead::Seconds:
      // The unit "s" is spelled out: 30 with "s" must start "30 (seconds". The closing parenthesis
      // is not compared, so the cell may say more.
      EXPECT_EQ(row->def.rfind(n(k.def) + " (" + (k.unit_text == std::string("s") ? "seconds" : k.unit_text), 0), 0u)
          << row->def;
      break;
    case IniRead::Choice:
    case IniRead::OptionalChoice:
      EXPECT_EQ(row->def, n(k.def));
      break;
    case IniRead::WorkFile:
    case IniRead::Pattern:
      EXPECT_EQ(row->def, readme_text(k));
      break;
    case IniRead::Name:
      EXPECT_EQ(row->def, "none");
      break;
    case IniRead::OptionalWhole:
      EXPECT_EQ(row->def.rfind("not set", 0), 0u) << row->def;
      break;
  }
}

TEST_P(IniKeyDocs, ManPageStatesDefaultAndRange) {
  const IniKey& k = GetParam();
  const std::vector<ManEntry> entries = man_entries();
  const ManEntry* entry = nullptr;
  for (const ManEntry& e : entries)
    if (e.key == k.name) entry = &e;
  ASSERT_NE(entry, nullptr) << k.name;
  const std::string& text = entry->text;
  auto has = [&](const std::string& part) { return text.find(part) != std::string::npos; };
  if (ranged(k)) {
    EXPECT_TRUE(has(n(k.lo) + " to " + n(k.hi))) << text;
  }
  if (text_key(k) && k.read != IniRead::Pattern) {
    EXPECT_TRUE(has("at most " + n(k.hi) + " characters")) << text;
  }
  if (k.read == IniRead::WorkFile) {
    EXPECT_TRUE(has(std::string("(default ") + k.text + ")")) << text;
  }
  if (k.read == IniRead::Clamped || k.read == IniRead::ProcessSize || k.read == IniRead::Seconds ||
      k.read == IniRead::Choice || k.read == IniRead::OptionalChoice) {
    // Two wordings are accepted. The closing parenthesis in the first keeps a default of 3 from
    // being found in "(default 30)".
    EXPECT_TRUE(has("(default " + n(k.def) + ")") || has(n(k.def) + " (default)")) << text;
  }
}

// The key becomes part of the test's name, so it may hold only letters, digits and underscores and
// must be unique.
INSTANTIATE_TEST_SUITE_P(Keys, IniKeyDocs, ::testing::ValuesIn(INI_KEYS),
                         [](const ::testing::TestParamInfo<IniKey>& info) { return std::string(info.param.name); });

// Compares whole lists, so it also finds a documented key that the table doesn't hold, which the
// lookups by key above would pass over.
TEST(IniKeyDocs, BothListTheTablesKeysInItsOrder) {
  std::vector<std::string> table, readme, man;
  for (const IniKey& k : INI_KEYS) table.push_back(k.name);
  for (const ReadmeRow& r : readme_rows()) readme.push_back(r.key);
  for (const ManEntry& e : man_entries()) man.push_back(e.key);
  EXPECT_EQ(readme, table);
  EXPECT_EQ(man, table);
}

// The values are written out and not taken from INI_KEYS, so a default changed in RunState fails
// here until this list is changed too.
TEST(IniKeys, FreshSettingsHoldTheDefaults) {
  const RunState rs;
  const RunState::Settings& s = rs.settings;
  EXPECT_STREQ(s.workfile, "worktodo.txt");
  EXPECT_EQ(s.checkpoints, 1);
  EXPECT_EQ(s.checkpoint_delay, 30);
  EXPECT_EQ(s.stop_after_factor, 1);
  EXPECT_EQ(s.gpu_sieve_size, 134217728);
  EXPECT_EQ(s.gpu_sieve_primes, 82486);
  EXPECT_EQ(s.gpu_sieve_process_size, 8192);
  EXPECT_EQ(s.sieve_primes_auto, 1);
  EXPECT_EQ(s.print_mode, 0);
  EXPECT_EQ(s.time_stamp_in_results, 0);
  EXPECT_EQ(s.results_json, 0);
  EXPECT_EQ(s.host_threads, 0);
  EXPECT_EQ(s.host_sieve_bound, -1);
  EXPECT_STREQ(s.v5_user_id, "");
  EXPECT_STREQ(s.computer_id, "");
  EXPECT_STREQ(s.progress_format, "");
  EXPECT_STREQ(s.progress_header, "");
}

}  // namespace
