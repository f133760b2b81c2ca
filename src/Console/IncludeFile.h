#pragma once
// An include file of the console, read line by line. Only a regular file is
// read: a device (/dev/zero), a FIFO or a folder is refused when it is
// opened, and opening never waits for a writer (Utilities/RegularFile.h). A
// line is at most one command datagram long, so a file without line ends
// costs no more memory than one command.
//
// One reader per include command; one thread uses it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Utilities/RegularFile.h"

class IncludeFile {
public:
    // The longest line that is run: the largest command datagram.
    static constexpr size_t LineLimit = 16384;

    enum class Line { Ended, Last, TooLong, Unreadable };

    // Opens `name` for reading; Status() says whether it is a regular file.
    explicit IncludeFile(const std::string& name);
    ~IncludeFile();
    IncludeFile(const IncludeFile&) = delete;
    IncludeFile& operator=(const IncludeFile&) = delete;

    FileOpening Status() const { return status_; }
    // True when nothing is left to read (an empty file, or every byte taken).
    bool AtEnd();
    // The next line without its line feed: Ended when a line feed closed it,
    // Last when the file ended it (possibly empty), TooLong when it passed
    // LineLimit bytes (nothing of it is given), Unreadable on a read error.
    Line Next(std::string& line);

private:
    // Refills the buffer; false at the end of the file or on an error.
    bool Fill();

    int32_t descriptor_ = -1;
    FileOpening status_ = FileOpening::Unopened;
    bool failed_ = false;
    // On the heap: includes nest, each with its own reader, on the console
    // thread's small stack.
    std::vector<char> buffer_ = std::vector<char>(4096);
    size_t start_ = 0;
    size_t end_ = 0;
};
