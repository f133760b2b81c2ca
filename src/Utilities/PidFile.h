#pragma once
// An init script's pid file: the decimal pid of the process it stands for,
// as start-stop-daemon --make-pidfile and scripts write it ("1234\n").
// Read by the restart's guard and by a server that serves on after a
// restart; never trusted beyond the pid it names.

#include <sys/types.h>

#include <cstdint>
#include <string>

// The pid the file at `path` names: its first word, after blanks, as long as
// it is all digits and ends the file, the line or the word. 0 when the file
// is missing or unreadable, or names no pid (empty, another text, 0, or a
// number past the largest pid).
pid_t PidNamedIn(const std::string& path);

// Makes the file at `path` name `pid`, written beside it and renamed over it
// (FileReplace.h), mode 0644: 0, or the error of the step that failed (the
// old file is then untouched).
int32_t WritePidFile(const std::string& path, pid_t pid);
