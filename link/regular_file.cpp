/*
 * Reads a whole file into memory or replaces a file's content, accepting regular files only. Both
 * ways open first and then check the open descriptor, so the file examined is the one used even if
 * the path is renamed meanwhile. Failures come back as values whose text joins the printable path
 * with a cause.
 */
#include "link/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/text.h"

namespace ff {
namespace {

// A negative number means there is nothing to close; WriteRegularFile uses this to take the close
// into its own hands.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

RegularFileRead Fail(const std::filesystem::path& path, FileReadFailure failure, const std::string& cause,
                     std::uint64_t size = 0) {
    // Starting from a fresh result drops bytes already read, so a failed read does not hand out
    // part of a file.
    RegularFileRead r;
    r.failure = failure;
    r.size = size;
    r.error = PrintableText(path.string()) + ": " + cause;
    return r;
}

}  // namespace

RegularFileRead ReadRegularFile(const std::filesystem::path& path, std::uint64_t max_bytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) {
        const int error = errno;
        // ENOTDIR, where a folder in the path is really a file, counts as missing too.
        return Fail(path, error == ENOENT || error == ENOTDIR ? FileReadFailure::Missing : FileReadFailure::CannotOpen,
                    std::strerror(error));
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return Fail(path, FileReadFailure::ReadFailed, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return Fail(path, FileReadFailure::NotRegular, "is a folder, not a file");
    if (!S_ISREG(st.st_mode)) {
        return Fail(path, FileReadFailure::NotRegular, "not a regular file (a pipe, a device or a socket)");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file of exactly max_bytes passes. The test comes before the resize, so the cap also bounds
    // the memory taken for the content.
    if (size > max_bytes) {
        return Fail(path, FileReadFailure::TooLarge,
                    std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) + " it may hold",
                    size);
    }
    RegularFileRead r;
    r.size = size;
    r.bytes.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < r.bytes.size()) {
        const ssize_t n = ::read(file.fd, r.bytes.data() + got, r.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(path, FileReadFailure::ReadFailed, std::strerror(errno), size);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != r.bytes.size()) {
        return Fail(path, FileReadFailure::ReadFailed,
                    "read " + std::to_string(got) + " of " + std::to_string(size) + " bytes (the file shrank)", size);
    }
    // A file that grew after its size was taken: one byte more tells.
    std::uint8_t extra = 0;
    // This read is made for a size of 0 as well, so a file that reports no length yet yields bytes
    // is refused.
    ssize_t more = 0;
    do {
        more = ::read(file.fd, &extra, 1);
    } while (more < 0 && errno == EINTR);
    if (more > 0) {
        return Fail(path, FileReadFailure::ReadFailed, "the file grew while it was read", size);
    }
    return r;
}

std::optional<FileWriteError> WriteRegularFile(const std::filesystem::path& path, std::string_view bytes) {
    auto fail = [&](int error_number, const std::string& cause) {
        return FileWriteError{error_number, PrintableText(path.string()) + ": " + cause};
    };
    auto system_error = [&] {
        const int error_number = errno;
        return fail(error_number, std::strerror(error_number));
    };
    // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader. Not truncated
    // until it is known to be a regular file.
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666)};
    if (file.fd < 0) return system_error();
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return system_error();
    if (!S_ISREG(st.st_mode)) return fail(0, "not a regular file (a pipe, a device or a socket)");
    // The old content is gone from here on; a later failure can leave the file empty or partly
    // written.
    if (::ftruncate(file.fd, 0) != 0) return system_error();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error();
        // Without this a write that keeps taking nothing would repeat forever.
        if (n == 0) return fail(EIO, std::strerror(EIO));
        done += static_cast<std::size_t>(n);
    }
    const int fd = file.fd;
    // The descriptor leaves Fd before the close, because a second close by the destructor could
    // hit a number already reused. The result of the close counts, as some file systems report a
    // failed write only then.
    file.fd = -1;
    if (::close(fd) != 0) return system_error();
    return std::nullopt;
}

}  // namespace ff
