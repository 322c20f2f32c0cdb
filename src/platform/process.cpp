#include "platform/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define REVUZADA_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REVUZADA_LEAK_CHECK 1
#endif
#endif

#ifdef REVUZADA_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace revuzada {

void EndProcess(int status) {
    std::fflush(nullptr);
#ifdef REVUZADA_LEAK_CHECK
    // _exit skips the sanitizer's own check at exit; what running transfers hold is still
    // reachable from their stacks, so only memory nothing points to is reported.
    __lsan_do_leak_check();
#endif
    ::_exit(status);
}

void RaiseDescriptorLimit(std::uint64_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // Up to the hard limit; an unlimited hard limit is not a number to set, so just `wanted`.
    const rlim_t target = limit.rlim_max == RLIM_INFINITY
                              ? std::max<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(wanted))
                              : limit.rlim_max;
    if (target <= limit.rlim_cur) return;
    limit.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace revuzada
