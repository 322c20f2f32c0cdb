#pragma once
// The file an upload writes. The data goes into a temporary file beside the target, which
// replaces the target in one rename when the last block is stored: until then the old file
// stays as it was for everyone reading it, and an upload that fails leaves nothing behind.

#include <cstdint>
#include <span>
#include <string>

namespace revuzada {

class UploadFile {
public:
    enum class Status {
        Ready,    // the upload may begin
        Outside,  // the name leads out of the served directory through a link
        Failed,   // cannot be written; error() says why
    };

    // Resolves `relative` (a name below the served directory, '/'-separated, without "..")
    // beneath `serveDir`: no directory on the way and no link at the end may lead outside.
    // Links that stay inside are followed, so an upload to a link replaces the file it names.
    UploadFile(const std::string& serveDir, const std::string& relative);
    ~UploadFile();  // an upload not committed leaves no trace
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    Status status() const { return status_; }
    int error() const { return error_; }

    // Appends a block's bytes. False with errno set when they could not all be written.
    bool Write(std::span<const std::uint8_t> bytes);

    // Flushes the data to disk and puts the file in the target's place. False with errno set
    // (the target then stays as it was).
    bool Commit();

private:
    bool Resolve(const std::string& relative, int depth);
    bool OpenTemporary(int mode);
    bool CreateNamedTemporary();
    void Discard();

    Status status_ = Status::Failed;
    int error_ = 0;
    int root_ = -1;       // the served directory
    int directory_ = -1;  // the target's directory
    std::string name_;    // the target's name in it
    int mode_ = 0666;     // permission bits of the file to be
    int file_ = -1;       // the temporary file
    bool anonymous_ = false;  // created without a name (O_TMPFILE): nothing to remove
    std::string temporaryName_;  // the named temporary file, when there is one
    bool committed_ = false;
    std::uint64_t written_ = 0;      // bytes written to the temporary file
    std::uint64_t writtenBack_ = 0;  // of them, those the system was asked to write out
};

// A name for the temporary file of an upload of `target`: hidden, unique to this process, and
// holding a '\', which no requested name can (it becomes '/'), so no transfer can open it.
std::string TemporaryUploadName(const std::string& target);

}  // namespace revuzada
