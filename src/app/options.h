#pragma once
// The program's settings: from the command line, some also from section [tftp] of
// revuzada.ini. One table describes each setting once; parsing, the INI file and --help all
// come from it.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/locations.h"
#include "platform/address.h"
#include "tftp/transfer_ports.h"

namespace revuzada {

struct Options {
    bool headless = false;
    bool help = false;
    bool version = false;
    int tftpPort = 69;
    int notifyPort = 9978;
    std::vector<IpAddress> bindAddresses;        // empty: every interface, IPv4 and IPv6
    std::string serveDir;                        // absolute, ending in '/'; empty: the layout's
    // Locations; empty: the layout's (see locations.h). Absolute paths.
    std::string configFile;
    std::string logFile;
    std::string imageFile;
    std::string packDir;                         // ends in '/'
    int timeoutSeconds = 5;
    int retries = 5;
    int maxTransfers = 10000;
    int maxTransfersPerClient = 256;
    int ioThreads = 0;      // transfer loops; 0: one per core it may run on
    bool options = false;   // negotiate TFTP options
    int maxBlksize = 0;     // 0: the path MTU less 32
    int maxWindowsize = 64;
    long logMaxKib = 16 * 1024;  // the log file is renamed once it holds this much
    int logKeep = 4;             // renamed log files kept
    std::vector<Prefix> allowed;  // empty: every client
    bool readOnly = false;
    PortRange portRange;          // empty: transfer ports the system picks
};

struct Setting {
    // Addresses and Networks may be given more than once on the command line, and as a list
    // separated by commas or spaces in revuzada.ini.
    enum class Kind { Switch, Number, Addresses, Directory, Networks, PortRange, File };
    std::string_view flag;       // "--max-transfers"
    std::string_view valueName;  // "N" in the help; empty for a switch
    std::string_view iniKey;     // key in [tftp] of revuzada.ini; empty: command line only
    Kind kind;
    long min = 0, max = 0;       // range of a number
    std::string_view help;       // one line, with the default
    // Sets the value (a number, or 1 for a switch) in the options.
    void (*setNumber)(Options&, long) = nullptr;
    // Sets the path of a Directory or File setting.
    void (*setPath)(Options&, const std::string&) = nullptr;
    // Read back: the number (1 or 0 for a switch), or the path.
    long (*getNumber)(const Options&) = nullptr;
    std::string (*getPath)(const Options&) = nullptr;
};

// Every setting, in the order --help lists them.
std::span<const Setting> Settings();

// The settings kept in the settings file ([tftp], those with an INI key), in table order.
std::vector<const Setting*> FileSettings();

// The setting's value in `options` as it is written in the settings file: "0" or "1", a
// number, a list separated by ", ", a port range, a path; "" for an empty list or range.
std::string SettingText(const Setting& setting, const Options& options);

// Checks one value as the settings file's reader does (the same rules as the command line):
// the error message, or nullopt when it fits.
std::optional<std::string> CheckSetting(const Setting& setting, const std::string& value);

// The section of the settings file that holds the settings.
constexpr std::string_view kSettingsSection = "tftp";

struct ParsedOptions {
    std::optional<Options> options;  // nullopt: `error` says what is wrong
    std::string error;
};

// The command line over the settings of `iniText` (the text of revuzada.ini, may be empty):
// a setting given on the command line wins over the file.
ParsedOptions ParseOptions(const std::vector<std::string>& args, const std::string& iniText = "");
// The help text; with `locations`, it ends with the locations in force.
std::string UsageText(const std::string& program, const Locations* locations = nullptr,
                      ProgramKind kind = ProgramKind::Window);

// The version line of --version: "<program> <version>".
std::string VersionText(const std::string& program);

// The options' locations where they are empty: those of `defaults`.
void ApplyDefaultLocations(Options& options, const Locations& defaults);

}  // namespace revuzada
