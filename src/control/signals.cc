#include "control/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/run_state.h"

namespace {

std::atomic<RunState*> g_state{nullptr};
/// Stop signals that came before install_stop_handler (the process's first moments): the
/// handler counts them here, and install_stop_handler hands them on to RunState.
std::atomic<int> g_early_quit{0};

static_assert(std::atomic<int>::is_always_lock_free, "quit must be lock-free for the handler");

// Uses write because stdio is not async-signal-safe, and loops because write may accept only part
// of the text.
void say(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

extern "C" void on_stop_signal(int sig) {
  RunState* const rs = g_state.load();
  if (rs && rs->settings.print_mode == 1) say("\n");
  std::atomic<int>& count = rs ? rs->control.quit : g_early_quit;
  const int quit = ++count;
  if (quit == 1) {
    say(sig == SIGINT ? "received signal \"SIGINT\"\n" : "received signal \"SIGTERM\"\n");
    say("zarn will exit once the current class is finished.\n");
    say("press ^C again to exit immediately\n");
  }
  if (count.load() > 1) {
    say("zarn will exit NOW!\n");
    ::_exit(1);
  }
}

void set_stop_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the handler stays installed for the next signal
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

void install_early_stop_handler() { set_stop_handler(); }

void install_stop_handler(RunState& rs) {
  g_state.store(&rs);
  rs.control.quit += g_early_quit.exchange(0);
  set_stop_handler();  // again: the BOINC library's start replaces it
}

void default_stop_signals() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

bool note_closed_output(RunState& rs) {
  if (rs.control.output_closed || !std::ferror(stdout)) return rs.control.output_closed;
  // The stream failed; only a reader that has gone makes it a stop (a full disk does not).
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return false;
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  // The zero timeout makes this a check that never waits.
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) rs.control.output_closed = true;
  return rs.control.output_closed;
}
