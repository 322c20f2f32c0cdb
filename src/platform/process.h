#pragma once

#include <cstdint>

namespace revuzada {

// Raises the soft limit of open descriptors towards the hard limit, so that `wanted`
// descriptors can be open where the hard limit allows it; never lowers it.
void RaiseDescriptorLimit(std::uint64_t wanted);

// Ends the process at once with `status`, after flushing the standard streams. Used where a
// service cannot run and the program must end from a worker thread: nothing that other threads
// may still be using is torn down.
[[noreturn]] void EndProcess(int status);

}  // namespace revuzada
