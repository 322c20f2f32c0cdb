/*
 * Builds and sends TFTP ERROR packets. BuildTftpError maps a code to a table text or, from
 * kRuntimeErrorBase up, to the runtime's errno text under code 0. Both send functions go through
 * BuildTftpErrorPacket and log a send that does not go out whole.
 */
#include "tftp/errors.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "log/catalogue.h"
#include "log/log.h"
#include "pack/language_pack.h"
#include "tftp/packet.h"

namespace revuzada {

// Scanned in order up to the -1 row; a code missing here falls on that row and is read as a
// runtime error number.
const TftpErrorEntry g_aTftpErrors[9] = {
    {0, "Undefined error code"},
    {1, "File not found"},
    {2, "Access violation"},
    {3, "Disk full or allocation exceeded"},
    {4, "Illegal TFTP operation"},
    {5, "Unknown transfer ID"},
    {6, "File already exists"},
    {7, "No such user"},
    {-1, nullptr},
};

std::size_t BuildTftpErrorPacket(std::uint16_t code, std::string_view text,
                                 std::array<std::uint8_t, kTftpMaxPacket>& packet) {
    // Five bytes go to the opcode, the code and the closing zero, so the text is cut to
    // packet.size() - 5 and the length returned is the text's plus five.
    const std::size_t length = std::min(text.size(), packet.size() - 5);
    WriteU16(packet.data(), kError);
    WriteU16(packet.data() + 2, code);
    std::memcpy(packet.data() + 4, text.data(), length);
    packet[4 + length] = 0;
    return length + 5;
}

std::size_t BuildTftpError(int code, std::array<std::uint8_t, kTftpMaxPacket>& packet) {
    const TftpErrorEntry* row = g_aTftpErrors;
    while (row->code >= 0 && row->code != code) ++row;

    char runtimeText[256];
    const char* text = row->text;
    std::uint16_t wireCode = static_cast<std::uint16_t>(code);
    // For example, code 113 matches no row, so the text is strerror_r of 13 and the wire code is
    // 0.
    if (row->code < 0) {
        // strerror_r (GNU form) gives this thread its own text, whatever other threads do.
        text = strerror_r(code - kRuntimeErrorBase, runtimeText, sizeof runtimeText);
        wireCode = 0;
    }
    return BuildTftpErrorPacket(wireCode, text, packet);
}

void SendTftpError(int socket, int code) {
    std::array<std::uint8_t, kTftpMaxPacket> packet;
    const std::size_t length = BuildTftpError(code, packet);
    const ssize_t sent = ::send(socket, packet.data(), length, 0);
    if (sent != static_cast<ssize_t>(length)) LogEvent(LoadText(IDS_ERRSEND_FAILED), errno);
}

void SendTftpErrorTo(int socket, const Endpoint& to, std::uint16_t code, std::string_view text) {
    std::array<std::uint8_t, kTftpMaxPacket> packet;
    const std::size_t length = BuildTftpErrorPacket(code, text, packet);
    const ssize_t sent = ::sendto(socket, packet.data(), length, 0, to.raw(), to.length());
    if (sent != static_cast<ssize_t>(length)) LogEvent(LoadText(IDS_ERRSEND_FAILED), errno);
}

}  // namespace revuzada
