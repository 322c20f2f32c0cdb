#include "log/log_line.h"

#include <algorithm>
#include <cstdio>

namespace revuzada {

namespace {

bool IsPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

bool InRange(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// Length of the well-formed UTF-8 sequence that starts `s` (whose first byte is 0x80 or over),
// or 0 when those bytes are not one. The second byte's range excludes overlong forms,
// surrogates and code points over U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (InRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (InRange(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (InRange(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;  // a continuation byte, an overlong lead (C0, C1) or a lead past U+10FFFF
    }
    if (s.size() < length || !InRange(byte(1), low, high)) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!InRange(byte(i), 0x80, 0xBF)) return 0;
    return length;
}

char32_t DecodeUtf8(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    switch (s.size()) {
        case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    }
}

// Characters that end a line or reorder text in a viewer or terminal.
bool MustEscape(char32_t c) {
    return (c >= 0x80 && c <= 0x9F)        // C1 controls, U+0085 next line among them
           || c == 0x2028 || c == 0x2029   // line and paragraph separators
           || (c >= 0x202A && c <= 0x202E) // direction embeddings and overrides
           || (c >= 0x2066 && c <= 0x2069);  // direction isolates
}

void AppendEscapes(std::string& line, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char b : bytes) {
        const auto c = static_cast<unsigned char>(b);
        const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0F]};
        line.append(escape, sizeof escape);
    }
}

}  // namespace

std::string LogPrefix(const struct tm& t) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "[%04d-%02d-%02d %02d:%02d:%02d] ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return prefix;
}

std::string BuildLogLine(const struct tm& t, std::string_view message) {
    std::string line = LogPrefix(t);
    AppendLogMessage(line, message);
    return line;
}

void AppendLogMessage(std::string& line, std::string_view message) {
    const std::size_t limit = line.size() + kLogMessageLimit;
    for (std::size_t i = 0; i < message.size();) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c == 0) return;
        if (IsPlainAscii(c)) {  // the common case: a run of plain ASCII, copied at once
            std::size_t end = i + 1;
            while (end < message.size() && IsPlainAscii(static_cast<unsigned char>(message[end]))) ++end;
            const std::size_t take = std::min(end - i, limit - line.size());
            line.append(message, i, take);
            if (take < end - i) return;
            i = end;
            continue;
        }
        // One character, or one byte that is not part of any: kept whole or escaped whole.
        std::size_t length = c < 0x80 ? 1 : Utf8SequenceLength(message.substr(i));
        const bool escape = c < 0x80 || length == 0 || MustEscape(DecodeUtf8(message.substr(i, length)));
        if (length == 0) length = 1;
        if (line.size() + (escape ? 4 * length : length) > limit) return;
        if (escape)
            AppendEscapes(line, message.substr(i, length));
        else
            line.append(message, i, length);
        i += length;
    }
}

}  // namespace revuzada
