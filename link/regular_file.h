#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ff {

// Why a named file could not be read.
enum class FileReadFailure {
    None,
    Missing,     // no such file
    CannotOpen,  // exists, but may not be opened (permission, ...)
    NotRegular,  // a FIFO, a device, a socket or a folder
    TooLarge,    // longer than the reader's cap; nothing was read
    ReadFailed,  // an error while reading, or the file shrank meanwhile
};

struct RegularFileRead {
    std::vector<std::uint8_t> bytes;  // the whole file; empty on failure
    FileReadFailure failure = FileReadFailure::None;
    std::string error;        // names the file (printable) and the cause; empty on success
    std::uint64_t size = 0;   // the file's size when it could be learnt
    bool ok() const { return failure == FileReadFailure::None; }
};

// Reads a named file whole, for every reader of outside files. The file is opened without
// blocking and refused before any byte is read unless it is a regular file, so a FIFO or a device
// named by mistake (or on purpose) can neither hang the program nor feed it without end; a file
// longer than `max_bytes` is refused from its size alone, and one that changes its size while it
// is read is refused rather than read on.
RegularFileRead ReadRegularFile(const std::filesystem::path& path, std::uint64_t max_bytes);

struct FileWriteError {
    int error_number = 0;  // the system's error number; 0 when the file is not a regular file
    std::string text;      // the printable name and the cause
};

// Replaces the content of a named file with `bytes`, creating it when missing. Opened without
// blocking and refused unless it is a regular file; every write and the close are checked.
std::optional<FileWriteError> WriteRegularFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ff
