// The PTX interpreter (tools/ptx) on small hand-written kernels: what it refuses at load, what it
// reports at run time, and the values of its carry chains and funnel shifts.
#include "ptx_interp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/// A module with one entry k(u64 out) over the body; regs %r<40>, %rd<8>, %p<4>; 64 bytes of
/// static shared memory.
std::string kernel(const std::string& body) {
  // Each body starts with %rd2 holding the global address of out and %r1 the thread index. The ret
  // added after the body also gives a label at the body's end, such as $L__end, an instruction to
  // land on.
  return ".version 9.0\n.target sm_89\n.address_size 64\n"
         ".shared .align 4 .b8 buf[64];\n"
         ".visible .entry k(\n\t.param .u64 k_param_0\n)\n{\n"
         "\t.reg .pred %p<4>;\n\t.reg .b32 %r<40>;\n\t.reg .b64 %rd<8>;\n"
         "\tld.param.u64 %rd1, [k_param_0];\n\tcvta.to.global.u64 %rd2, %rd1;\n"
         "\tmov.u32 %r1, %tid.x;\n" +
         body + "\tret;\n}\n";
}

// error picks the half of the test that runs. With a text set, out is not looked at and stays {}
// in the table.
struct Case {
  const char* name;
  std::string body;
  unsigned threads;
  const char* error;              // a part of the error text, or nullptr: runs
  std::vector<uint32_t> out;      // the out words after the run (when it runs)
};

// gtest finds this through the argument's namespace and prints the case name in messages instead
// of the object's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A ptx::Error from loading the text or from running it passes through to the caller, so the test
// sees both kinds of refusal the same way.
std::vector<uint32_t> run(const std::string& text, unsigned threads, size_t words = 4) {
  ptx::Module m(text);
  const ptx::Entry* e = m.find("k");
  EXPECT_NE(e, nullptr);
  std::vector<uint32_t> out(words, 0);
  ptx::Memory mem;
  // With the default 4 words this is 16 bytes: a store at [%rd2+12] is the last that fits, and the
  // one at [%rd2+16] in global_outside_the_buffers just misses.
  mem.add(out.data(), out.size() * 4);
  ptx::Launch l;
  l.threads = threads;
  // The kernel gets the host address of out as 8 raw bytes, so out must not be resized between
  // here and the end of the run.
  const uint64_t p = uint64_t(uintptr_t(out.data()));
  l.params = {std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&p), reinterpret_cast<const uint8_t*>(&p) + 8)};
  ptx::Stats stats;
  ptx::run_block(m, *e, l, 0, mem, stats, 100000);
  return out;
}

// These are strings, not literals, so that + can join them to the text around them. They stand
// above CASES because CASES is built from them at start-up, in order of definition.
const std::string ASM_BEGIN = "\t// begin inline asm\n", ASM_END = "\t// end inline asm\n";

// In carry_chain_values 0xffffffff + 1 gives 0 carry 1, 0xffffffff + 0 + 1 gives 0 carry 1, and 0
// + 0 + 1 gives 1; then 0 - 1 borrows and 5 - 0 - 1 gives 4. 0xffffffff squared is
// 0xfffffffe00000001: low word 1 without a carry, high word 0xfffffffe + 1. The funnel shifts take
// 3 as high and 0x80000001 as low word: left by 1 gives 6 + 1 = 7, right by 1 gives 0x40000000 +
// 0x80000000.
const Case CASES[] = {
    {"unknown_opcode_named", "\tlop3.b32 %r2, %r1, %r1, %r1, 0x96;\n", 1, "unsupported instruction lop3.b32", {}},
    {"call_refused", "\tcall.uni f;\n", 1, "unsupported instruction call.uni", {}},
    {"carry_outside_asm", "\tadd.cc.u32 %r2, %r1, 1;\n\taddc.u32 %r3, 0, 0;\n", 1,
     "writes a carry outside an inline asm block", {}},
    {"carry_read_without_its_write",
     ASM_BEGIN + "\tadd.cc.u32 %r2, %r1, 1;\n" + ASM_END + ASM_BEGIN + "\taddc.u32 %r3, 0, 0;\n" + ASM_END, 1,
     "reads a carry no instruction of its asm block wrote", {}},
    {"sub_carry_read_by_add", ASM_BEGIN + "\tsub.cc.u32 %r2, %r1, 1;\n\taddc.u32 %r3, 0, 0;\n" + ASM_END, 1,
     "the other family", {}},
    {"carry_chain_values",  // 0xffffffff_ffffffff + 1 and 0 - 1 with borrow
     "\tmov.u32 %r2, -1;\n" + ASM_BEGIN + "\tadd.cc.u32 %r3, %r2, 1;\n\taddc.cc.u32 %r4, %r2, 0;\n"
     "\taddc.u32 %r5, 0, 0;\n" + ASM_END + ASM_BEGIN + "\tsub.cc.u32 %r6, 0, 1;\n\tsubc.u32 %r7, 5, 0;\n" + ASM_END +
     "\tst.global.u32 [%rd2], %r3;\n\tst.global.u32 [%rd2+4], %r4;\n\tst.global.u32 [%rd2+8], %r5;\n"
     "\tst.global.u32 [%rd2+12], %r7;\n", 1, nullptr, {0, 0, 1, 4}},
    {"mad_carry_and_funnel_shifts",  // hi(0xffffffff^2) + 1 + carry of lo(..) + 1 ; shf
     "\tmov.u32 %r2, -1;\n" + ASM_BEGIN + "\tmad.lo.cc.u32 %r3, %r2, %r2, 0;\n\tmadc.hi.u32 %r4, %r2, %r2, 1;\n" + ASM_END +
     "\tmov.u32 %r5, 0x80000001;\n\tshf.l.wrap.b32 %r6, %r5, 3, 1;\n\tshf.r.wrap.b32 %r7, %r5, 3, 1;\n"
     "\tst.global.u32 [%rd2], %r3;\n\tst.global.u32 [%rd2+4], %r4;\n\tst.global.u32 [%rd2+8], %r6;\n"
     "\tst.global.u32 [%rd2+12], %r7;\n", 1, nullptr, {1, 0xffffffffu, 7, 0xc0000000u}},
    {"cvt_u64_u16_takes_the_low_half_word",  // the 16 bits of 0x1fffe, then + 2^32 - 1 in 64 bits
     "\tmov.u32 %r2, 0x1fffe;\n\tcvt.u64.u16 %rd3, %r2;\n\tadd.s64 %rd4, %rd3, 4294967295;\n"
     "\tcvt.u32.u64 %r3, %rd3;\n\tshr.u64 %rd5, %rd3, 32;\n\tcvt.u32.u64 %r4, %rd5;\n"
     "\tcvt.u32.u64 %r5, %rd4;\n\tshr.u64 %rd6, %rd4, 32;\n\tcvt.u32.u64 %r6, %rd6;\n"
     "\tst.global.u32 [%rd2], %r3;\n\tst.global.u32 [%rd2+4], %r4;\n\tst.global.u32 [%rd2+8], %r5;\n"
     "\tst.global.u32 [%rd2+12], %r6;\n", 1, nullptr, {0xfffe, 0, 0xfffd, 1}},
    {"shared_race_without_barrier",
     "\tmov.u32 %r2, buf;\n\tst.shared.u32 [%r2], %r1;\n\tld.shared.u32 %r3, [%r2];\n", 2,
     "shared-memory race at byte 0", {}},
    {"shared_with_barrier_no_race",
     "\tmov.u32 %r2, buf;\n\tsetp.ne.s32 %p1, %r1, 0;\n\t@%p1 bra $L__skip;\n\tst.shared.u32 [%r2], 7;\n"
     "$L__skip:\n\tbar.sync 0;\n\tld.shared.u32 %r3, [%r2];\n\tshl.b32 %r4, %r1, 2;\n\tcvt.u64.u32 %rd3, %r4;\n"
     "\tadd.s64 %rd4, %rd2, %rd3;\n\tst.global.u32 [%rd4], %r3;\n", 4, nullptr, {7, 7, 7, 7}},
    {"shared_atomic_or_beside_a_read",
     "\tmov.u32 %r2, buf;\n\tatom.shared.or.b32 %r3, [%r2], 1;\n\tld.shared.u32 %r4, [%r2+4];\n", 4, nullptr,
     {0, 0, 0, 0}},
    {"shared_outside_the_block", "\tmov.u32 %r2, buf;\n\tld.shared.u32 %r3, [%r2+64];\n", 1,
     "outside the block's 64 bytes", {}},
    {"global_outside_the_buffers", "\tst.global.u32 [%rd2+16], %r1;\n", 1, "outside the launch's buffers", {}},
    {"barrier_not_reached_by_all",
     "\tsetp.ne.s32 %p1, %r1, 0;\n\t@%p1 bra $L__end;\n\tbar.sync 0;\n$L__end:\n", 2, "wait at a barrier", {}},
    {"endless_loop_budget", "$L__top:\n\tbra $L__top;\n", 1, "instruction budget", {}},
};

class PtxInterp : public ::testing::TestWithParam<Case> {};

TEST_P(PtxInterp, LoadsRunsAndReports) {
  const Case& c = GetParam();
  if (!c.error) {
    // All four words are compared, so a word the kernel does not store must still be the 0 that
    // run() put there.
    EXPECT_EQ(run(kernel(c.body), c.threads), c.out);
    return;
  }
  try {
    run(kernel(c.body), c.threads);
    // Reached when nothing was thrown. It records a failure without throwing, so the catch below
    // does not see it.
    ADD_FAILURE() << "no error; expected: " << c.error;
  } catch (const ptx::Error& e) {
    // A part of the text is enough, so the message may carry more detail around it.
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PtxInterp, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
