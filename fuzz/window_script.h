#pragma once
// What the windowed transfer targets draw from their input besides datagrams: the transfer's
// settings and the time that passes between events.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>

#include "tftp/window_transfer.h"

namespace revuzada::fuzz {

// Block sizes that matter (the smallest, odd, the classic and a LAN one) or any up to
// `maxBlock`; windows of a few blocks or many; a few retries; short time-outs.
inline WindowSettings AnyWindowSettings(FuzzedDataProvider& in, std::uint16_t maxBlock) {
    WindowSettings s;
    const std::uint16_t sizes[] = {8, 9, 512, 1468};
    s.blockSize = in.ConsumeBool() ? sizes[in.ConsumeIntegralInRange(0, 3)]
                                   : in.ConsumeIntegralInRange<std::uint16_t>(8, maxBlock);
    s.windowSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint16_t>(1, 32)
                                    : in.ConsumeIntegralInRange<std::uint16_t>(1, 1000);
    s.retries = in.ConsumeIntegralInRange(0, 5);
    s.timeout = std::chrono::seconds(in.ConsumeIntegralInRange(1, 10));
    s.linger = std::chrono::seconds(in.ConsumeIntegralInRange(1, 20));
    return s;
}

// A pause: back to back, around the time a duplicate can take, a round trip or two, or long
// enough for time-outs.
inline TransferClock::duration AnyPause(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return std::chrono::microseconds(in.ConsumeIntegralInRange(0, 2000));
    case 1: return kDuplicateWindow + std::chrono::microseconds(in.ConsumeIntegralInRange(-2000, 2000));
    case 2: return std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 400));
    default: return std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 12000));
    }
}

}  // namespace revuzada::fuzz
