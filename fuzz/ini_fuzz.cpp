// revuzada.ini of any content, asked for a section and key of any bytes.
//
// Checks: the answer is the default or a value of at most 259 bytes found in the text; asking
// with the section and key in capitals gives the same answer, since case does not matter.
// The updater, given a key of the settings' kind: setting it makes the reader find exactly the
// value written, removing it makes the reader find nothing, and the reader's answer for a key
// of another section stays what it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/ini.h"

using namespace revuzada;

namespace {
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string section = in.ConsumeRandomLengthString(16);
    const std::string key = in.ConsumeRandomLengthString(16);
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::string fallback = "\x01 no such value";

    const std::string value = ReadIniStringFromText(text, section, key, fallback);
    if (value != fallback) {
        FUZZ_CHECK(value.size() <= kIniValueLimit);
        FUZZ_CHECK(text.find(value) != std::string::npos);
    }
    FUZZ_CHECK(ReadIniStringFromText(text, Upper(section), Upper(key), fallback) == value);

    // A key and a value as the settings dialog writes them.
    std::string plainKey;
    for (const char c : key)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') plainKey += c;
    if (plainKey.empty()) return 0;
    const std::string written = "v" + plainKey;
    const std::string set = UpdateIniText(text, "tftp", {{plainKey, written}});
    FUZZ_CHECK(FindIniValue(set, "tftp", plainKey) == written);
    FUZZ_CHECK(FindIniValue(set, "lang", "rc") == FindIniValue(text, "lang", "rc"));
    const std::string removed = UpdateIniText(set, "tftp", {{plainKey, std::nullopt}});
    FUZZ_CHECK(!FindIniValue(removed, "tftp", plainKey));
    FUZZ_CHECK(FindIniValue(removed, "lang", "rc") == FindIniValue(text, "lang", "rc"));
    return 0;
}
