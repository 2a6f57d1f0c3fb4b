// The continuous-acquisition figures on their own (joins the benchmark program's main when it
// lands on this branch).
#include <cstring>

#include "continuous.h"

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--short") == 0;
  return vortaq::bench::RunContinuousFigures(quick) ? 0 : 1;
}
