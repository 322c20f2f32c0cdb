#pragma once

#include <memory>
#include <utility>

#include <asio.hpp>

// A UDP socket on a transfer loop (a transfer's, or a request port), with a wait for it to be
// readable that costs no system call.
//
// Asio's async_wait re-arms the socket in the loop's epoll set (an epoll_ctl) every time a
// wait starts, which on a lock-step transfer is once per block. Asio registers each socket
// edge-triggered once, when it is opened; for a socket that is always read until a receive
// finds it empty, that registration is all a wait needs: a datagram that comes after the
// emptying receive raises a new edge. The wait below is an operation of Asio's reactor that
// says, when run, that it leaves the socket exhausted, so the reactor neither re-arms the
// socket to queue it nor tries it at once, unless an edge came while no wait was queued, in
// which case it completes at once.
//
// The owner's promise: after every completion of the wait it receives until the socket is
// empty (a receive returns fewer datagrams than it asked for) before it waits again.
//
// The reactor operation is Asio's internal interface, stable within a release series; with
// any other Asio than the 1.22 series it was written against, or where Asio does not use
// epoll, the wait is an async_wait.

#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && ASIO_VERSION >= 102200 && \
    ASIO_VERSION < 102300
#define REVUZADA_REACTOR_WAIT 1
#endif

namespace revuzada {

template <class Owner>
class ReadableWait;

template <class Executor>
class LoopSocket : public asio::basic_datagram_socket<asio::ip::udp, Executor> {
    using Base = asio::basic_datagram_socket<asio::ip::udp, Executor>;

public:
    explicit LoopSocket(asio::io_context& io)
        : Base(io.get_executor())
#ifdef REVUZADA_REACTOR_WAIT
          ,
          reactor_(asio::use_service<asio::detail::reactor>(io))
#endif
    {
    }

    // Takes `fd`, a descriptor no copy of which is open (none made by dup, fork or a message):
    // closing it then takes it out of the loop's epoll set, which Asio otherwise does with an
    // epoll_ctl first for a descriptor it was given.
    void AssignOwn(const asio::ip::udp& protocol, int fd, asio::error_code& error) {
        this->assign(protocol, fd, error);
#ifdef REVUZADA_REACTOR_WAIT
        if (!error) this->impl_.get_implementation().state_ &= ~asio::detail::socket_ops::possible_dup;
#endif
    }

    // Calls owner->OnReadable(error) once the socket has a datagram to read (or has failed, or
    // is closed: operation_aborted). `wait` must not be waiting already.
    template <class Owner>
    void WaitReadable(ReadableWait<Owner>& wait, std::shared_ptr<Owner> owner) {
#ifdef REVUZADA_REACTOR_WAIT
        auto& impl = this->impl_.get_implementation();
        wait.Prime(std::move(owner));
        reactor_.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, &wait,
                          /*is_continuation=*/false, /*allow_speculative=*/true);
#else
        (void)wait;
        this->async_wait(asio::socket_base::wait_read,
                         [owner = std::move(owner)](const asio::error_code& error) { owner->OnReadable(error); });
#endif
    }

private:
#ifdef REVUZADA_REACTOR_WAIT
    asio::detail::reactor& reactor_;
#endif
};

#ifdef REVUZADA_REACTOR_WAIT

// One wait, reused for every wait of its owner; it keeps the owner alive while it is queued.
template <class Owner>
class ReadableWait final : private asio::detail::reactor_op {
public:
    ReadableWait() : reactor_op(asio::error_code(), &Perform, &Complete) {}
    ReadableWait(const ReadableWait&) = delete;
    ReadableWait& operator=(const ReadableWait&) = delete;

private:
    template <class Executor>
    friend class LoopSocket;

    void Prime(std::shared_ptr<Owner> owner) {
        owner_ = std::move(owner);
        ec_ = asio::error_code();
        bytes_transferred_ = 0;
    }

    // Run by the reactor when the wait starts after an edge, or when an edge comes: there is
    // nothing to do but complete, and the owner empties the socket.
    static status Perform(reactor_op*) { return done_and_exhausted; }

    // `scheduler` is null when the loop is destroyed with the wait queued: the owner is let go.
    static void Complete(void* scheduler, asio::detail::operation* base, const asio::error_code&, std::size_t) {
        auto* wait = static_cast<ReadableWait*>(static_cast<reactor_op*>(base));
        const std::shared_ptr<Owner> owner = std::move(wait->owner_);  // `wait` may go with it
        const asio::error_code error = wait->ec_;
        if (scheduler) owner->OnReadable(error);
    }

    std::shared_ptr<Owner> owner_;
};

#else

template <class Owner>
class ReadableWait {};

#endif

}  // namespace revuzada
