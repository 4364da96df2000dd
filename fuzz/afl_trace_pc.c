// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Coverage glue between GCC and AFL++: GCC's -fsanitize-coverage=trace-pc calls this function at
// every basic block; it records the edge (previous block, this block) in AFL++'s shared map the
// way AFL's own instrumentation does. Built without coverage itself. (AFL++'s GCC plugin would do
// this, but Debian's plugin refuses Debian's GCC build, and clang 14 cannot build our C++23.)
#include <stdint.h>

extern uint8_t* __afl_area_ptr;  // AFL++'s runtime: the shared map (64 KiB by default)

static __thread uint32_t previous_block;

void __sanitizer_cov_trace_pc(void) {
  const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  const uint32_t block = (uint32_t)((pc * 0x9E3779B97F4A7C15ull) >> 48);
  __afl_area_ptr[(block ^ previous_block) & 0xFFFFu]++;
  previous_block = block >> 1;
}
