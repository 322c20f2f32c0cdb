#pragma once
// What every fuzz target shares: a check that stops the run with the failed condition, and the
// English language pack, installed once, so that texts read as they do for a user.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "pack/language_pack.h"

#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,      \
                         #condition);                                                  \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

namespace revuzada::fuzz {

inline void InstallEnglishPack() {
    static const bool installed = [] {
        auto pack = LoadLanguagePack(REVUZADA_SOURCE_DIR "/res/rc_en.json");
        FUZZ_CHECK(pack.has_value());
        InstallLanguagePack(std::move(*pack));
        return true;
    }();
    (void)installed;
}

// True when `line` is well-formed UTF-8 (no overlong form, surrogate, code point over U+10FFFF,
// stray or missing continuation byte) and holds no character that would end, split or reorder
// a line in a log file, a viewer or a terminal: C0 and C1 controls, DEL, U+2028, U+2029, the
// direction embeddings and overrides U+202A-U+202E and the isolates U+2066-U+2069.
// Decoded here by arithmetic, apart from the log's own table of byte ranges.
inline bool SingleLine(std::string_view line) {
    for (std::size_t i = 0; i < line.size();) {
        const auto lead = static_cast<unsigned char>(line[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xC0 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 0;
        if (length == 0 || line.size() - i < length) return false;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(line[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = c << 6 | (next & 0x3F);
        }
        constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
            (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
            return false;
        i += length;
    }
    return true;
}

}  // namespace revuzada::fuzz
