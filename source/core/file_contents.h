#pragma once

// Operations on file contents (rather than folder entries), done through the UTF-8 file streams.

#include "core/progress_callback.h"

#include <string>

namespace filesystem {

// The file opens for reading; false for any failure, never throws.
bool isReadable(const std::string& path);

// folder/name, or folder/<stem>-2<extension>, -3, ... : the first that no readable file has. The name is not
// reserved: two callers may be given the same one.
std::string uniqueFileName(const std::string& folder, const std::string& name);

// Copies in 10 MiB pieces, reporting progress after each. False when a file cannot be opened, read or
// written, or when source and target are one file; the target is then not left behind half written.
// Cancellation through the progress callback passes as `aborted`.
bool copyFile(const std::string& source, const std::string& target,
              const ProgressCallback& progress = ProgressCallback());

// Lower-case hexadecimal MD5 of the file's bytes. Throws std::runtime_error when the file cannot be
// opened and file_io_error when it cannot be read.
std::string md5OfFile(const std::string& path);

}  // namespace filesystem
