// The BOINC application build (cmake -DZARN_BOINC=ON): zarn as a BOINC client runs it. Every
// call into BOINC's application library sits in control/boinc_app.cc; the rest of the program
// (every folder may include this header) reaches it through these hooks, which the plain build
// compiles to nothing.
//
// Under a client (an init_data.xml in the slot folder):
// - every file zarn reads or writes is found through the client's links;
//   a work file that is a link into the project's folder is first copied into the slot, so
//   that the input file itself is never changed;
// - the fraction done is reported after every class, over all the lines and bit levels of the
//   work unit: its whole work is counted at the first start and kept in "zarn_work_total.txt";
//   what is left is read from the work file and the checkpoint, so a restart goes on from there;
// - a checkpoint is written also when the client asks for one, and reported to it;
// - quit (and a lost client) stops as the first stop signal does, at the end of the class,
//   with status 0 and the checkpoint written; abort ends at once; a suspended run waits before
//   its next class;
// - the host build runs as many workers as the client gave it CPUs, the CUDA build takes the
//   GPU the client assigned;
// - standard output goes with standard error to the slot's "stderr.txt", which the client
//   sends back; the end is boinc_finish(status): 0 only when every line of the work file was
//   run and its results were written.
// Without a client (no init_data.xml) the library runs standalone and zarn runs as the plain
// build does, on the files of its folder (the library keeps its own log in "stderr.txt").
#pragma once

#include <cstdint>
#include <string>

struct RunState;

namespace boinc_app {

#if defined(ZARN_BOINC)

/// Starts the library (before any file is touched); under a client, sends standard output to
/// the slot's stderr.txt.
void start();
/// The path of the file the program knows by name.
std::string file(const char* name);
/// After zarn.ini: the client's CPUs and GPU, the work unit's memory bound, the work file in
/// the slot, the work unit's work.
void configure(RunState& rs, int* gpu_device);
/// A stage begins (after its checkpoint was read): reports the fraction done, from the work
/// file and the stage's key (rs.stage.key).
void stage_started(const RunState& rs);
/// A class of the stage is done: reports the fraction done.
void class_done(const RunState& rs);
/// The client's requests: waits while suspended, turns quit into a stop, ends at abort.
void poll(RunState& rs);
/// True when the client asks for a checkpoint now.
bool time_to_checkpoint();
/// Tells the client that a checkpoint was written.
void checkpoint_done();
/// Ends the program with status (does not return under the library); ran_work: the work file
/// was run (not -h, --version, -st).
int finish(RunState& rs, int status, bool ran_work);

#else

inline void start() {}
inline std::string file(const char* name) { return name; }
inline void configure(RunState&, int*) {}
inline void stage_started(const RunState&) {}
inline void class_done(const RunState&) {}
inline void poll(RunState&) {}
inline bool time_to_checkpoint() { return false; }
inline void checkpoint_done() {}
inline int finish(RunState&, int status, bool) { return status; }

#endif

}  // namespace boinc_app
