/*
 * Installs the built program into a temporary directory, starts it as a child process with its
 * output sent to files there, and reads those files back while it runs. TempDir creates the
 * directory and removes it. Install copies the binary, the language packs and an optional ini into
 * the directory. The ServerProcess constructor forks and execs the program. Stdout, WaitForStdout
 * and WaitForStdoutCount poll the output files. WaitExit reaps the child once and caches its
 * status, so the destructor kills only a child that has not been reaped. FreeUdpPort and
 * HeldUdpPort supply loopback UDP ports, and CountLogged counts logged text, expanding
 * repeat-summary lines into their counts.
 */
#include "support/server_process.h"

#include <sys/resource.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace revuzada::test {

TempDir::TempDir() {
    // mkdtemp rewrites the trailing six X's in place, so the pattern must be a mutable string
    // whose data() is passed; on success the directory already exists.
    std::string pattern = (fs::temp_directory_path() / "revuzada-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner permissions on the top directory are added back first so remove_all can list and
    // delete its entries even if they were taken away; the error_code overloads keep the
    // destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that is missing or empty yields an empty string rather than an error, so pollers can
    // read before the program has written anything.
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string PatternBytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::minstd_rand rng(seed);
    // minstd_rand is fully specified by the standard, so the same size and seed give the same
    // bytes everywhere and a test can rebuild the expected content; only the low 8 bits of each
    // draw are kept.
    for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
    return bytes;
}

std::uint16_t FreeUdpPort() {
    // The system may pick a port it picked a moment ago: a test asking for two (a TFTP and a
    // notification port) must get two, so a port handed out lately is not handed out again.
    static std::mutex lock;
    // Shared by every call under the mutex; holds at most the 256 most recently returned ports.
    static std::deque<std::uint16_t> recent;
    const std::lock_guard<std::mutex> guard(lock);
    std::uint16_t port = 0;
    // Binding to port 0 makes the system pick a free port, and closing the socket at once frees it
    // again. After 100 picks that were all handed out recently, the last pick is returned anyway.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        port = ntohs(addr.sin_port);
        if (std::find(recent.begin(), recent.end(), port) == recent.end()) break;
    }
    recent.push_back(port);
    // Only the newest 256 are remembered, so an older port may be handed out again.
    if (recent.size() > 256) recent.pop_front();
    return port;
}

// SOCK_CLOEXEC keeps a server started by ServerProcess from inheriting this socket and holding the
// port after this object is gone.
HeldUdpPort::HeldUdpPort(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If the port is already bound, the socket is closed and fd_ becomes -1, which held() reports;
    // a failed socket() also leaves fd_ negative.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

HeldUdpPort::~HeldUdpPort() {
    if (fd_ >= 0) ::close(fd_);
}

std::string UniqueInstanceName() {
    static std::atomic<int> counter{0};
    // The pid keeps parallel test processes apart, and the atomic counter keeps successive calls
    // in one process apart, e.g. "revuzada-test-4242-0", then "-1".
    return "revuzada-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    // A shell that did not exit normally gives -1 instead of an exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ServerProcess::Install(const fs::path& dir, const InstallOptions& options) {
    const fs::path bin = REVUZADA_BIN_DIR;
    // overwrite_existing lets Install run again on the same directory.
    fs::copy_file(bin / "revuzada", dir / "revuzada", fs::copy_options::overwrite_existing);
    if (options.withPacks) {
        for (const char* pack : {"rc_cn.dll", "rc_en.dll"})
            fs::copy_file(bin / pack, dir / pack, fs::copy_options::overwrite_existing);
    }
    // Without ini content no revuzada.ini is written, so one left by an earlier Install stays in
    // place.
    if (options.ini) WriteFile(dir / "revuzada.ini", *options.ini);
}

std::vector<std::string> ServerProcess::HeadlessArgs(std::uint16_t tftpPort,
                                                     std::uint16_t notifyPort) {
    return {"--headless", "--bind", "127.0.0.1", "--tftp-port", std::to_string(tftpPort),
            "--notify-port", std::to_string(notifyPort)};
}

ServerProcess::ServerProcess(const fs::path& dir, std::vector<std::string> args,
                             std::string instanceName, int descriptorLimit)
    : dir_(dir) {
    // An empty name is replaced with a fresh unique one, so servers of different tests do not trip
    // each other's single-instance guard.
    if (instanceName.empty()) instanceName = UniqueInstanceName();
    const std::string out = (dir / "stdout.txt").string();
    const std::string err = (dir / "stderr.txt").string();
    const std::string program = (dir / "revuzada").string();
    // Both files are emptied before the fork, so output from an earlier run is never read.
    WriteFile(out, "");  // before the child exists, so nothing of an earlier run is read
    WriteFile(err, "");
    // Only the child runs the block below; the parent keeps the child's pid. A failed fork leaves
    // -1, which the destructor skips.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setenv("REVUZADA_INSTANCE_NAME", instanceName.c_str(), 1);
        // The limit is set in the child before exec, so it bounds the server and not the test
        // process; soft and hard limits are equal, so the program cannot raise it.
        if (descriptorLimit > 0) {
            const rlimit limit{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // stdin comes from /dev/null so the program never waits on the terminal.
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // argv[0] is the program path; the pointers stay valid because args lives until execv
        // replaces the process image.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
}

ServerProcess::~ServerProcess() {
    // Only a child whose exit WaitExit has not collected is killed, and then it is reaped so it
    // does not linger as a zombie.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string ServerProcess::Stdout() const { return ReadFile(dir_ / "stdout.txt"); }
std::string ServerProcess::Stderr() const { return ReadFile(dir_ / "stderr.txt"); }
std::string ServerProcess::LogFile() const { return ReadFile(dir_ / "revuzada.log"); }

bool ServerProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Polls every 20 ms by re-reading the whole file; the final check after the deadline still
    // counts text written during the last sleep.
    while (std::chrono::steady_clock::now() < end) {
        if (Stdout().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return Stdout().find(text) != std::string::npos;
}

bool ServerProcess::WaitForStdoutCount(const std::string& text, std::size_t times,
                                       std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The count is checked before the deadline, so text already logged often enough returns true
    // even with a zero limit.
    while (CountLogged(Stdout(), text) < times) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<std::string> SplitLines(const std::string& text, const std::string& end) {
    std::vector<std::string> lines;
    // A trailing separator adds no empty last line, but two in a row do: "a\n\nb\n" gives "a", "",
    // "b".
    for (std::size_t pos = 0; pos < text.size();) {
        auto next = text.find(end, pos);
        if (next == std::string::npos) next = text.size();
        lines.push_back(text.substr(pos, next - pos));
        pos = next + end.size();
    }
    return lines;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Each search restarts one byte past the last hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

std::size_t CountLogged(const std::string& text, const std::string& what) {
    constexpr std::size_t kPrefix = 22;  // "[YYYY-MM-DD hh:mm:ss] "
    std::size_t n = 0;
    for (const std::string& line : SplitLines(text, "\n")) {
        const std::size_t found = Count(line, what);
        if (found == 0) continue;
        // The count of repeats, in the English or the Chinese pack.
        unsigned long more = 0;
        int used = 0;
        // Skips the timestamp prefix; a line shorter than the prefix leaves an empty message.
        const char* message = line.c_str() + std::min(line.size(), kPrefix);
        // sscanf counts only %lu in its return value, so used > 0 checks that the whole summary
        // matched through its trailing %n. The second pattern is the same summary in the other
        // pack. On a summary line, each occurrence after the summary counts `more` times:
        // "Repeated 3 more times: sent x", with what "sent", adds 3. Every other line adds its
        // plain count.
        if ((std::sscanf(message, "Repeated %lu more times: %n", &more, &used) == 1 ||
             std::sscanf(message, "\xE5\x8F\x88\xE9\x87\x8D\xE5\xA4\x8D\xE4\xBA\x86 %lu \xE6\xAC\xA1\xEF\xBC\x9A%n", &more, &used) == 1) &&
            used > 0)
            n += more * Count(std::string(message + used), what);
        else
            n += found;
    }
    return n;
}

void ServerProcess::Signal(int signal) { ::kill(pid_, signal); }

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds limit) {
    // A reaped child cannot be waited on again, so the cached status is returned at once.
    if (status_) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    // The do-while checks at least once, so a zero limit still collects a child that has already
    // exited.
    do {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // A child killed by a signal reports 128 plus the signal number, as shells do: SIGKILL
            // (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

}  // namespace revuzada::test
