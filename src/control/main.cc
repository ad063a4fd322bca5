// zarn: trial factoring of double Mersenne and Fermat numbers.
#include <pthread.h>

#include "control/signals.h"
#include "control/startup.h"

namespace {

/// Before main and the program's other initialisers (after the loader and the libraries'
/// own): from the program's first instructions on a stop signal is counted, not fatal.
__attribute__((constructor(101))) void early_stop_handler() { install_early_stop_handler(); }

}  // namespace

int main(int argc, char** argv) { return run_on_own_stack(argc, argv); }
