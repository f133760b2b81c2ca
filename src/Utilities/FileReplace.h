#pragma once
// Replacing a file whole: the new content goes to a temporary file in the same
// folder, is flushed and renamed over the old one, so that a write that fails
// half-way never leaves a partial file under the name.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Writes all `size` bytes to `descriptor`: 0, or the error of the write that failed.
int32_t WriteAll(int32_t descriptor, const char* bytes, size_t size);

// Puts what `fill` writes to the descriptor it is handed at `path`, with the
// permissions `mode`: 0, or the error of the first step that failed (the
// result of `fill` included); `path` is then untouched and the temporary file
// removed, as it is when `fill` throws (the exception passes on). Where
// `path` is a symbolic link, the link stays and the file it leads to is
// replaced.
int32_t ReplaceFile(const std::string& path, mode_t mode, const std::function<int32_t(int32_t descriptor)>& fill);
