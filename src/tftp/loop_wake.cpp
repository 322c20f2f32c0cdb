#include "tftp/loop_wake.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace revuzada {

namespace {

// Set by the handler when the system signals a datagram on a watched port; the only state a
// handler touches.
std::atomic<bool> portDatagramCame{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnWakeSignal(int, siginfo_t* info, void*) {
    if (info && info->si_code == POLL_IN) portDatagramCame.store(true, std::memory_order_relaxed);
}

}  // namespace

void InstallLoopWakeHandler() {
    // A blocking receive with a time-out is not restarted after a handler (it fails with
    // EINTR), whatever SA_RESTART says; every other call a loop makes is restarted, or is
    // retried on EINTR.
    struct sigaction action {};
    action.sa_sigaction = OnWakeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    ::sigaction(kLoopWakeSignal, &action, nullptr);
}

bool RequestPortSignals::Watch(std::vector<int> ports) {
    Disarm();
    ports_ = std::move(ports);
    flags_.clear();
    polled_.clear();
    usable_ = true;
    const f_owner_ex owner{F_OWNER_TID, ::gettid()};
    for (const int port : ports_) {
        const int flags = ::fcntl(port, F_GETFL);
        if (flags < 0 || ::fcntl(port, F_SETSIG, kLoopWakeSignal) != 0 ||
            ::fcntl(port, F_SETOWN_EX, &owner) != 0)
            usable_ = false;
        flags_.push_back(flags & ~O_ASYNC);
        polled_.push_back({port, POLLIN, 0});
    }
    return usable_;
}

bool RequestPortSignals::Arm() {
    if (ports_.empty()) return true;
    if (!usable_) return false;
    portDatagramCame.store(false, std::memory_order_relaxed);
    armed_ = true;
    for (std::size_t i = 0; i < ports_.size(); ++i)
        if (::fcntl(ports_[i], F_SETFL, flags_[i] | O_ASYNC) != 0) return Disarm(), false;
    // A datagram that came before its port asked for signals raises none.
    int ready;
    do ready = ::poll(polled_.data(), polled_.size(), 0);
    while (ready < 0 && errno == EINTR);
    if (ready == 0) return true;
    if (ready > 0) portDatagramCame.store(true, std::memory_order_relaxed);
    Disarm();
    return false;
}

void RequestPortSignals::Disarm() {
    if (!armed_) return;
    armed_ = false;
    for (std::size_t i = 0; i < ports_.size(); ++i) ::fcntl(ports_[i], F_SETFL, flags_[i]);
}

bool RequestPortSignals::Fired() const {
    return !ports_.empty() && portDatagramCame.load(std::memory_order_relaxed);
}

}  // namespace revuzada
