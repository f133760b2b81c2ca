#pragma once
// Starting a helper program in the background without a shell: the program
// is looked up on PATH and receives exactly the given arguments, each as one
// argument, so no character in them is read by a shell. The caller does not
// wait for the program; it is not the caller's child and needs no reaping.
// Thread-safe.

#include <cstdint>
#include <string>
#include <vector>

// `arguments[0]` is the program name. True when the program could be started
// from a new process (a name not found on PATH still gives true: the search
// happens in that process, as it would in a shell run in the background).
// False for an empty vector or when no process could be made.
bool StartBackgroundProgram(const std::vector<std::string>& arguments);

// As StartBackgroundProgram, but returns only once the program itself runs:
// 0 when it was executed, else the error that kept it from starting (for
// example ENOENT or EACCES), or -1 for an empty vector or when no process
// could be made.
int32_t StartBackgroundProgramChecked(const std::vector<std::string>& arguments);

// Why the program file at `path` could not be executed, told without running
// it: 0 when it may be executed and, for a script (a first line "#!"), so may
// its interpreter; else the error its start would give (ENOENT, EACCES, ...),
// with `interpreter` naming the script's interpreter when that is what fails.
// For a program that is started later and must not fail then.
int32_t ProgramFileProblem(const std::string& path, std::string& interpreter);
