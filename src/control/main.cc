// zarn: trial factoring of double Mersenne and Fermat numbers.
#include <cstdio>

#include "control/run_state.h"

int main() {
  RunState rs;
  std::printf("zarn v%s\n", ZARN_VERSION);
  (void)rs;
  return 0;
}
