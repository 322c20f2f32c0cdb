#pragma once
// The transfer engine: a small fixed set of threads, each an event loop over the sockets and
// timers of the transfers it runs. The first loop also reads the request ports and hands each
// new transfer to the least loaded loop; the transfer's decisions (window_transfer.h) stay
// plain objects, and the loop only moves bytes and waits. What may wait on the disk (an
// upload's flush and rename before its final ACK) runs on a small pool of workers, and the
// transfer resumes on its loop.

#include <functional>
#include <memory>
#include <vector>

#include "tftp/request.h"

namespace asio {
class io_context;
}

namespace revuzada {

class TransferSlots;

// Workers for an upload's flush and rename.
constexpr int kWorkerThreads = 2;

// The number of loops to start with the first transfer (0: one per core the program may run
// on). Later calls change nothing once the loops run.
void SetTransferLoops(int count);
// The number the loops are (or will be) started with.
int TransferLoopCount();
// Starts the loops if they are not running yet; their number.
int RunningTransferLoops();

// The loop that also takes the requests off the request ports (the first), so that a request
// is read, admitted and started on a loop without a hand-over between threads.
asio::io_context& RequestLoop();
// Runs `work` on the request loop, which comes back for it from a blocking receive.
void CallOnRequestLoop(std::function<void()> work);
// On the request loop's thread: the request ports it reads (empty: none), which wake it from
// a blocking receive when a datagram comes. False when they could not be set to.
bool WatchRequestPorts(std::vector<int> ports);

// Hands a request to a loop, which serves it to its end; the record (and its socket) is then
// the loop's, and the client's slot in `slots` (if any) is given back when the transfer's work
// is done. False when it could not be handed over: the caller then still holds the record,
// the socket and the slot.
bool StartTransfer(std::unique_ptr<TftpRequest>& request, const TransferLimits& limits,
                   TransferSlots* slots);

}  // namespace revuzada
