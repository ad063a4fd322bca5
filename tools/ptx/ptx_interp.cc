// The PTX interpreter (ptx_interp.h): the parser and decoder, then the block's execution.
#include "ptx_interp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace ptx {

namespace {

// Turns PTX text into decoded instructions and runs them on the host, one thread block at a time.
// Parser walks the module's lines once and collects global and shared symbols, and parse_entry
// goes over each kernel body twice, so that labels, registers and symbols become plain numbers in
// Instr. run_block then sets up a Block with shared memory, registers and a race shadow, and calls
// run_thread for each live thread in turn, up to its next barrier or its return. An unknown
// opcode, an access outside the known ranges or a shared-memory race ends in a thrown Error.
enum class Op : uint8_t {
  ADD32, ADD_CC, ADDC, ADDC_CC, SUB32, SUB_CC, SUBC, SUBC_CC,
  MUL_LO32, MUL_HI_U32, MUL_HI_S32, MUL_WIDE_U32, MUL_WIDE_S32,
  MAD_LO32, MAD_HI_U32, MAD_LO_CC, MAD_HI_CC, MADC_LO, MADC_HI, MADC_LO_CC, MADC_HI_CC,
  NEG32, NOT32, AND32, OR32, XOR32, SHL32, SHR_U32, SHR_S32, SHF_L, SHF_R, POPC, CLZ,
  MAX_U32, MAX_S32, REM_U32, REM_S32, DIV_S32,
  ADD64, SUB64, MUL_LO64, SHL64, SHR_U64, AND64, OR64, NOT64, REM_U64, BFI64,
  MOV, CVT_U64_U32, CVT_U64_U16, CVT_U32_U64,
  SETP, SELP,
  AND_PRED, OR_PRED, XOR_PRED, NOT_PRED,
  CVT_F32_U32, RCP_F32, FMA_F32, CVT_U32_F32,
  LD, ST, ST_V4, ATOM_INC, ATOM_OR,
  BRA, BAR, RET,
};

// GEU is the "greater, equal or unordered" test. The decoder accepts it with f32 and with no other
// type, and accepts no other comparison for f32.
enum class Cmp : uint8_t { EQ, NE, LT, LE, GT, GE, GEU };
enum class CType : uint8_t { S32, U32, S64, U64, F32 };
enum class Space : uint8_t { PARAM, GLOBAL, SHARED };

// In an address operand, kind REG means base register plus imm, and NONE means imm alone is the
// whole address. In a value operand, imm counts only when kind is IMM, and NONE reads as 0.
struct Operand {
  enum Kind : uint8_t { NONE, REG, IMM, TID, CTAID, NTID, NCTAID } kind = NONE;
  uint32_t reg = 0;
  uint64_t imm = 0;
};

struct Instr {
  Op op;
  Cmp cmp = Cmp::EQ;
  CType ctype = CType::U32;
  Space space = Space::GLOBAL;
  uint8_t width = 4;       // bytes of a memory access
  bool sign = false;       // ld.s32 and the like
  // Set by "@!%p": the instruction then runs when the predicate is zero instead of nonzero.
  bool guard_neg = false;
  int32_t guard = -1;      // predicate register, or -1
  Operand d, a, b, c, e;   // d the destination (for st: a the address, b the value)
  Operand v[4];            // st.shared.v4's values
  // An index into Entry::code, not a line number. It may equal the code's size when the label
  // stands after the last instruction.
  uint32_t target = 0;     // branch target
  uint32_t line = 0;       // line in the .ptx file
};

// Keys are whole opcode names. Signed and unsigned forms share an Op where the low 32 bits come
// out the same, as for add and mul.lo. The mov forms and cvta.to.global share MOV because each
// register is a 64-bit slot and global addresses are already host addresses. The setp, ld and
// scalar st forms are decoded by prefix in parse_entry instead.
const std::unordered_map<std::string, Op>& op_table() {
  static const std::unordered_map<std::string, Op> t = {
      {"add.s32", Op::ADD32}, {"add.u32", Op::ADD32}, {"add.cc.u32", Op::ADD_CC},
      {"addc.u32", Op::ADDC}, {"addc.cc.u32", Op::ADDC_CC}, {"sub.s32", Op::SUB32},
      {"sub.u32", Op::SUB32}, {"sub.cc.u32", Op::SUB_CC}, {"subc.u32", Op::SUBC},
      {"subc.cc.u32", Op::SUBC_CC}, {"mul.lo.s32", Op::MUL_LO32}, {"mul.lo.u32", Op::MUL_LO32},
      {"mul.hi.u32", Op::MUL_HI_U32}, {"mul.hi.s32", Op::MUL_HI_S32},
      {"mul.wide.u32", Op::MUL_WIDE_U32}, {"mul.wide.s32", Op::MUL_WIDE_S32},
      {"mad.lo.s32", Op::MAD_LO32}, {"mad.lo.u32", Op::MAD_LO32}, {"mad.hi.u32", Op::MAD_HI_U32},
      {"mad.lo.cc.u32", Op::MAD_LO_CC}, {"mad.hi.cc.u32", Op::MAD_HI_CC},
      {"madc.lo.u32", Op::MADC_LO}, {"madc.hi.u32", Op::MADC_HI},
      {"madc.lo.cc.u32", Op::MADC_LO_CC}, {"madc.hi.cc.u32", Op::MADC_HI_CC},
      {"neg.s32", Op::NEG32}, {"not.b32", Op::NOT32}, {"and.b32", Op::AND32},
      {"or.b32", Op::OR32}, {"xor.b32", Op::XOR32}, {"shl.b32", Op::SHL32},
      {"shr.u32", Op::SHR_U32}, {"shr.s32", Op::SHR_S32}, {"shf.l.wrap.b32", Op::SHF_L},
      {"shf.r.wrap.b32", Op::SHF_R}, {"popc.b32", Op::POPC}, {"clz.b32", Op::CLZ},
      {"max.u32", Op::MAX_U32}, {"max.s32", Op::MAX_S32}, {"rem.u32", Op::REM_U32},
      {"rem.s32", Op::REM_S32}, {"div.s32", Op::DIV_S32}, {"add.s64", Op::ADD64},
      {"sub.s64", Op::SUB64}, {"mul.lo.s64", Op::MUL_LO64}, {"shl.b64", Op::SHL64},
      {"shr.u64", Op::SHR_U64}, {"and.b64", Op::AND64}, {"or.b64", Op::OR64},
      {"not.b64", Op::NOT64}, {"rem.u64", Op::REM_U64}, {"bfi.b64", Op::BFI64},
      {"mov.u32", Op::MOV}, {"mov.b32", Op::MOV}, {"mov.u64", Op::MOV}, {"mov.b64", Op::MOV},
      {"mov.pred", Op::MOV}, {"mov.f32", Op::MOV}, {"cvta.to.global.u64", Op::MOV},
      {"cvt.u64.u32", Op::CVT_U64_U32}, {"cvt.u64.u16", Op::CVT_U64_U16},
      {"cvt.u32.u64", Op::CVT_U32_U64},
      {"selp.b32", Op::SELP}, {"selp.u32", Op::SELP}, {"selp.b64", Op::SELP},
      {"and.pred", Op::AND_PRED}, {"or.pred", Op::OR_PRED}, {"xor.pred", Op::XOR_PRED},
      {"not.pred", Op::NOT_PRED}, {"cvt.rn.f32.u32", Op::CVT_F32_U32},
      {"rcp.rn.f32", Op::RCP_F32}, {"fma.rn.f32", Op::FMA_F32},
      {"cvt.rzi.u32.f32", Op::CVT_U32_F32}, {"atom.global.inc.u32", Op::ATOM_INC},
      {"atom.shared.or.b32", Op::ATOM_OR}, {"bra", Op::BRA}, {"bra.uni", Op::BRA},
      {"bar.sync", Op::BAR}, {"ret", Op::RET}, {"st.shared.v4.u32", Op::ST_V4},
  };
  return t;
}

// The forms ending in _CC both read and write the flag, so they appear here and in writes_carry. A
// new carry opcode must be added to the matching lists, or the decoder's carry checks pass it by.
bool reads_carry(Op op) {
  return op == Op::ADDC || op == Op::ADDC_CC || op == Op::SUBC || op == Op::SUBC_CC ||
         op == Op::MADC_LO || op == Op::MADC_HI || op == Op::MADC_LO_CC || op == Op::MADC_HI_CC;
}
bool writes_carry(Op op) {
  return op == Op::ADD_CC || op == Op::ADDC_CC || op == Op::SUB_CC || op == Op::SUBC_CC ||
         op == Op::MAD_LO_CC || op == Op::MAD_HI_CC || op == Op::MADC_LO_CC || op == Op::MADC_HI_CC;
}
// Add and mad leave a carry in the flag, sub leaves a borrow, so parse_entry uses this to refuse a
// chain that mixes them. Plain SUB32 is absent because it does not touch the flag.
bool sub_family(Op op) {
  return op == Op::SUB_CC || op == Op::SUBC || op == Op::SUBC_CC;
}

// Strips the carriage return too, so text with CRLF line ends parses the same. A blank line gives
// an empty string.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Splits at commas outside braces and brackets, so a vector stays whole: "[%rd1], {%r1, %r2, %r3,
// %r4}" gives two operands, not five. An empty string gives no operands, which is what ret needs.
std::vector<std::string> split_operands(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (char ch : s) {
    if (ch == '{' || ch == '[') ++depth;
    if (ch == '}' || ch == ']') --depth;
    if (ch == ',' && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// Returns false rather than throwing for text that does not start like a number, so that callers
// can go on to look it up as a symbol.
bool parse_number(const std::string& s, uint64_t& v) {
  if (s.empty()) return false;
  const char* p = s.c_str();
  // A float literal is 0f and eight hex digits holding the bit pattern, so 0f3F800000 becomes
  // 0x3F800000, which is 1.0f. This must come before the integer path, which would stop at the f
  // and reject it.
  if ((s.size() == 10) && (s[0] == '0') && (s[1] == 'f' || s[1] == 'F')) {
    v = std::stoull(s.substr(2), nullptr, 16);
    return true;
  }
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  if (!(*p >= '0' && *p <= '9')) return false;
  char* end = nullptr;
  uint64_t x = (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) ? std::strtoull(p + 2, &end, 16)
                                                               : std::strtoull(p, &end, 10);
  if (*end == 'U') ++end;
  if (*end != '\0') return false;
  // Negative numbers wrap to 64-bit two's complement: -1 becomes 0xffffffffffffffff, and a 32-bit
  // instruction later cuts it to 0xffffffff.
  v = neg ? uint64_t(0) - x : x;
  return true;
}

}  // namespace

// The value goes straight into an operand's imm when an instruction names the symbol, so it must
// be final before the instruction is decoded.
struct Symbol {
  Space space;
  uint64_t value;  // shared: offset in the block's shared memory; global: host address
};

// One decoded kernel. Nothing in it changes during a run, since Block holds it by const reference
// and keeps registers, memory and program counters outside it.
struct Entry {
  std::string name;
  std::vector<std::string> param_names;
  std::vector<unsigned> param_bytes;
  std::vector<Instr> code;
  // 64-bit slots one thread needs, all register classes together; a block allocates this many
  // times its thread count.
  uint32_t regs = 0;
  size_t static_shared = 0;  // the static shared bytes; the dynamic ones start after them
  uint64_t dynamic_base = 0;
};

// Works line by line and expects one statement per line. Globals and module-wide shared symbols
// must be declared before the entry that uses them, because each entry is fully decoded when it is
// reached.
struct Parser {
  Module& m;
  std::vector<std::string> lines;
  std::map<std::string, Symbol> globals;            // module-wide .global variables
  std::vector<std::pair<std::string, size_t>> shared_decls;  // module-wide static .shared
  std::vector<std::pair<std::string, size_t>> shared_align;
  // Name of the .extern .shared array, which has no size of its own; each entry places it right
  // after its static shared bytes.
  std::string dynamic_name;

  // Takes a zero-based index into lines and reports it counted from one.
  [[noreturn]] void fail(size_t line, const std::string& what) {
    throw Error("ptx line " + std::to_string(line + 1) + ": " + what);
  }

  // Reads word by word, skipping those that start with a dot, until the name with its brackets.
  // ".shared .align 16 .b8 NAME[1024];" gives NAME, 1024 bytes and alignment 16, and empty
  // brackets give 0 bytes. A declaration without brackets returns false, which the callers turn
  // into an error.
  static bool decl_array(const std::string& s, std::string& name, size_t& bytes, size_t& align) {
    // ".shared .align 16 .b8 NAME[1024];"  ".global .align 4 .b8 NAME[2156] = {...};"
    std::istringstream in(s);
    std::string w;
    align = 1;
    while (in >> w) {
      if (w == ".align") {
        in >> align;
        continue;
      }
      if (w[0] == '.') continue;
      const size_t lb = w.find('['), rb = w.find(']');
      if (lb == std::string::npos || rb == std::string::npos) return false;
      name = w.substr(0, lb);
      bytes = rb > lb + 1 ? std::stoull(w.substr(lb + 1, rb - lb - 1)) : 0;
      return true;
    }
    return false;
  }

  // Lines that match no known prefix are passed over without an error, while functions, local
  // memory and constant memory are refused by name.
  void parse() {
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string s = trim(lines[i]);
      if (s.rfind(".global ", 0) == 0) {
        std::string name;
        size_t bytes, align;
        if (!decl_array(s, name, bytes, align)) fail(i, "unsupported .global declaration");
        // Starts zeroed, so an initializer shorter than the array leaves the rest at 0. Each
        // listed number fills one byte.
        std::vector<uint8_t> data(bytes, 0);
        const size_t lb = s.find('{'), rb = s.rfind('}');
        if (lb != std::string::npos) {
          std::istringstream in(s.substr(lb + 1, rb - lb - 1));
          std::string tok;
          size_t at = 0;
          while (std::getline(in, tok, ',')) {
            if (at >= bytes) fail(i, "initializer longer than " + name);
            data[at++] = uint8_t(std::stoul(trim(tok)));
          }
        }
        m.globals_.push_back(std::move(data));
        // The address is taken after the move into globals_, and decoding copies it into operands
        // as a plain number. The bytes must therefore stay at this address for as long as the
        // module's entries can run.
        globals[name] = Symbol{Space::GLOBAL, uint64_t(uintptr_t(m.globals_.back().data()))};
      } else if (s.rfind(".shared ", 0) == 0 || s.rfind(".extern .shared ", 0) == 0) {
        std::string name;
        size_t bytes, align;
        if (!decl_array(s, name, bytes, align)) fail(i, "unsupported .shared declaration");
        if (s.rfind(".extern", 0) == 0)
          dynamic_name = name;
        else
          shared_decls.push_back({name, bytes}), shared_align.push_back({name, align});
      } else if (s.rfind(".visible .entry ", 0) == 0) {
        // parse_entry returns the line of the closing brace, and the loop's increment steps past
        // it.
        i = parse_entry(i);
      } else if (s.rfind(".func", 0) == 0 || s.rfind(".visible .func", 0) == 0 ||
                 s.rfind(".local", 0) == 0 || s.rfind(".const", 0) == 0) {
        fail(i, "unsupported declaration (functions, local and constant memory): " + s.substr(0, 60));
      }
    }
  }

  // Takes the index of the ".visible .entry" line and returns that of the body's closing brace.
  // The entry joins the module only at the end, so a kernel that fails to decode is never stored.
  size_t parse_entry(size_t i) {
    auto e = std::make_unique<Entry>();
    {
      const std::string s = trim(lines[i]);
      const size_t a = std::string(".visible .entry ").size();
      e->name = s.substr(a, s.find('(') - a);
    }
    ++i;
    // One parameter per line, up to a line starting with a closing parenthesis. The last word that
    // is neither a directive nor an alignment number is the name.
    for (; i < lines.size(); ++i) {  // parameters
      const std::string s = trim(lines[i]);
      if (s[0] == ')') break;
      if (s.rfind(".param", 0) != 0) fail(i, "unexpected line in the parameter list");
      std::istringstream in(s);
      std::string w, type, name;
      size_t bytes = 0;
      while (in >> w) {
        if (w == ".param") continue;
        if (w == ".align") {
          in >> w;
          continue;
        }
        if (w[0] == '.') {
          type = w;
          continue;
        }
        name = w;
      }
      if (!name.empty() && name.back() == ',') name.pop_back();
      const size_t lb = name.find('[');
      if (lb != std::string::npos) {
        // stoul stops at the closing bracket, so "name[12]" gives 12 bytes.
        bytes = std::stoul(name.substr(lb + 1));
        name = name.substr(0, lb);
      } else {
        bytes = type == ".u64" || type == ".b64" || type == ".s64" ? 8 : 4;
      }
      e->param_names.push_back(name);
      e->param_bytes.push_back(unsigned(bytes));
    }
    // The body: first pass for registers, labels and local shared declarations.
    size_t body_start = 0, body_end = 0;
    for (size_t j = i; j < lines.size(); ++j) {
      const std::string s = trim(lines[j]);
      // body_start holds the line after the brace, so it is at least 1 and 0 can stand for "not
      // found yet". Both braces must stand alone on their lines.
      if (s == "{" && !body_start) body_start = j + 1;
      if (s == "}" && body_start) {
        body_end = j;
        break;
      }
    }
    if (!body_start || !body_end) fail(i, "entry without a body");
    // Maps a class prefix such as %r or %rd to its first slot. All classes share one flat array:
    // with %p<3> declared first and %r<10> next, %p starts at 0, %r at 3, and %r4 is slot 7 of 13.
    std::map<std::string, uint32_t> reg_base;
    std::map<std::string, uint32_t> labels;
    std::vector<std::pair<std::string, size_t>> local_shared;
    std::vector<size_t> local_align;
    uint32_t nregs = 0, ninstr = 0;
    // Labels are gathered before any decoding so that a branch can point forward.
    for (size_t j = body_start; j < body_end; ++j) {
      const std::string s = trim(lines[j]);
      if (s.empty() || s.rfind("//", 0) == 0) continue;
      if (s.rfind(".reg ", 0) == 0) {
        const size_t lt = s.find('<'), pc = s.rfind('%');
        if (lt == std::string::npos || pc == std::string::npos) fail(j, "unsupported .reg");
        const std::string cls = s.substr(pc, lt - pc);
        reg_base[cls] = nregs;
        nregs += uint32_t(std::stoul(s.substr(lt + 1)));
        continue;
      }
      if (s.rfind(".shared ", 0) == 0) {
        std::string name;
        size_t bytes, align;
        if (!decl_array(s, name, bytes, align)) fail(j, "unsupported .shared declaration");
        local_shared.push_back({name, bytes});
        local_align.push_back(align);
        continue;
      }
      if (s[0] == '.') continue;  // .pragma and the like
      if (s.back() == ':') {
        // A label's value is the index of the next instruction.
        labels[s.substr(0, s.size() - 1)] = ninstr;
        continue;
      }
      // This count must match the instructions the second pass pushes into code. Both passes
      // therefore skip the same lines: blanks, comments, directives and labels. A line skipped in
      // one pass alone would shift every later branch target.
      ++ninstr;
    }
    e->regs = nregs;
    // Shared layout: the static symbols this entry uses, in order, then the dynamic bytes.
    std::map<std::string, Symbol> shared;
    uint64_t off = 0;
    // Gives a symbol an offset only if its name occurs in the body outside a .shared declaration,
    // so module-wide arrays that belong to other kernels take no space in this one.
    auto place = [&](const std::string& name, size_t bytes, size_t align) {
      bool used = false;
      for (size_t j = body_start; j < body_end && !used; ++j)
        used = lines[j].find(name) != std::string::npos && trim(lines[j]).rfind(".shared", 0) != 0;
      if (!used) return;
      // Rounds up to the alignment: offset 10 with alignment 16 becomes (10 + 15) / 16 * 16 = 16.
      off = (off + align - 1) / align * align;
      shared[name] = Symbol{Space::SHARED, off};
      off += bytes;
    };
    for (size_t k = 0; k < shared_decls.size(); ++k)
      place(shared_decls[k].first, shared_decls[k].second, shared_align[k].second);
    for (size_t k = 0; k < local_shared.size(); ++k)
      place(local_shared[k].first, local_shared[k].second, local_align[k]);
    // The dynamic part starts on a 16-byte boundary, which lets a vector store hit its first
    // bytes, since ST_V4 demands addresses divisible by 16.
    off = (off + 15) / 16 * 16;
    e->static_shared = size_t(off);
    e->dynamic_base = off;
    if (!dynamic_name.empty()) shared[dynamic_name] = Symbol{Space::SHARED, off};

    // Splits a register name into its letters and number, so %rd12 looks up %rd and adds 12. It
    // returns false for an unknown class or a missing number and leaves the message to the caller.
    // The check against nregs keeps the index inside the thread's part of the register array.
    auto reg_of = [&](size_t j, const std::string& s, uint32_t& out) {
      size_t k = 1;
      while (k < s.size() && std::isalpha(static_cast<unsigned char>(s[k]))) ++k;
      const auto it = reg_base.find(s.substr(0, k));
      if (it == reg_base.end() || k == s.size()) return false;
      out = it->second + uint32_t(std::stoul(s.substr(k)));
      if (out >= nregs) fail(j, "register out of its declaration: " + s);
      return true;
    };
    // Shared names are looked up first, so they hide a global of the same name.
    auto symbol_value = [&](const std::string& s, uint64_t& v) {
      auto it = shared.find(s);
      if (it != shared.end()) return v = it->second.value, true;
      auto g = globals.find(s);
      if (g != globals.end()) return v = g->second.value, true;
      return false;
    };
    // The special registers are matched before the general % case, which would look for them among
    // the declared classes and fail.
    auto operand = [&](size_t j, const std::string& s) {
      Operand o;
      if (s == "%tid.x") o.kind = Operand::TID;
      else if (s == "%ctaid.x") o.kind = Operand::CTAID;
      else if (s == "%ntid.x") o.kind = Operand::NTID;
      else if (s == "%nctaid.x") o.kind = Operand::NCTAID;
      else if (s[0] == '%') {
        if (!reg_of(j, s, o.reg)) fail(j, "unsupported register " + s);
        o.kind = Operand::REG;
      } else if (parse_number(s, o.imm) || symbol_value(s, o.imm)) {
        o.kind = Operand::IMM;
      } else {
        fail(j, "unsupported operand " + s);
      }
      return o;
    };
    // [base+off], [sym+off], [N]: base in o (REG or NONE), the offset in o.imm
    auto address = [&](size_t j, const std::string& s, Space space, Operand& o) {
      if (s.size() < 2 || s.front() != '[' || s.back() != ']') fail(j, "unsupported address " + s);
      std::string in = s.substr(1, s.size() - 2);
      uint64_t offset = 0;
      const size_t plus = in.find('+');
      if (plus != std::string::npos) {
        // The offset may be negative, as in [%rd1+-8]: it is parsed to 2^64 - 8, and unsigned wrap
        // in the later addition turns base 100 into 92.
        if (!parse_number(in.substr(plus + 1), offset)) fail(j, "unsupported address " + s);
        in = in.substr(0, plus);
      }
      o = Operand{};
      uint64_t v = 0;
      if (in[0] == '%') {
        if (!reg_of(j, in, o.reg)) fail(j, "unsupported address " + s);
        o.kind = Operand::REG;
      } else if (space == Space::PARAM) {
        const auto it = std::find(e->param_names.begin(), e->param_names.end(), in);
        if (it == e->param_names.end()) fail(j, "unknown parameter " + in);
        size_t at = 0;
        // Parameters get virtual addresses 0, 16, 32 and so on, whatever their size. The LD case
        // divides by the same 16 to find the slot again, so the two must change together.
        for (auto p = e->param_names.begin(); p != it; ++p) at += 16;  // 16 bytes a slot
        v = at;
        o.kind = Operand::NONE;
      } else if (parse_number(in, v) || symbol_value(in, v)) {
        o.kind = Operand::NONE;
      } else {
        fail(j, "unsupported address " + s);
      }
      o.imm = v + offset;
    };

    // These follow the carry flag through the text while decoding, so a broken chain is refused at
    // load time. run_thread keeps the flag's actual value.
    bool in_asm = false, carry_set = false, carry_sub = false;
    for (size_t j = body_start; j < body_end; ++j) {
      const std::string s = trim(lines[j]);
      if (s.empty()) continue;
      if (s.rfind("//", 0) == 0) {
        // The begin and end comments carry meaning here: without them in the text, each
        // instruction that uses the carry is refused.
        if (s.find("begin inline asm") != std::string::npos) in_asm = true, carry_set = false;
        if (s.find("end inline asm") != std::string::npos) in_asm = false, carry_set = false;
        continue;
      }
      if (s[0] == '.' || s.back() == ':') continue;
      if (s.back() != ';') fail(j, "unsupported line " + s.substr(0, 60));
      std::string body = trim(s.substr(0, s.size() - 1));
      Instr ins;
      ins.line = uint32_t(j + 1);
      // Splits a guard such as "@!%p1 bra L" into the predicate's slot, the negation and the
      // instruction that remains.
      if (body[0] == '@') {
        const size_t sp = body.find_first_of(" \t");
        std::string g = body.substr(1, sp - 1);
        if (g[0] == '!') ins.guard_neg = true, g = g.substr(1);
        uint32_t r;
        if (!reg_of(j, g, r)) fail(j, "unsupported guard " + g);
        ins.guard = int32_t(r);
        body = trim(body.substr(sp));
      }
      const size_t sp = body.find_first_of(" \t");
      const std::string opname = body.substr(0, sp);
      const std::string rest = sp == std::string::npos ? "" : trim(body.substr(sp));
      // Counts occurrences in the text, not executions.
      ++m.opcodes_[opname];
      std::vector<std::string> ops = split_operands(rest);
      const auto& table = op_table();
      auto it = table.find(opname);
      // The table comes before the prefixes because st.shared.v4.u32 also starts with "st." and is
      // not among the forms listed there.
      if (it != table.end()) {
        ins.op = it->second;
      } else if (opname.rfind("setp.", 0) == 0) {
        ins.op = Op::SETP;
        std::istringstream parts(opname.substr(5));
        std::string cmp, type;
        std::getline(parts, cmp, '.');
        std::getline(parts, type, '.');
        static const std::map<std::string, Cmp> cmps = {{"eq", Cmp::EQ}, {"ne", Cmp::NE}, {"lt", Cmp::LT},
                                                        {"le", Cmp::LE}, {"gt", Cmp::GT}, {"ge", Cmp::GE},
                                                        {"geu", Cmp::GEU}};
        static const std::map<std::string, CType> types = {
            {"s32", CType::S32}, {"u32", CType::U32}, {"b32", CType::U32}, {"s64", CType::S64},
            {"u64", CType::U64}, {"b64", CType::U64}, {"f32", CType::F32}};
        auto c = cmps.find(cmp);
        auto t = types.find(type);
        // The second getline reaches the end of the string only if nothing follows the type, so
        // setp.lt.u32 passes, while a name with a further part, such as setp.lt.and.u32, is
        // refused.
        if (c == cmps.end() || t == types.end() || !parts.eof() ||
            (c->second == Cmp::GEU) != (t->second == CType::F32))
          fail(j, "unsupported instruction " + opname);
        ins.cmp = c->second;
        ins.ctype = t->second;
      } else if (opname.rfind("ld.", 0) == 0 || opname.rfind("st.", 0) == 0) {
        ins.op = opname[0] == 'l' ? Op::LD : Op::ST;
        // A closed list of the accepted forms, with the memory space, the width in bytes and the
        // sign flag of each. A form not listed stops the load instead of running with a guessed
        // width.
        static const std::map<std::string, std::pair<Space, std::pair<uint8_t, bool>>> forms = {
            {"ld.param.u32", {Space::PARAM, {4, false}}},  {"ld.param.u64", {Space::PARAM, {8, false}}},
            {"ld.global.u32", {Space::GLOBAL, {4, false}}}, {"ld.global.s32", {Space::GLOBAL, {4, true}}},
            {"ld.global.nc.u32", {Space::GLOBAL, {4, false}}}, {"ld.global.u16", {Space::GLOBAL, {2, false}}},
            {"ld.global.u8", {Space::GLOBAL, {1, false}}}, {"ld.global.u64", {Space::GLOBAL, {8, false}}},
            {"ld.shared.u32", {Space::SHARED, {4, false}}}, {"ld.shared.u16", {Space::SHARED, {2, false}}},
            {"ld.shared.u8", {Space::SHARED, {1, false}}}, {"st.global.u32", {Space::GLOBAL, {4, false}}},
            {"st.global.u16", {Space::GLOBAL, {2, false}}}, {"st.global.u8", {Space::GLOBAL, {1, false}}},
            {"st.global.u64", {Space::GLOBAL, {8, false}}}, {"st.shared.u32", {Space::SHARED, {4, false}}},
            {"st.shared.u16", {Space::SHARED, {2, false}}}, {"st.shared.u8", {Space::SHARED, {1, false}}},
        };
        auto f = forms.find(opname);
        if (f == forms.end()) fail(j, "unsupported instruction " + opname);
        ins.space = f->second.first;
        ins.width = f->second.second.first;
        ins.sign = f->second.second.second;
      } else {
        fail(j, "unsupported instruction " + opname);
      }
      // Operands.
      auto need = [&](size_t n) {
        if (ops.size() != n) fail(j, "unexpected operands of " + opname);
      };
      switch (ins.op) {
        case Op::BRA: {
          need(1);
          auto l = labels.find(ops[0]);
          if (l == labels.end()) fail(j, "unknown label " + ops[0]);
          ins.target = l->second;
          break;
        }
        case Op::BAR:
          need(1);
          if (ops[0] != "0") fail(j, "bar.sync with a barrier other than 0");
          break;
        case Op::RET:
          need(0);
          break;
        case Op::LD:
          need(2);
          ins.d = operand(j, ops[0]);
          address(j, ops[1], ins.space, ins.a);
          break;
        case Op::ST:
          need(2);
          address(j, ops[0], ins.space, ins.a);
          ins.b = operand(j, ops[1]);
          break;
        case Op::ST_V4: {
          need(2);
          ins.space = Space::SHARED;
          ins.width = 16;
          address(j, ops[0], ins.space, ins.a);
          std::string v = ops[1];
          if (v.front() != '{' || v.back() != '}') fail(j, "unsupported vector " + v);
          auto vs = split_operands(v.substr(1, v.size() - 2));
          if (vs.size() != 4) fail(j, "unsupported vector " + v);
          for (int k = 0; k < 4; ++k) ins.v[k] = operand(j, vs[k]);
          break;
        }
        case Op::ATOM_INC:
        case Op::ATOM_OR:
          need(3);
          ins.space = ins.op == Op::ATOM_INC ? Space::GLOBAL : Space::SHARED;
          ins.d = operand(j, ops[0]);
          address(j, ops[1], ins.space, ins.a);
          ins.b = operand(j, ops[2]);
          break;
        default: {
          if (ops.empty() || ops.size() > 5) fail(j, "unexpected operands of " + opname);
          // Operands fill the slots in PTX order: destination, then up to four sources. bfi needs
          // all five, with the position in c and the length in e. A slot not given stays NONE.
          Operand* slots[5] = {&ins.d, &ins.a, &ins.b, &ins.c, &ins.e};
          for (size_t k = 0; k < ops.size(); ++k) *slots[k] = operand(j, ops[k]);
          if (ins.d.kind != Operand::REG) fail(j, "destination is not a register: " + opname);
        }
      }
      // The carry flag lives within one asm block only.
      if (reads_carry(ins.op)) {
        if (!in_asm) fail(j, opname + " reads a carry outside an inline asm block");
        if (!carry_set) fail(j, opname + " reads a carry no instruction of its asm block wrote");
        if (carry_sub != sub_family(ins.op))
          fail(j, opname + " reads the carry of the other family (add/mad vs sub)");
      }
      if (writes_carry(ins.op)) {
        if (!in_asm) fail(j, opname + " writes a carry outside an inline asm block");
        carry_set = true;
        carry_sub = sub_family(ins.op);
      }
      e->code.push_back(ins);
    }
    m.entries_[e->name] = std::move(e);
    return body_end;
  }
};

// Parses the whole text at once, and an Error from the parser leaves no Module behind.
Module::Module(const std::string& text) {
  Parser p{*this, {}, {}, {}, {}, {}};
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) p.lines.push_back(line);
  p.parse();
}

// Defined here because entries_ owns Entry objects through unique_ptr, and Entry must be a
// complete type where they are destroyed.
Module::~Module() = default;

std::unique_ptr<Module> Module::load_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return std::make_unique<Module>(ss.str());
}

std::vector<std::string> Module::entry_names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// Returns null for an unknown name. The module keeps ownership, so the pointer must not outlive
// it.
const Entry* Module::find(const std::string& mangled) const {
  auto it = entries_.find(mangled);
  return it == entries_.end() ? nullptr : it->second.get();
}

std::string entry_name(const Entry& e) { return e.name; }
std::vector<unsigned> param_sizes(const Entry& e) { return e.param_bytes; }

// Records the half-open range [base, base + bytes) and nothing else. The caller must keep the
// buffer alive while blocks run, as kernels read and write it directly.
void Memory::add(const void* base, size_t bytes, bool writable) {
  const uint64_t lo = uint64_t(uintptr_t(base));
  ranges_.push_back(Range{lo, lo + bytes, writable});
}

// The whole access must lie inside a single range; two ranges that touch are not joined. The first
// range that holds it decides, so a write that falls in a read-only range is refused even if a
// later range would allow it.
void Memory::check(uint64_t addr, unsigned bytes, bool write, const char* what) const {
  for (const Range& r : ranges_)
    if (addr >= r.lo && addr + bytes <= r.hi) {
      if (write && !r.writable) break;
      return;
    }
  std::ostringstream os;
  os << what << ": global " << (write ? "write" : "read") << " of " << bytes << " bytes at 0x"
     << std::hex << addr << " outside the launch's buffers";
  throw Error(os.str());
}

namespace {

/// Per byte of shared memory, who touched it since the last barrier.
struct ShadowByte {
  int16_t writer = -1, reader = -1, atomic = -1;  // a thread, -1 none, -2 several
};

// The state of one block during one run_block call. It is built by aggregate initialization there,
// so the order of the fields must match that list.
struct Block {
  const Module& m;
  const Entry& e;
  const Launch& l;
  const Memory& mem;
  unsigned block_idx;
  std::vector<uint8_t> shared;
  std::vector<ShadowByte> shadow;
  // Thread t owns the e.regs slots starting at t * e.regs. Values survive barriers because they
  // live here and not in run_thread.
  std::vector<uint64_t> regs;
  Stats& stats;
  // An absolute limit for stats.instructions, not a remaining amount.
  uint64_t budget;
  std::vector<std::pair<uint64_t, uint64_t>> global_vars;

  [[noreturn]] void fail(const Instr& in, unsigned t, const std::string& what) {
    std::ostringstream os;
    os << e.name << " line " << in.line << ", block " << block_idx << " thread " << t << ": " << what;
    throw Error(os.str());
  }

  // Checks bounds and then compares each byte with its shadow. Threads run one after another, so a
  // conflict never shows up as a wrong value by itself; the shadow finds it from who touched the
  // byte since the last barrier. Values are not compared, so two threads writing the same value
  // still count as a race.
  void shared_access(const Instr& in, unsigned t, uint64_t addr, unsigned bytes, int kind) {
    // kind 0 read, 1 write, 2 atomic
    if (addr + bytes > shared.size() || addr + bytes < addr) {
      std::ostringstream os;
      os << "shared access of " << bytes << " bytes at " << addr << " outside the block's "
         << shared.size() << " bytes";
      fail(in, t, os.str());
    }
    const int16_t me = int16_t(t);
    for (unsigned k = 0; k < bytes; ++k) {
      ShadowByte& s = shadow[addr + k];
      // -2, meaning several threads, also counts as another thread. A thread that read a byte
      // along with others therefore still races when it writes it.
      auto other = [&](int16_t who) { return who != -1 && who != me; };
      bool race = false;
      // A read beside another thread's atom.shared.or is no race: the only shared atomic is an
      // OR, which sets bits and clears none between barriers (a test before the OR, as the
      // sieve's marks do, sees a bit set or not yet, and ORs then).
      if (kind == 0) {
        race = other(s.writer);
        s.reader = s.reader == -1 || s.reader == me ? me : int16_t(-2);
      } else if (kind == 1) {
        race = other(s.writer) || other(s.reader) || other(s.atomic);
        // One thread id is enough here, since a second writer is a race and throws before the next
        // access.
        s.writer = me;
      } else {
        race = other(s.writer);
        s.atomic = s.atomic == -1 || s.atomic == me ? me : int16_t(-2);
      }
      if (race) {
        std::ostringstream os;
        os << "shared-memory race at byte " << addr + k << " between barriers (";
        os << (kind == 0 ? "read" : kind == 1 ? "write" : "atomic") << " after ";
        os << "thread " << (s.writer >= 0 ? s.writer : s.reader >= 0 ? s.reader : s.atomic) << ")";
        fail(in, t, os.str());
      }
    }
  }

  // Turns a kernel address into a host pointer after checking it. Reads inside the module's own
  // .global variables pass without a launch range; writes must always match one.
  uint8_t* global_ptr(const Instr& in, unsigned t, uint64_t addr, unsigned bytes, bool write) {
    // Logged before the check, so a refused write is in the log too. The last field marks atomic
    // increments.
    if (write && mem.track_writes) mem.writes.push_back({addr, bytes, in.op == Op::ATOM_INC});
    bool own = false;
    for (const auto& g : global_vars) own = own || (!write && addr >= g.first && addr + bytes <= g.second);
    if (!own) {
      try {
        mem.check(addr, bytes, write, e.name.c_str());
      } catch (const Error& err) {
        // Rethrows with the kernel, line, block and thread, which Memory::check does not know.
        fail(in, t, err.what());
      }
    }
    return reinterpret_cast<uint8_t*>(uintptr_t(addr));
  }

  // Returns true at a barrier, false at ret.
  bool run_thread(unsigned t, uint32_t& pc) {
    uint64_t* r = regs.data() + size_t(t) * e.regs;
    bool cf = false;
    const Instr* code = e.code.data();
    const uint32_t n = uint32_t(e.code.size());
    auto val = [&](const Operand& o) -> uint64_t {
      switch (o.kind) {
        case Operand::REG: return r[o.reg];
        case Operand::IMM: return o.imm;
        case Operand::TID: return t;
        case Operand::CTAID: return block_idx;
        case Operand::NTID: return l.threads;
        case Operand::NCTAID: return l.blocks;
        default: return 0;
      }
    };
    // Floats live in registers as bit patterns. memcpy reinterprets them without breaking the
    // aliasing rules, and bits below is the inverse and clears the upper half.
    auto f32 = [](uint64_t x) {
      float f;
      uint32_t w = uint32_t(x);
      std::memcpy(&f, &w, 4);
      return f;
    };
    auto bits = [](float f) {
      uint32_t w;
      std::memcpy(&w, &f, 4);
      return uint64_t(w);
    };
    while (true) {
      // Reached when the last instruction is not a ret or when a branch goes to a label at the
      // very end.
      if (pc >= n) fail(code[n - 1], t, "ran past the end of the kernel");
      const Instr& in = code[pc++];
      // Counted before the guard is tested, so skipped instructions use up budget as well and a
      // loop of them still ends.
      if (++stats.instructions > budget) fail(in, t, "instruction budget spent (an endless loop?)");
      // Skips when the predicate's truth equals the negation: for @!%p1 with p1 = 1 both sides are
      // true and the instruction is passed over.
      if (in.guard >= 0 && ((r[in.guard] != 0) == in.guard_neg)) continue;
      // Sources are copied before d is written, so an instruction may name the same register as
      // source and destination.
      const uint64_t a = val(in.a), b = val(in.b), c = val(in.c);
      const uint32_t a32 = uint32_t(a), b32 = uint32_t(b), c32 = uint32_t(c);
      uint64_t& d = r[in.d.reg];
      switch (in.op) {
        case Op::ADD32: d = uint32_t(a32 + b32); break;
        // The sum is formed in 64 bits so that bit 32 is the carry: 0xffffffff + 1 gives d = 0 and
        // cf = 1.
        case Op::ADD_CC: { uint64_t s = uint64_t(a32) + b32; d = uint32_t(s); cf = s >> 32; break; }
        case Op::ADDC: d = uint32_t(a32 + b32 + cf); break;
        case Op::ADDC_CC: { uint64_t s = uint64_t(a32) + b32 + cf; d = uint32_t(s); cf = s >> 32; break; }
        case Op::SUB32: d = uint32_t(a32 - b32); break;
        case Op::SUB_CC: d = uint32_t(a32 - b32); cf = a32 < b32; break;
        case Op::SUBC: d = uint32_t(a32 - b32 - cf); break;
        // The borrow is added to b in 64 bits so it cannot wrap. With a = 0, b = 0xffffffff and cf
        // = 1, s is 2^32, d is 0 and the borrow stays 1; in 32 bits s would be 0 and the borrow
        // would be lost.
        case Op::SUBC_CC: { uint64_t s = uint64_t(b32) + cf; d = uint32_t(a32 - s); cf = a32 < s; break; }
        case Op::MUL_LO32: d = uint32_t(a32 * b32); break;
        case Op::MUL_HI_U32: d = uint32_t((uint64_t(a32) * b32) >> 32); break;
        // Both factors are widened with their sign first: -1 times 2 has the high word 0xffffffff,
        // where the unsigned form gives 1.
        case Op::MUL_HI_S32: d = uint32_t(uint64_t(int64_t(int32_t(a32)) * int32_t(b32)) >> 32); break;
        case Op::MUL_WIDE_U32: d = uint64_t(a32) * b32; break;
        case Op::MUL_WIDE_S32: d = uint64_t(int64_t(int32_t(a32)) * int32_t(b32)); break;
        case Op::MAD_LO32: d = uint32_t(a32 * b32 + c32); break;
        case Op::MAD_HI_U32: d = uint32_t(((uint64_t(a32) * b32) >> 32) + c32); break;
        // The product is cut to 32 bits before c is added, so the carry comes from the addition
        // alone and not from the product's high half.
        case Op::MAD_LO_CC: { uint64_t s = uint64_t(uint32_t(a32 * b32)) + c32; d = uint32_t(s); cf = s >> 32; break; }
        case Op::MAD_HI_CC: { uint64_t s = ((uint64_t(a32) * b32) >> 32) + c32; d = uint32_t(s); cf = s >> 32; break; }
        case Op::MADC_LO: d = uint32_t(a32 * b32 + c32 + cf); break;
        case Op::MADC_HI: d = uint32_t(((uint64_t(a32) * b32) >> 32) + c32 + cf); break;
        case Op::MADC_LO_CC: { uint64_t s = uint64_t(uint32_t(a32 * b32)) + c32 + cf; d = uint32_t(s); cf = s >> 32; break; }
        case Op::MADC_HI_CC: { uint64_t s = ((uint64_t(a32) * b32) >> 32) + c32 + cf; d = uint32_t(s); cf = s >> 32; break; }
        case Op::NEG32: d = uint32_t(0u - a32); break;
        case Op::NOT32: d = uint32_t(~a32); break;
        case Op::AND32: d = a32 & b32; break;
        case Op::OR32: d = a32 | b32; break;
        case Op::XOR32: d = a32 ^ b32; break;
        // A C++ shift by the full width or more is undefined, so large counts are handled apart
        // and give 0, as PTX clamps them.
        case Op::SHL32: d = b32 >= 32 ? 0 : uint32_t(a32 << b32); break;
        case Op::SHR_U32: d = b32 >= 32 ? 0 : a32 >> b32; break;
        // Counts above 31 act as 31, which fills the result with the sign bit.
        case Op::SHR_S32: d = uint32_t(int32_t(a32) >> (b32 >= 32 ? 31 : b32)); break;
        // Shifts the pair b:a left and keeps the upper word. a = 0x80000000, b = 1, c = 4 gives
        // 0x10 | 0x8 = 0x18. A zero count is split off because a32 >> 32 would be undefined.
        case Op::SHF_L: { unsigned s = c32 & 31; d = s ? uint32_t((b32 << s) | (a32 >> (32 - s))) : b32; break; }
        case Op::SHF_R: { unsigned s = c32 & 31; d = s ? uint32_t((a32 >> s) | (b32 << (32 - s))) : a32; break; }
        case Op::POPC: d = uint32_t(__builtin_popcount(a32)); break;
        // __builtin_clz is undefined for 0, so the 32 is supplied here.
        case Op::CLZ: d = a32 ? uint32_t(__builtin_clz(a32)) : 32u; break;
        case Op::MAX_U32: d = std::max(a32, b32); break;
        case Op::MAX_S32: d = uint32_t(std::max(int32_t(a32), int32_t(b32))); break;
        // Zero is caught first because dividing by it on the host is undefined and could end the
        // whole process instead of naming the kernel line.
        case Op::REM_U32: if (!b32) fail(in, t, "division by zero"); d = a32 % b32; break;
        case Op::REM_S32: if (!b32) fail(in, t, "division by zero"); d = uint32_t(int32_t(a32) % int32_t(b32)); break;
        case Op::DIV_S32: if (!b32) fail(in, t, "division by zero"); d = uint32_t(int32_t(a32) / int32_t(b32)); break;
        case Op::ADD64: d = a + b; break;
        case Op::SUB64: d = a - b; break;
        case Op::MUL_LO64: d = a * b; break;
        case Op::SHL64: d = b32 >= 64 ? 0 : a << b32; break;
        case Op::SHR_U64: d = b32 >= 64 ? 0 : a >> b32; break;
        case Op::AND64: d = a & b; break;
        case Op::OR64: d = a | b; break;
        case Op::NOT64: d = ~a; break;
        case Op::REM_U64: if (!b) fail(in, t, "division by zero"); d = a % b; break;
        // Puts the low len bits of a into b at position pos. With a = 5, b = 0xffff, pos = 4, len
        // = 4 the mask is 0xf0 and the result 0xff0f | 0x50 = 0xff5f. Lengths and positions of 64
        // or more get their own branches, since those shifts would be undefined.
        case Op::BFI64: {
          const unsigned pos = c32 & 0xff, len = uint32_t(val(in.e)) & 0xff;
          uint64_t mask = len >= 64 ? ~uint64_t(0) : ((uint64_t(1) << len) - 1);
          mask = pos >= 64 ? 0 : mask << pos;
          d = pos >= 64 ? b : ((b & ~mask) | ((a << pos) & mask));
          break;
        }
        case Op::MOV: d = a; break;
        case Op::CVT_U64_U32: d = a32; break;
        case Op::CVT_U64_U16: d = a & 0xffff; break;
        case Op::CVT_U32_U64: d = uint32_t(a); break;
        case Op::SETP: {
          bool p = false;
          switch (in.ctype) {
            case CType::S32: { int32_t x = int32_t(a32), y = int32_t(b32);
              p = in.cmp == Cmp::EQ ? x == y : in.cmp == Cmp::NE ? x != y : in.cmp == Cmp::LT ? x < y
                : in.cmp == Cmp::LE ? x <= y : in.cmp == Cmp::GT ? x > y : x >= y; break; }
            case CType::U32: { uint32_t x = a32, y = b32;
              p = in.cmp == Cmp::EQ ? x == y : in.cmp == Cmp::NE ? x != y : in.cmp == Cmp::LT ? x < y
                : in.cmp == Cmp::LE ? x <= y : in.cmp == Cmp::GT ? x > y : x >= y; break; }
            case CType::S64: { int64_t x = int64_t(a), y = int64_t(b);
              p = in.cmp == Cmp::EQ ? x == y : in.cmp == Cmp::NE ? x != y : in.cmp == Cmp::LT ? x < y
                : in.cmp == Cmp::LE ? x <= y : in.cmp == Cmp::GT ? x > y : x >= y; break; }
            case CType::U64: { uint64_t x = a, y = b;
              p = in.cmp == Cmp::EQ ? x == y : in.cmp == Cmp::NE ? x != y : in.cmp == Cmp::LT ? x < y
                : in.cmp == Cmp::LE ? x <= y : in.cmp == Cmp::GT ? x > y : x >= y; break; }
            // A NaN on either side makes the test true, which a plain >= would not.
            case CType::F32: { float x = f32(a), y = f32(b); p = std::isnan(x) || std::isnan(y) || x >= y; break; }
          }
          d = p;
          break;
        }
        case Op::SELP: d = c ? a : b; break;
        case Op::AND_PRED: d = (a != 0) && (b != 0); break;
        case Op::OR_PRED: d = (a != 0) || (b != 0); break;
        case Op::XOR_PRED: d = (a != 0) != (b != 0); break;
        case Op::NOT_PRED: d = a == 0; break;
        case Op::CVT_F32_U32: d = bits(float(a32)); break;
        case Op::RCP_F32: d = bits(1.0f / f32(a)); break;
        // fmaf rounds once; computing a * b + c in two steps would round twice and could differ in
        // the last bit.
        case Op::FMA_F32: d = bits(std::fmaf(f32(a), f32(b), f32(c))); break;
        case Op::CVT_U32_F32: {
          const float x = f32(a);
          // C++ leaves the conversion undefined for NaN and for values out of range, so these are
          // fixed first: NaN and negatives give 0, and 2^32 or more gives 0xffffffff. In between
          // the fraction is dropped, so 2.9 gives 2.
          d = std::isnan(x) || x <= 0.0f ? 0u : x >= 4294967296.0f ? 0xffffffffu : uint32_t(x);
          break;
        }
        case Op::LD: {
          const uint64_t addr = (in.a.kind == Operand::REG ? r[in.a.reg] : 0) + in.a.imm;
          // Starts at zero so that a one- or two-byte load leaves no stale bits above the bytes it
          // copies.
          uint64_t x = 0;
          if (in.space == Space::PARAM) {
            // Undoes the decoder's layout of 16 bytes a slot: address 36 is byte 4 of the third
            // parameter.
            const size_t slot = size_t(addr / 16), off = size_t(addr % 16);
            if (slot >= l.params.size() || off + in.width > l.params[slot].size())
              fail(in, t, "parameter read outside the launch's parameters");
            std::memcpy(&x, l.params[slot].data() + off, in.width);
          } else if (in.space == Space::SHARED) {
            shared_access(in, t, addr, in.width, 0);
            std::memcpy(&x, shared.data() + addr, in.width);
          } else {
            std::memcpy(&x, global_ptr(in, t, addr, in.width, false), in.width);
          }
          d = x;
          break;
        }
        case Op::ST: {
          const uint64_t addr = (in.a.kind == Operand::REG ? r[in.a.reg] : 0) + in.a.imm;
          if (in.space == Space::SHARED) {
            shared_access(in, t, addr, in.width, 1);
            std::memcpy(shared.data() + addr, &b, in.width);
          } else {
            std::memcpy(global_ptr(in, t, addr, in.width, true), &b, in.width);
          }
          break;
        }
        case Op::ST_V4: {
          const uint64_t addr = (in.a.kind == Operand::REG ? r[in.a.reg] : 0) + in.a.imm;
          // Checked at run time because the base may be a register.
          if (addr % 16) fail(in, t, "misaligned vector store");
          shared_access(in, t, addr, 16, 1);
          for (int k = 0; k < 4; ++k) {
            const uint32_t w = uint32_t(val(in.v[k]));
            std::memcpy(shared.data() + addr + 4 * k, &w, 4);
          }
          break;
        }
        case Op::ATOM_INC: {
          const uint64_t addr = (in.a.kind == Operand::REG ? r[in.a.reg] : 0) + in.a.imm;
          uint8_t* p = global_ptr(in, t, addr, 4, true);
          uint32_t old;
          std::memcpy(&old, p, 4);
          // Counts up to b and then wraps to 0: with b = 3, an old value of 2 becomes 3 and 3
          // becomes 0. No host atomic is needed between the threads of a block, as they run in
          // turn.
          const uint32_t nw = old >= b32 ? 0 : old + 1;
          std::memcpy(p, &nw, 4);
          d = old;
          break;
        }
        case Op::ATOM_OR: {
          const uint64_t addr = (in.a.kind == Operand::REG ? r[in.a.reg] : 0) + in.a.imm;
          // Kind 2 lets several threads OR into the same word between barriers, which a plain
          // write could not do without a race.
          shared_access(in, t, addr, 4, 2);
          uint32_t old;
          std::memcpy(&old, shared.data() + addr, 4);
          const uint32_t nw = old | b32;
          std::memcpy(shared.data() + addr, &nw, 4);
          d = old;
          break;
        }
        case Op::BRA: pc = in.target; break;
        case Op::BAR: return true;
        case Op::RET: return false;
      }
    }
  }
};

}  // namespace

// Runs one block to its end. Sizes of the launch's parameters are checked against the kernel's
// first, since the LD case relies on the launch's byte arrays alone.
void run_block(const Module& m, const Entry& e, const Launch& launch, unsigned block_idx,
               const Memory& mem, Stats& stats, uint64_t budget) {
  if (launch.params.size() != e.param_bytes.size())
    throw Error(e.name + ": the launch gives " + std::to_string(launch.params.size()) +
                " parameters, the kernel takes " + std::to_string(e.param_bytes.size()));
  for (size_t i = 0; i < launch.params.size(); ++i)
    if (launch.params[i].size() != e.param_bytes[i])
      throw Error(e.name + ": parameter " + std::to_string(i) + " of the wrong size");
  // The count so far is added to the budget, so each call gets the full budget even when stats is
  // shared by many blocks.
  Block blk{m, e, launch, mem, block_idx, {}, {}, {}, stats, stats.instructions + budget, {}};
  for (const auto& g : m.global_vars())
    blk.global_vars.push_back({uint64_t(uintptr_t(g.data())), uint64_t(uintptr_t(g.data())) + g.size()});
  // Filled with 0xcd and not zero, so a kernel that reads shared memory before writing it sees
  // 0xcdcdcdcd instead of a plausible 0. Registers, by contrast, start at 0.
  blk.shared.assign(e.static_shared + launch.dynamic_shared, 0xcd);
  blk.shadow.assign(blk.shared.size(), ShadowByte{});
  blk.regs.assign(size_t(launch.threads) * e.regs, 0);
  std::vector<uint32_t> pc(launch.threads, 0);
  std::vector<bool> done(launch.threads, false);
  unsigned live = launch.threads;
  // One round takes each live thread to its next barrier or its ret. With zero threads nothing
  // runs.
  while (live) {
    unsigned at_barrier = 0, finished = 0;
    for (unsigned t = 0; t < launch.threads; ++t) {
      if (done[t]) continue;
      if (blk.run_thread(t, pc[t])) {
        ++at_barrier;
      } else {
        done[t] = true;
        ++finished;
      }
    }
    // After this check a round has either stopped every live thread at a barrier or finished them
    // all. Without it, the threads at the barrier would go on although others never reached it.
    if (at_barrier && finished)
      throw Error(e.name + ", block " + std::to_string(block_idx) + ": " + std::to_string(finished) +
                  " threads ended while " + std::to_string(at_barrier) + " wait at a barrier");
    live -= finished;
    // The barrier orders everything before it, so earlier accesses can no longer race with later
    // ones. Keeping the marks would report the usual write, barrier, read pattern as a race.
    std::fill(blk.shadow.begin(), blk.shadow.end(), ShadowByte{});
  }
}

}  // namespace ptx
