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

#include "platform/address.h"
#include "tftp/transfer_ports.h"

namespace revuzada {

struct Options {
    bool headless = false;
    bool help = false;
    int tftpPort = 69;
    int notifyPort = 9978;
    std::vector<IpAddress> bindAddresses;        // empty: every interface, IPv4 and IPv6
    std::string serveDir;                        // absolute, ending in '/'; empty: the executable's
    int timeoutSeconds = 5;
    int retries = 5;
    int maxTransfers = 1000;
    int maxTransfersPerClient = 64;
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
    enum class Kind { Switch, Number, Addresses, Directory, Networks, PortRange };
    std::string_view flag;       // "--max-transfers"
    std::string_view valueName;  // "N" in the help; empty for a switch
    std::string_view iniKey;     // key in [tftp] of revuzada.ini; empty: command line only
    Kind kind;
    long min = 0, max = 0;       // range of a number
    std::string_view help;       // one line, with the default
    // Sets the value (a number, or 1 for a switch) in the options.
    void (*setNumber)(Options&, long) = nullptr;
};

// Every setting, in the order --help lists them.
std::span<const Setting> Settings();

struct ParsedOptions {
    std::optional<Options> options;  // nullopt: `error` says what is wrong
    std::string error;
};

// The command line over the settings of `iniText` (the text of revuzada.ini, may be empty):
// a setting given on the command line wins over the file.
ParsedOptions ParseOptions(const std::vector<std::string>& args, const std::string& iniText = "");
std::string UsageText(const std::string& program);

}  // namespace revuzada
