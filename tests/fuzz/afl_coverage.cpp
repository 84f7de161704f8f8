// Edge coverage for afl-fuzz from g++'s -fsanitize-coverage=trace-pc: g++ calls this at the
// start of every basic block, and it counts the edge from the previous block in AFL++'s
// coverage map (afl-compiler-rt), as AFL's own instrumentation does. Linked only into the
// engine build of the fuzz targets (VEMORA_FUZZ_ENGINE).
#include <cstdint>

extern "C" std::uint8_t* __afl_area_ptr;

namespace {
// The map holds 64 KiB counters (scripts/fuzz sets AFL_MAP_SIZE to match).
constexpr std::uintptr_t kMapMask = 0xFFFF;
thread_local std::uintptr_t previousBlock = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uintptr_t block = (pc ^ (pc >> 16)) & kMapMask;
  __afl_area_ptr[block ^ previousBlock]++;
  previousBlock = block >> 1;
}
