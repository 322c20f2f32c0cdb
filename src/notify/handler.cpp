/*
 * Turns one received notification datagram into an optional reply and a finished log line, then
 * sends the reply and logs the line. DecideNotify checks the size, lets ReadNotifyPacket parse the
 * bytes, checks the magic and picks a catalogue text by the packet's type. Only type 0 carries a
 * reply, which ImageReply builds from whether the image file opens. Every line is formatted once
 * by CatalogueLine within a byte bound, and HandleNotify logs it through a plain "%s", so text
 * from a sender inside it is never read as a format.
 */
#include "notify/handler.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/catalogue.h"
#include "log/format.h"
#include "log/log.h"
#include "pack/language_pack.h"
#include "tftp/udp.h"

namespace revuzada {

namespace {

// A notification line is formatted once, into at most this many bytes.
constexpr std::size_t kNotifyLineLimit = 1023;

// Formats a catalogue text with the given arguments, cut to kNotifyLineLimit bytes. The array
// holds one extra empty argument so it is never zero-sized when Args is empty, and the span leaves
// that extra argument out.
template <typename... Args>
std::string CatalogueLine(CatalogueId id, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
    return FormatText(LoadText(id), std::span<const FormatArg>(list, sizeof...(Args)),
                      kNotifyLineLimit);
}

// A type-0 reply is a default NotifyBytes when the image does not open. Otherwise it is a written
// packet on which only the magic is set here.
NotifyBytes ImageReply(bool present) {
    if (!present) return NotifyBytes{};
    NotifyPacket reply;
    reply.magic = kNotifyMagic;
    return WriteNotifyPacket(reply);
}

}  // namespace

bool ImageOpens(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO or device, and fstat on the same descriptor
    // checks the very file that was opened, not the name again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return regular;
}

NotifyAction DecideNotify(std::span<const std::uint8_t> received, std::string_view senderAddress,
                          const std::string& imagePath) {
    // The listener's buffer is one byte longer than a packet and MSG_TRUNC reports a datagram's
    // full length, so a datagram that is too long arrives here longer than kNotifyPacketSize and
    // is logged as EMSGSIZE.
    if (received.size() > kNotifyPacketSize) return {std::nullopt, CatalogueLine(IDS_RECVFROM_FAILED, EMSGSIZE)};
    const auto packet = ReadNotifyPacket(received);
    if (!packet || !packet->HasMagic()) return {std::nullopt, CatalogueLine(IDS_NOTIFY_BAD_MAGIC)};

    const std::uint32_t type = packet->type;
    const std::int32_t value = packet->value;
    switch (type) {
        case 0:
            return {ImageReply(ImageOpens(imagePath)), CatalogueLine(IDS_NOTIFY_TYPE0, senderAddress)};
        case 1: return {std::nullopt, CatalogueLine(IDS_NOTIFY_TYPE1, senderAddress)};
        case 2: return {std::nullopt, CatalogueLine(IDS_NOTIFY_TYPE2, senderAddress)};
        case 6: return {std::nullopt, CatalogueLine(IDS_NOTIFY_TYPE6, senderAddress)};
        case 7: return {std::nullopt, CatalogueLine(IDS_NOTIFY_TYPE7, senderAddress)};
        case 8: return {std::nullopt, CatalogueLine(IDS_NOTIFY_TYPE8, senderAddress, value)};
        case 9: return {std::nullopt, CatalogueLine(IDS_NOTIFY_TYPE9, senderAddress, value)};
        // An unknown type is logged with both numbers: the type as unsigned and the value as
        // signed.
        default: return {std::nullopt, CatalogueLine(IDS_NOTIFY_OTHER, senderAddress, type, value)};
    }
}

int HandleNotify(int socket, const Endpoint& sender, std::span<const std::uint8_t> received,
                 const std::string& imagePath) {
    const NotifyAction action = DecideNotify(received, sender.address().ToString(), imagePath);
    if (action.reply) {
        // A reply that cannot be sent is not reported; the line is logged all the same.
        (void)::sendto(socket, action.reply->data(), action.reply->size(), MSG_DONTWAIT,
                       sender.raw(), sender.length());
    }
    // The line is finished: it goes to the log as text, never to be read as a format again.
    LogEvent("%s", action.logText);
    return 0;
}

}  // namespace revuzada
