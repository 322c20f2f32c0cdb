/*
 * Parses the program's settings from one table that also drives the help text and the settings
 * dialog. ParseOptions applies the settings file's [tftp] values first and then the command line
 * over them, each value going through Apply, which dispatches on the setting's kind. Number,
 * switch and path settings reach their Options fields through the accessor functions the table's
 * macros generate; address, network and port-range settings are written by Apply directly.
 * SettingText reads values back in the file's format, and CheckSetting validates one value on a
 * scratch copy.
 */
#include "app/options.h"

#include <algorithm>
#include <charconv>

#include "app/locations.h"
#include "platform/files.h"
#include "version.h"
#include "platform/ini.h"

namespace revuzada {

namespace {

using Kind = Setting::Kind;

// Switches and numbers: set, then read back (for the settings dialog and the file).
#define NUMBER(field) [](Options& o, long v) { o.field = static_cast<decltype(o.field)>(v); }, nullptr, \
                      [](const Options& o) { return static_cast<long>(o.field); }
// Each macro fills the four trailing accessor fields in declaration order: NUMBER sets setNumber
// and getNumber with setPath null; PATH sets setPath and getPath with setNumber null.
#define PATH(field) nullptr, [](Options& o, const std::string& p) { o.field = p; }, nullptr, \
                    [](const Options& o) { return o.field; }

// Entries with an empty INI key are command line only; the address, network and port-range entries
// carry no accessors because Apply and SettingText handle them by kind.
const Setting kSettings[] = {
    {"--headless", "", "", Kind::Switch, 0, 0,
     "run without a window; every log line is also printed here", NUMBER(headless)},
    {"--tftp-port", "N", "tftp_port", Kind::Number, 1, 65535,
     "UDP port for TFTP requests (default 69)", NUMBER(tftpPort)},
    {"--notify-port", "N", "notify_port", Kind::Number, 1, 65535,
     "UDP port for device notifications (default 9978)", NUMBER(notifyPort)},
    {"--bind", "ADDRESS", "bind", Kind::Addresses, 0, 0,
     "IPv4 or IPv6 address to listen on, repeatable (default: every interface, both)"},
    {"--serve-dir", "DIR", "serve_dir", Kind::Directory, 0, 0,
     "served directory (default: see the locations below)", PATH(serveDir)},
    {"--timeout", "SECONDS", "timeout", Kind::Number, 1, 3600,
     "wait for each packet of a transfer (default 5)", NUMBER(timeoutSeconds)},
    {"--retries", "N", "retries", Kind::Number, 0, 100,
     "resends before a silent client is given up (default 5)", NUMBER(retries)},
    {"--max-transfers", "N", "max_transfers", Kind::Number, 1, 100000,
     "transfers running at once (default 10000)", NUMBER(maxTransfers)},
    {"--max-transfers-per-client", "N", "max_transfers_per_client", Kind::Number, 1, 100000,
     "transfers running at once for one client address, IPv6 by its /64 (default 256)",
     NUMBER(maxTransfersPerClient)},
    {"--io-threads", "N", "io_threads", Kind::Number, 1, 256,
     "threads that run the transfers, each an event loop over many (default: one per core it may run on)",
     NUMBER(ioThreads)},
    {"--options", "", "options", Kind::Switch, 0, 0,
     "negotiate blksize, tsize, timeout and windowsize with clients that ask (default off)",
     NUMBER(options)},
    {"--max-blksize", "N", "max_blksize", Kind::Number, 8, 65464,
     "largest block with --options (default: the path MTU less 32, over IPv6 less 52)",
     NUMBER(maxBlksize)},
    {"--max-windowsize", "N", "max_windowsize", Kind::Number, 1, 65535,
     "most blocks in flight with --options (default 64)", NUMBER(maxWindowsize)},
    {"--log-max-kib", "KIB", "log_max_kib", Kind::Number, 1, 4L * 1024 * 1024,
     "log file size that starts a new one, the old renamed .1 (default 16384)", NUMBER(logMaxKib)},
    {"--log-keep", "N", "log_keep", Kind::Number, 1, 100,
     "renamed log files kept, .1 the newest (default 4)", NUMBER(logKeep)},
    {"--allow", "NETWORK", "allow", Kind::Networks, 0, 0,
     "serve only clients in this network (10.0.0.0/8, fd00::/64, an address), repeatable"},
    {"--read-only", "", "read_only", Kind::Switch, 0, 0, "refuse every upload (default off)",
     NUMBER(readOnly)},
    {"--port-range", "LOW-HIGH", "port_range", Kind::PortRange, 0, 0,
     "local ports of transfers (default: any the system picks)"},
    {"--config", "FILE", "", Kind::File, 0, 0,
     "settings file (default: see the locations below)", PATH(configFile)},
    {"--log-file", "FILE", "log_file", Kind::File, 0, 0,
     "log file (default: see the locations below)", PATH(logFile)},
    {"--image", "FILE", "image", Kind::File, 0, 0,
     "firmware image devices ask for (default: see the locations below)", PATH(imageFile)},
    {"--pack-dir", "DIR", "pack_dir", Kind::Directory, 0, 0,
     "folder of the language packs (default: see the locations below)", PATH(packDir)},
    {"--version", "", "", Kind::Switch, 0, 0, "show the version", NUMBER(version)},
    {"--help", "", "", Kind::Switch, 0, 0, "show this text", NUMBER(help)},
};

#undef NUMBER
#undef PATH

// from_chars accepts no leading spaces or '+', and ptr != end rejects trailing text, so "5 "
// fails; a value beyond long sets ec; "70000" for a port fails the range check.
std::optional<long> ParseNumber(const std::string& text, long min, long max) {
    long value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max)
        return std::nullopt;
    return value;
}

// The items of a list setting: from the file, separated by commas or spaces (at least one);
// from the command line, the value as it stands.
std::vector<std::string> ListItems(const std::string& value, bool fromFile) {
    if (!fromFile) return {value};
    std::vector<std::string> items;
    std::string item;
    for (const char c : value + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!item.empty()) items.push_back(std::move(item));
            item.clear();
        } else {
            item += c;
        }
    }
    if (items.empty()) items.push_back("");  // an empty value is refused as what it is
    return items;
}

// Clears a list setting, so that the command line's items replace the file's.
void ClearList(const Setting& s, Options& o) {
    // Other kinds are left as they are.
    if (s.kind == Kind::Addresses) o.bindAddresses.clear();
    if (s.kind == Kind::Networks) o.allowed.clear();
}

const Setting* FindSetting(std::string_view flag) {
    // "-h" is the only short form.
    if (flag == "-h") flag = "--help";
    for (const Setting& s : kSettings)
        if (s.flag == flag) return &s;
    return nullptr;
}

// Applies `value` to the options; an error message naming `source` when it does not fit.
std::optional<std::string> Apply(const Setting& s, const std::string& value,
                                 const std::string& source, Options& o, bool fromFile) {
    auto bad = [&](std::string_view what) {
        // Example: "--tftp-port: '0' is not a number from 1 to 65535".
        return source + ": '" + value + "' is not " + std::string(what);
    };
    switch (s.kind) {
    case Kind::Switch: {
        // Only file values reach here, as "0" or "1"; ParseOptions sets a command-line switch to 1
        // itself.
        const auto on = ParseNumber(value, 0, 1);
        if (!on) return bad("0 or 1");
        s.setNumber(o, *on);
        return std::nullopt;
    }
    case Kind::Number: {
        const auto number = ParseNumber(value, s.min, s.max);
        if (!number)
            return bad("a number from " + std::to_string(s.min) + " to " + std::to_string(s.max));
        s.setNumber(o, *number);
        return std::nullopt;
    }
    case Kind::Addresses:
    case Kind::Networks: {
        // Each item: a setting in the file is a list, one on the command line a single item.
        for (const std::string& item : ListItems(value, fromFile)) {
            std::string why;
            if (s.kind == Kind::Addresses) {
                const auto address = IpAddress::Parse(item, &why);
                // The first bad item ends the loop; items already pushed stay in `o`, which the
                // callers then discard.
                if (!address) return source + ": '" + item + "' " + why;
                o.bindAddresses.push_back(*address);
            } else {
                const auto network = Prefix::Parse(item, &why);
                if (!network) return source + ": '" + item + "' " + why;
                o.allowed.push_back(*network);
            }
        }
        return std::nullopt;
    }
    case Kind::PortRange: {
        const auto range = PortRange::Parse(value);
        if (!range) return bad("a port range LOW-HIGH with 1 <= LOW <= HIGH <= 65535");
        o.portRange = *range;
        return std::nullopt;
    }
    case Kind::Directory: {
        // A directory must already exist; a file needs only a name that can be made absolute.
        auto dir = AbsoluteDirectory(value);
        if (!dir) return bad("an existing directory");
        s.setPath(o, *dir);
        return std::nullopt;
    }
    case Kind::File: {
        auto file = AbsoluteFilePath(value);
        if (!file) return bad("a file name");
        s.setPath(o, *file);
        return std::nullopt;
    }
    }
    // Reached only for a kind outside the enum.
    return std::nullopt;
}

}  // namespace

std::span<const Setting> Settings() { return kSettings; }

std::vector<const Setting*> FileSettings() {
    std::vector<const Setting*> settings;
    // Command-line-only entries (empty key) are left out, keeping table order.
    for (const Setting& s : kSettings)
        if (!s.iniKey.empty()) settings.push_back(&s);
    return settings;
}

std::string SettingText(const Setting& s, const Options& o) {
    auto join = [](const auto& items) {
        std::string text;
        // Example: two addresses join as "a, b"; none give "".
        for (const auto& item : items) text += (text.empty() ? "" : ", ") + item.ToString();
        return text;
    };
    switch (s.kind) {
    case Kind::Switch:
    case Kind::Number:
        if (!s.getNumber) return {};
        // A number outside its range stands for "not set" (max_blksize 0: the path's MTU).
        if (const long v = s.getNumber(o); s.kind == Kind::Switch || (v >= s.min && v <= s.max))
            return std::to_string(v);
        // Out of range, e.g. max_blksize 0, writes nothing, so the file keeps the key unset.
        return {};
    case Kind::Addresses:
        return join(o.bindAddresses);
    case Kind::Networks:
        return join(o.allowed);
    case Kind::PortRange:
        // An empty range is written as "" rather than its text.
        return o.portRange.empty() ? std::string() : o.portRange.ToString();
    case Kind::Directory:
    case Kind::File:
        return s.getPath ? s.getPath(o) : std::string();
    }
    return {};
}

std::optional<std::string> CheckSetting(const Setting& s, const std::string& value) {
    // A scratch Options keeps the check from changing anything; the key serves as the message's
    // source, and fromFile splits lists as the file reader does.
    Options scratch;
    return Apply(s, value, std::string(s.iniKey), scratch, true);
}

std::string UsageText(const std::string& program, const Locations* locations, ProgramKind kind) {
    std::string text = "Usage: " + program + " [options]\n"
                       "TFTP server (downloads and uploads in one served directory) with a device\n";
    text += kind == ProgramKind::Window
                ? "notification service. Without options it opens its window.\n\n"
                : "notification service, always without a window (--headless changes nothing).\n\n";
    for (const Setting& s : kSettings) {
        std::string left = "  " + std::string(s.flag);
        if (!s.valueName.empty()) left += " " + std::string(s.valueName);
        // Pads the flag column to at least 32 characters with two spaces minimum: "  --tftp-port
        // N" (15) becomes 32 wide.
        left.resize(std::max<std::size_t>(left.size() + 2, 32), ' ');
        text += left + std::string(s.help) + "\n";
    }
    text += "\nSettings with a key below may also be given in section [tftp] of the settings\n"
            "file (the command line wins):\n";
    for (const Setting& s : kSettings)
        if (!s.iniKey.empty()) text += "  " + std::string(s.iniKey) + "=\n";
    if (locations) {
        text += "\nLocations in force (" + std::string(LayoutName(locations->layout)) +
                " layout):\n"
                "  settings file   " + locations->settingsFile + "\n"
                "  language packs  " + locations->packDir + "\n"
                "  log file        " + locations->logFile + "\n"
                "  firmware image  " + locations->imageFile + "\n"
                "  served folder   " + locations->serveDir + "\n";
    }
    return text;
}

std::string VersionText(const std::string& program) {
    return program + " " + kRevuzadaVersion + "\n";
}

void ApplyDefaultLocations(Options& o, const Locations& defaults) {
    // Only empty fields take the layout's default, so values from the command line or file win.
    if (o.configFile.empty()) o.configFile = defaults.settingsFile;
    if (o.logFile.empty()) o.logFile = defaults.logFile;
    if (o.imageFile.empty()) o.imageFile = defaults.imageFile;
    if (o.packDir.empty()) o.packDir = defaults.packDir;
    if (o.serveDir.empty()) o.serveDir = defaults.serveDir;
}

ParsedOptions ParseOptions(const std::vector<std::string>& args, const std::string& iniText) {
    Options o;
    auto fail = [](std::string error) { return ParsedOptions{std::nullopt, std::move(error)}; };
    // The file is read first so the command line can overwrite each value after it.
    for (const Setting& s : kSettings) {
        if (s.iniKey.empty()) continue;
        const auto value = FindIniValue(iniText, std::string(kSettingsSection), std::string(s.iniKey));
        // A key missing from the file leaves the Options default.
        if (!value) continue;
        const std::string source = "revuzada.ini [tftp] " + std::string(s.iniKey);
        // The first bad file value ends parsing with its message.
        if (auto error = Apply(s, *value, source, o, true)) return fail(*error);
    }
    std::vector<const Setting*> listsGiven;  // list settings the command line has begun
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Only arguments starting with "--" split at '=', e.g. "--bind=::1" gives name "--bind"
        // and value "::1".
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Setting* s = FindSetting(name);
        // Any argument not in the table, positional ones included, is refused.
        if (!s) return fail("unknown option '" + args[i] + "'");
        if (s->kind == Kind::Switch) {
            // "--headless=1" is refused; a switch is turned on only by its bare flag.
            if (inlineValue) return fail(name + " takes no value");
            s->setNumber(o, 1);
            continue;
        }
        if (!inlineValue && i + 1 >= args.size()) return fail(name + " needs a value");
        // Without '=', the next argument is taken as the value whatever it looks like, even if it
        // starts with "--".
        const std::string value = inlineValue ? *inlineValue : args[++i];
        // The first time a setting appears, any list from the file is cleared, so "--bind c --bind
        // d" over a file's "a b" gives [c, d]; for other kinds ClearList does nothing.
        if (std::find(listsGiven.begin(), listsGiven.end(), s) == listsGiven.end()) {
            ClearList(*s, o);
            listsGiven.push_back(s);
        }
        if (auto error = Apply(*s, value, name, o, false)) return fail(*error);
    }
    // Checked after both sources, so the file and command line together must leave the ports
    // apart.
    if (o.tftpPort == o.notifyPort)
        return fail("--tftp-port and --notify-port must differ");
    // Success carries an empty error string.
    return {o, {}};
}

}  // namespace revuzada
