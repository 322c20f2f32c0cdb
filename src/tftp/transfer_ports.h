#pragma once
// The local ports of transfer sockets: any the system picks, or those of a range that a
// firewall can open.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace revuzada {

struct PortRange {
    std::uint16_t low = 0, high = 0;  // both 0: no range
    bool empty() const { return low == 0; }
    unsigned size() const { return empty() ? 0 : static_cast<unsigned>(high - low) + 1; }

    // "LOW-HIGH" with 1 <= LOW <= HIGH <= 65535; nullopt when the text is not one.
    static std::optional<PortRange> Parse(std::string_view text);
    std::string ToString() const;
};

// Binds transfer sockets to ports of the range, taking turns through it so that a port just
// given up is not the next one tried. Used by one thread.
class TransferPorts {
public:
    explicit TransferPorts(PortRange range) : range_(range) {}

    // Binds `socket` (of `family`) to a free port of the range, trying each port once; with no
    // range, leaves the port to the system. False when every port of the range is taken.
    bool Bind(int socket, int family);

private:
    PortRange range_;
    unsigned next_ = 0;  // offset into the range of the next port to try
};

}  // namespace revuzada
