// The entry points every fuzz target defines.  libFuzzer calls them in the
// fuzzing build; replay_main.cc calls them over files in the ordinary build.
#ifndef PARTKIT_FUZZ_FUZZ_TARGET_H_
#define PARTKIT_FUZZ_FUZZ_TARGET_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" {
// LLVMFuzzerTestOneInput runs the target over one input.  Returns 0; a fault
// aborts the process (a sanitizer report or a failed FUZZ_CHECK).
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// LLVMFuzzerInitialize runs once before the first input.  Returns 0.
int LLVMFuzzerInitialize(int *argc, char ***argv);
}

// FUZZ_CHECK aborts with the failed condition when a documented property of
// a result does not hold, so libFuzzer records the input as a finding.
#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : partkit_fuzz::check_failed(#cond, __FILE__, __LINE__))

namespace partkit_fuzz {
// check_failed prints the condition and its place, then aborts.
[[noreturn]] inline void check_failed(const char *cond, const char *file,
                                      int line) {
  fprintf(stderr, "%s:%d: FUZZ_CHECK failed: %s\n", file, line, cond);
  abort();
}
}  // namespace partkit_fuzz

#endif  // PARTKIT_FUZZ_FUZZ_TARGET_H_
