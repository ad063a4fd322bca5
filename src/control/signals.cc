#include "control/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "control/run_state.h"

namespace {

RunState* g_state = nullptr;

static_assert(std::atomic<int>::is_always_lock_free, "quit must be lock-free for the handler");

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
  RunState& rs = *g_state;
  if (rs.print_mode == 1) say("\n");
  const int quit = ++rs.quit;
  if (quit == 1) {
    say(sig == SIGINT ? "received signal \"SIGINT\"\n" : "received signal \"SIGTERM\"\n");
    say("zarn will exit once the current class is finished.\n");
    say("press ^C again to exit immediately\n");
  }
  if (rs.quit.load() > 1) {
    say("zarn will exit NOW!\n");
    ::_exit(1);
  }
}

}  // namespace

void install_stop_handler(RunState& rs) {
  g_state = &rs;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the handler stays installed for the next signal
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}
