#pragma once
// Opening a file that outside text names (an include file, a listing's
// file, the log file) only when it is a regular file or, for writing, a new
// one. A device is not even opened (opening one may act on it), a FIFO never
// holds the caller (opening does not wait for the other end), and the type
// is checked again on what was opened, in case the name changed meanwhile.

#include <sys/types.h>

#include <cstdint>
#include <string>

enum class FileOpening { Regular, Unopened, NotRegular };

// Opens `path` with `flags` (O_RDONLY, or O_WRONLY with O_CREAT or O_APPEND
// as wanted; never O_TRUNC, which would act before the type is known), a new
// file with `mode`. Regular: `descriptor` is the open file, which the caller
// closes; otherwise it is -1.
FileOpening OpenRegularFile(const std::string& path, int32_t flags, mode_t mode, int32_t& descriptor);
