/*
 * Holds the fixed table behind Catalogue(). For each catalogue number it gives the name as text,
 * whether the text is formatted as a log line or shown as it stands, and the kinds of its
 * arguments. The table is constexpr and local to this file, so callers reach it only through the
 * read-only span Catalogue() returns. The argument letters agree with the calls shown elsewhere:
 * the log passes its path and an errno to IDS_LOG_ROTATE_FAILED ("si"), and a 32-bit count then
 * the repeated message to IDS_LOG_REPEATED ("us").
 */
#include "log/catalogue.h"

namespace revuzada {

namespace {
// Entries are not in order of number: IDS_LOG_REPEATED and IDS_LOG_ROTATE_FAILED (57760, 57761)
// stand between 57701 and 57702, so a search of this table cannot assume ascending ids. Every
// Verbatim entry here takes no arguments. Each detail line takes a single string that the panel
// has already put together. For example, IDS_DETAIL_BYTES gets "1536 (1.5 KiB)" for 1536 bytes,
// the number and its FormatBytes text as one argument.
constexpr CatalogueEntry kEntries[] = {
    {IDS_BROWSE_TITLE, "IDS_BROWSE_TITLE", TextUse::Verbatim, ""},
    {IDS_LOG_COLUMN, "IDS_LOG_COLUMN", TextUse::Verbatim, ""},
    {IDS_ALREADY_RUNNING, "IDS_ALREADY_RUNNING", TextUse::Verbatim, ""},
    {IDS_ERRSEND_FAILED, "IDS_ERRSEND_FAILED", TextUse::LogLine, "i"},
    {IDS_CONNECT_FAILED, "IDS_CONNECT_FAILED", TextUse::LogLine, "i"},
    {IDS_NEW_REQUEST, "IDS_NEW_REQUEST", TextUse::LogLine, "s"},
    {IDS_OPEN_FAILED, "IDS_OPEN_FAILED", TextUse::LogLine, "s"},
    {IDS_READ_START, "IDS_READ_START", TextUse::LogLine, "s"},
    {IDS_DATA_SEND_FAILED, "IDS_DATA_SEND_FAILED", TextUse::LogLine, ""},
    {IDS_ACK_RECV_FAILED, "IDS_ACK_RECV_FAILED", TextUse::LogLine, ""},
    {IDS_PEER_ERROR, "IDS_PEER_ERROR", TextUse::LogLine, ""},
    {IDS_RETRANSMIT, "IDS_RETRANSMIT", TextUse::LogLine, ""},
    {IDS_TRANSFER_DONE, "IDS_TRANSFER_DONE", TextUse::LogLine, "s"},
    {IDS_BAD_OPCODE, "IDS_BAD_OPCODE", TextUse::LogLine, "i"},
    {IDS_TFTP_PORT_FAILED, "IDS_TFTP_PORT_FAILED", TextUse::Verbatim, ""},
    {IDS_LOCAL_ADDRESS, "IDS_LOCAL_ADDRESS", TextUse::LogLine, "s"},
    {IDS_SELECT_FAILED, "IDS_SELECT_FAILED", TextUse::LogLine, "i"},
    {IDS_RECVFROM_FAILED, "IDS_RECVFROM_FAILED", TextUse::LogLine, "i"},
    {IDS_NOTIFY_TYPE0, "IDS_NOTIFY_TYPE0", TextUse::LogLine, "s"},
    {IDS_NOTIFY_TYPE1, "IDS_NOTIFY_TYPE1", TextUse::LogLine, "s"},
    {IDS_NOTIFY_TYPE2, "IDS_NOTIFY_TYPE2", TextUse::LogLine, "s"},
    {IDS_NOTIFY_TYPE6, "IDS_NOTIFY_TYPE6", TextUse::LogLine, "s"},
    {IDS_NOTIFY_TYPE7, "IDS_NOTIFY_TYPE7", TextUse::LogLine, "s"},
    {IDS_NOTIFY_TYPE8, "IDS_NOTIFY_TYPE8", TextUse::LogLine, "si"},
    {IDS_NOTIFY_TYPE9, "IDS_NOTIFY_TYPE9", TextUse::LogLine, "si"},
    {IDS_NOTIFY_OTHER, "IDS_NOTIFY_OTHER", TextUse::LogLine, "sui"},
    {IDS_NOTIFY_PORT_FAILED, "IDS_NOTIFY_PORT_FAILED", TextUse::Verbatim, ""},
    {IDS_NOTIFY_BAD_MAGIC, "IDS_NOTIFY_BAD_MAGIC", TextUse::LogLine, ""},
    {IDS_WRITE_START, "IDS_WRITE_START", TextUse::LogLine, "s"},
    {IDS_ACK_SEND_FAILED, "IDS_ACK_SEND_FAILED", TextUse::LogLine, ""},
    {IDS_DATA_RECV_FAILED, "IDS_DATA_RECV_FAILED", TextUse::LogLine, ""},
    {IDS_TRANSFER_TIMEOUT, "IDS_TRANSFER_TIMEOUT", TextUse::LogLine, "s"},
    {IDS_ACCESS_DENIED, "IDS_ACCESS_DENIED", TextUse::LogLine, "s"},
    {IDS_WRITE_FAILED, "IDS_WRITE_FAILED", TextUse::LogLine, "si"},
    {IDS_LOG_FILE_FAILED, "IDS_LOG_FILE_FAILED", TextUse::LogLine, "si"},
    // Repeats not kept, then the message they repeat.
    {IDS_LOG_REPEATED, "IDS_LOG_REPEATED", TextUse::LogLine, "us"},
    {IDS_LOG_ROTATE_FAILED, "IDS_LOG_ROTATE_FAILED", TextUse::LogLine, "si"},
    {IDS_BAD_REQUEST, "IDS_BAD_REQUEST", TextUse::LogLine, "s"},
    {IDS_REQUESTS_REFUSED, "IDS_REQUESTS_REFUSED", TextUse::LogLine, "u"},
    // Negotiated transfers: path, block size, window, time-out in seconds.
    {IDS_READ_OPTIONS, "IDS_READ_OPTIONS", TextUse::LogLine, "suuu"},
    {IDS_WRITE_OPTIONS, "IDS_WRITE_OPTIONS", TextUse::LogLine, "suuu"},
    {IDS_OPTIONS_DECLINED, "IDS_OPTIONS_DECLINED", TextUse::LogLine, "s"},
    // Path, announced size, free bytes: 64-bit numbers as decimal text.
    {IDS_UPLOAD_TOO_LARGE, "IDS_UPLOAD_TOO_LARGE", TextUse::LogLine, "sss"},
    {IDS_TRANSFERS_CLIENT, "IDS_TRANSFERS_CLIENT", TextUse::Verbatim, ""},
    {IDS_TRANSFERS_FILE, "IDS_TRANSFERS_FILE", TextUse::Verbatim, ""},
    {IDS_TRANSFERS_PROGRESS, "IDS_TRANSFERS_PROGRESS", TextUse::Verbatim, ""},
    {IDS_TRANSFERS_BYTES, "IDS_TRANSFERS_BYTES", TextUse::Verbatim, ""},
    {IDS_TRANSFERS_RATE, "IDS_TRANSFERS_RATE", TextUse::Verbatim, ""},
    {IDS_TRANSFERS_ELAPSED, "IDS_TRANSFERS_ELAPSED", TextUse::Verbatim, ""},
    {IDS_TRANSFERS_STATE, "IDS_TRANSFERS_STATE", TextUse::Verbatim, ""},
    {IDS_TRANSFER_DOWNLOAD, "IDS_TRANSFER_DOWNLOAD", TextUse::Verbatim, ""},
    {IDS_TRANSFER_UPLOAD, "IDS_TRANSFER_UPLOAD", TextUse::Verbatim, ""},
    {IDS_STATE_RUNNING, "IDS_STATE_RUNNING", TextUse::Verbatim, ""},
    {IDS_STATE_DONE, "IDS_STATE_DONE", TextUse::Verbatim, ""},
    {IDS_STATE_FAILED, "IDS_STATE_FAILED", TextUse::Verbatim, ""},
    {IDS_STATE_ABANDONED, "IDS_STATE_ABANDONED", TextUse::Verbatim, ""},
    {IDS_STATE_REFUSED, "IDS_STATE_REFUSED", TextUse::Verbatim, ""},
    {IDS_TRANSFER_DETAILS, "IDS_TRANSFER_DETAILS", TextUse::Verbatim, ""},
    {IDS_DETAIL_PATH, "IDS_DETAIL_PATH", TextUse::LogLine, "s"},
    {IDS_DETAIL_CLIENT, "IDS_DETAIL_CLIENT", TextUse::LogLine, "s"},
    {IDS_DETAIL_DIRECTION, "IDS_DETAIL_DIRECTION", TextUse::LogLine, "s"},
    {IDS_DETAIL_BYTES, "IDS_DETAIL_BYTES", TextUse::LogLine, "s"},
    {IDS_DETAIL_SIZE, "IDS_DETAIL_SIZE", TextUse::LogLine, "s"},
    {IDS_DETAIL_STATE, "IDS_DETAIL_STATE", TextUse::LogLine, "s"},
};
}  // namespace

// The span views the static array itself, so it stays valid for the whole run and every call sees
// the same entries in the same order.
std::span<const CatalogueEntry> Catalogue() { return kEntries; }

}  // namespace revuzada
