// Preloaded into a process (LD_PRELOAD) to count its heap allocations: every malloc, calloc,
// realloc and aligned allocation of the program and of its libraries (operator new ends in malloc)
// goes through here to glibc's own functions. SIGUSR2 appends one line
//   allocations <N> frees <N> bytes <N>
// to the file named by ZG_ALLOC_COUNT_FILE, so a script can take the counts before and after a
// load and divide by the requests served.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);
}

namespace {

std::atomic<unsigned long long> allocations{0};
std::atomic<unsigned long long> frees{0};
std::atomic<unsigned long long> bytes{0};
// Allocations by size: bucket k counts sizes in [2^(k-1), 2^k).
std::atomic<unsigned long long> bySize[40];
int outFd = -1;

void count(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(size, std::memory_order_relaxed);
  int bucket = size == 0 ? 0 : 64 - __builtin_clzll(size);
  bySize[bucket < 40 ? bucket : 39].fetch_add(1, std::memory_order_relaxed);
}

void onSignal(int) {
  char line[128];
  int n = std::snprintf(line, sizeof line, "allocations %llu frees %llu bytes %llu\n",
                        allocations.load(), frees.load(), bytes.load());
  if (outFd < 0 || n <= 0) return;
  // Without a trailing newline first, so a reader that waits for whole lines sees them together.
  char sizes[1024];
  int m = std::snprintf(sizes, sizeof sizes, "sizes");
  for (int k = 0; k < 40 && m < static_cast<int>(sizeof sizes) - 32; ++k) {
    m += std::snprintf(sizes + m, sizeof sizes - m, " %llu", bySize[k].load());
  }
  sizes[m++] = '\n';
  (void)!write(outFd, sizes, static_cast<size_t>(m));
  (void)!write(outFd, line, static_cast<size_t>(n));
}

__attribute__((constructor)) void start() {
  const char* path = std::getenv("ZG_ALLOC_COUNT_FILE");
  if (path == nullptr) return;
  outFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  count(size);
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  count(n * size);
  return __libc_calloc(n, size);
}

void* realloc(void* ptr, size_t size) {
  count(size);
  return __libc_realloc(ptr, size);
}

void free(void* ptr) {
  if (ptr != nullptr) frees.fetch_add(1, std::memory_order_relaxed);
  __libc_free(ptr);
}

void* memalign(size_t alignment, size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  count(size);
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

}  // extern "C"
