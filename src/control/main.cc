// zarn: trial factoring of double Mersenne and Fermat numbers.
#include "control/startup.h"

int main(int argc, char** argv) { return zarn_main(argc, argv); }
