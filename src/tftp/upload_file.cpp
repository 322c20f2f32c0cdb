#include "tftp/upload_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace revuzada {

namespace {

constexpr int kMaxLinkHops = 8;  // links to links inside the served directory
constexpr std::uint64_t kWriteBackStep = 1 << 20;

void CloseIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Opens `relative` below the directory `root` so that nothing on the way, link or "..", leads
// out of it: a path that would is refused with EXDEV. Where the system lacks openat2, the path
// is walked one component at a time and any link at all is refused.
int OpenBeneath(int root, const std::string& relative, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);

    int current = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    std::size_t at = 0;
    while (current >= 0 && at < relative.size()) {
        std::size_t end = relative.find('/', at);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            ::close(current);
            errno = EXDEV;
            return -1;
        }
        const bool last = end >= relative.size();
        const int next = ::openat(current, part.c_str(),
                                  (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(current);
        if (next < 0) {
            errno = error == ELOOP ? EXDEV : error;
            return -1;
        }
        current = next;
    }
    return current;
}

// The path that the open descriptor `fd` stands for.
std::string PathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = ::readlink(link, path, sizeof path);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return {};
    return std::string(path, static_cast<std::size_t>(n));
}

std::string StripLeadingSlashes(const std::string& path) {
    const auto first = path.find_first_not_of('/');
    return first == std::string::npos ? std::string() : path.substr(first);
}

}  // namespace

std::string TemporaryUploadName(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, "\\%d-%u.part", static_cast<int>(::getpid()),
                  counter.fetch_add(1, std::memory_order_relaxed));
    // Kept well inside the 255 bytes a file name may have.
    return "." + target.substr(0, 180) + suffix;
}

UploadFile::UploadFile(const std::string& serveDir, const std::string& relative) {
    root_ = ::open(serveDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_ < 0) {
        error_ = errno;
        return;
    }
    if (Resolve(StripLeadingSlashes(relative), 0)) status_ = Status::Ready;
    CloseIfOpen(root_);  // the directory of the target is all that is needed from here
}

UploadFile::~UploadFile() {
    Discard();
    CloseIfOpen(directory_);
    CloseIfOpen(root_);
}

bool UploadFile::Resolve(const std::string& relative, int depth) {
    auto fail = [this](int error) {
        status_ = error == EXDEV ? Status::Outside : Status::Failed;
        error_ = error;
        return false;
    };
    const auto slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : relative.substr(0, slash + 1);
    name_ = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (name_.empty() || name_ == ".") return fail(EISDIR);

    CloseIfOpen(directory_);
    directory_ = OpenBeneath(root_, parent, O_PATH | O_DIRECTORY);
    if (directory_ < 0) return fail(errno);

    struct stat st {};
    if (::fstatat(directory_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fail(errno);
        return OpenTemporary(0666);  // a new file
    }
    if (S_ISLNK(st.st_mode)) {
        // Where the link leads, if that is inside: the upload replaces that file.
        if (depth >= kMaxLinkHops) return fail(ELOOP);
        const int target = OpenBeneath(root_, relative, O_PATH);
        if (target < 0) return fail(errno);
        const std::string rootPath = PathOf(root_) + "/";
        const std::string targetPath = PathOf(target);
        ::close(target);
        if (targetPath + "/" == rootPath) return fail(EISDIR);
        if (rootPath.size() < 2 || targetPath.compare(0, rootPath.size(), rootPath) != 0)
            return fail(EXDEV);
        return Resolve(targetPath.substr(rootPath.size()), depth + 1);
    }
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);  // a FIFO or a device is never replaced
    // A file the process may not write stays refused, as opening it for writing would be.
    if (::faccessat(directory_, name_.c_str(), W_OK, AT_EACCESS) != 0) return fail(errno);
    return OpenTemporary(static_cast<int>(st.st_mode & 0777));
}

bool UploadFile::OpenTemporary(int mode) {
    mode_ = mode;
    file_ = ::openat(directory_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (file_ >= 0) {
        anonymous_ = true;
        if (mode != 0666) ::fchmod(file_, static_cast<mode_t>(mode));
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        error_ = errno;
        return false;
    }
    // A file system without unnamed files: the named one is made when the first block comes,
    // so a request that sends no data creates nothing; refuse now what could not be made then.
    if (::faccessat(directory_, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

bool UploadFile::CreateNamedTemporary() {
    for (int attempt = 0; attempt < 4; ++attempt) {
        temporaryName_ = TemporaryUploadName(name_);
        file_ = ::openat(directory_, temporaryName_.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode_));
        if (file_ >= 0) return true;
        if (errno != EEXIST) break;
    }
    temporaryName_.clear();
    return false;
}

bool UploadFile::Write(std::span<const std::uint8_t> bytes) {
    if (status_ != Status::Ready || committed_) {
        errno = EBADF;
        return false;
    }
    if (file_ < 0 && !CreateNamedTemporary()) return false;
    while (!bytes.empty()) {
        const ssize_t n = ::write(file_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
    }
    // Have the system start writing what came so far, without waiting for it: the flush at
    // the end then has little left to wait for.
    if (written_ - writtenBack_ >= kWriteBackStep) {
        ::sync_file_range(file_, static_cast<off64_t>(writtenBack_),
                          static_cast<off64_t>(written_ - writtenBack_), SYNC_FILE_RANGE_WRITE);
        writtenBack_ = written_;
    }
    return true;
}

bool UploadFile::Commit() {
    if (status_ != Status::Ready || committed_) {
        errno = EBADF;
        return false;
    }
    if (file_ < 0 && !CreateNamedTemporary()) return false;  // an empty upload
    if (::fsync(file_) != 0) return false;
    if (anonymous_) {
        // An unnamed file gets a temporary name first: a link cannot replace the target.
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", file_);
        for (int attempt = 0;; ++attempt) {
            temporaryName_ = TemporaryUploadName(name_);
            if (::linkat(AT_FDCWD, self, directory_, temporaryName_.c_str(), AT_SYMLINK_FOLLOW) == 0)
                break;
            const int error = errno;
            temporaryName_.clear();
            if (error != EEXIST || attempt >= 3) {
                errno = error;
                return false;
            }
        }
        anonymous_ = false;
    }
    if (::renameat(directory_, temporaryName_.c_str(), directory_, name_.c_str()) != 0) return false;
    temporaryName_.clear();
    committed_ = true;
    CloseIfOpen(file_);
    return true;
}

void UploadFile::Discard() {
    const int error = errno;  // callers report the failure that led here
    CloseIfOpen(file_);
    if (!temporaryName_.empty() && directory_ >= 0) ::unlinkat(directory_, temporaryName_.c_str(), 0);
    temporaryName_.clear();
    errno = error;
}

}  // namespace revuzada
