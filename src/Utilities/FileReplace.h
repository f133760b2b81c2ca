#pragma once
// Replacing a file whole: the new content goes to a temporary file in the same
// folder (`<file>.nimbra-tmp-` and six letters or digits), is flushed and
// renamed over the old one, so that a write that fails half-way never leaves
// a partial file under the name.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Writes all `size` bytes to `descriptor`: 0, or the error of the write that failed.
int32_t WriteAll(int32_t descriptor, const char* bytes, size_t size);

// Puts the flushed temporary file `written` in place of `file`: 0, or an error.
using FilePlacement = std::function<int32_t(const std::string& written, const std::string& file)>;

// Puts what `fill` writes to the descriptor it is handed at `path`, with the
// permissions `mode`: 0, or the error of the first step that failed (the
// result of `fill` or `place` included); `path` is then untouched and the
// temporary file removed, as it is when `fill` throws (the exception passes
// on). `place`, when given, does the rename (it may decline with an error).
// Where `path` is a symbolic link, the link stays and the file it leads to is
// replaced.
int32_t ReplaceFile(const std::string& path, mode_t mode, const std::function<int32_t(int32_t descriptor)>& fill,
                    const FilePlacement& place = FilePlacement());

// As ReplaceFile, for a writer that opens the temporary file itself: `fill`
// gets its path (the file exists, empty, with `mode`).
int32_t ReplaceFileThroughPath(const std::string& path, mode_t mode,
                               const std::function<int32_t(const std::string& temporary)>& fill,
                               const FilePlacement& place = FilePlacement());

// The file that a replacement of `path` replaces: where its chain of symbolic
// links ends, in its folder's canonical absolute path (so that "dir/./a.db"
// and a link to it name one file); "" when a link cannot be read or the
// folder is missing.
std::string ResolvedFilePath(const std::string& path);

// Removes the temporary files that replacements of `path` left beside it (a
// process killed while it wrote one): regular files named `<path>.nimbra-tmp-`
// and six letters or digits, where a link at `path` leads; nothing else is
// touched. The names removed; `failed` gets those that could not be. Only
// while no replacement of `path` runs.
std::vector<std::string> RemoveLeftoverReplacements(const std::string& path, std::vector<std::string>& failed);
