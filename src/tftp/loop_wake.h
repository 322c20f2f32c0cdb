#pragma once
// How a transfer loop whose sole transfer sleeps in a blocking receive is brought back to its
// event loop: a signal to the loop's thread interrupts the receive (EINTR), and the transfer
// then looks at what it was woken for.

#include <poll.h>

#include <csignal>
#include <vector>

namespace revuzada {

constexpr int kLoopWakeSignal = SIGURG;

// Installs the wake signal's handler for the process (again: no change).
void InstallLoopWakeHandler();

// The request ports that a loop takes requests off. While the loop's sole transfer sleeps in
// a blocking receive (armed), the system signals the loop's thread whenever a datagram comes
// to one of them, so a request never waits for that transfer's client. One loop in the
// process watches request ports.
class RequestPortSignals {
public:
    // On the loop's own thread: the ports watched from now on (empty: none). False when the
    // system would not signal for one of them: then Arm always says the loop may not sleep.
    bool Watch(std::vector<int> ports);
    bool empty() const { return ports_.empty(); }

    // Before the loop sleeps: signals are asked for from now on. False when a datagram is
    // waiting on a port already (or no signal could be asked for): the loop should not sleep.
    bool Arm();
    // After the sleep: no more signals.
    void Disarm();
    // A datagram came to a port since Arm (or was waiting when it was called).
    bool Fired() const;

private:
    std::vector<int> ports_;
    std::vector<int> flags_;       // each port's file status flags, without O_ASYNC
    std::vector<pollfd> polled_;   // the ports, for the look at them when arming
    bool usable_ = true;
    bool armed_ = false;
};

}  // namespace revuzada
