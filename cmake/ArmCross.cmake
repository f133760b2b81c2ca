# Common part of the 32-bit ARM toolchain files. The including file sets
# NIMBRA_TARGET_TRIPLE, NIMBRA_TARGET_FLAGS and NIMBRA_QEMU_CPU first.
#
# NIMBRA_TARGET_PREFIX names the folder into which the target's Debian library
# packages were unpacked (scripts/arm.sh does it); headers, libraries, CMake
# package files and pkg-config files are searched there and in the cross
# toolchain's own folder, never on the build machine.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER ${NIMBRA_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${NIMBRA_TARGET_TRIPLE}-g++)
if(NOT NIMBRA_TARGET_PREFIX)
  set(NIMBRA_TARGET_PREFIX "${CMAKE_BINARY_DIR}/target")
endif()
set(NIMBRA_TARGET_PREFIX "${NIMBRA_TARGET_PREFIX}" CACHE PATH "Unpacked target library packages")

# -Wno-psabi: every object is built by this one compiler, so GCC's notes on
# argument passing that changed since GCC 7 do not apply. The prefix's headers
# are system headers, as the same packages' headers are on the build machine
# (-isystem wins over a -I of the same folder).
#
# 64-bit time_t and off_t for C and C++ alike: the C library's 32-bit time
# calls fail from 19 January 2038 on (clock, dates, GPS time). The target's
# Debian libraries keep their 32-bit time_t; no call into them passes one.
set(target_flags "${NIMBRA_TARGET_FLAGS} -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wno-psabi")
string(APPEND target_flags " -isystem ${NIMBRA_TARGET_PREFIX}/usr/include/${NIMBRA_TARGET_TRIPLE}")
string(APPEND target_flags " -isystem ${NIMBRA_TARGET_PREFIX}/usr/include")
set(CMAKE_C_FLAGS_INIT "${target_flags}")
set(CMAKE_CXX_FLAGS_INIT "${target_flags}")
# try_compile projects read this file again; hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIMBRA_TARGET_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${NIMBRA_TARGET_PREFIX}" "/usr/${NIMBRA_TARGET_TRIPLE}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR}
    "${NIMBRA_TARGET_PREFIX}/usr/lib/${NIMBRA_TARGET_TRIPLE}/pkgconfig:${NIMBRA_TARGET_PREFIX}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${NIMBRA_TARGET_PREFIX}")

# The target's shared libraries name further libraries of the prefix.
set(NIMBRA_TARGET_LIBRARY_DIRS
    "${NIMBRA_TARGET_PREFIX}/usr/lib/${NIMBRA_TARGET_TRIPLE}" "${NIMBRA_TARGET_PREFIX}/lib/${NIMBRA_TARGET_TRIPLE}")
string(REPLACE ";" ":" library_path "${NIMBRA_TARGET_LIBRARY_DIRS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${library_path}")
# No run path into the build machine's folders in the target's programs.
set(CMAKE_SKIP_RPATH ON)

# Test programs run under user-mode emulation: the toolchain's C library as
# the loader prefix, the prefix's libraries on the loader path. The emulator's
# GLib allocates with malloc: its own slice allocator's lock, held by a thread
# that translates code while another forks (a program run, a shell command),
# stays locked in the child, which then hangs before it runs anything.
set(CMAKE_CROSSCOMPILING_EMULATOR
    env G_SLICE=always-malloc qemu-arm -cpu ${NIMBRA_QEMU_CPU} -L /usr/${NIMBRA_TARGET_TRIPLE}
    -E LD_LIBRARY_PATH=${library_path})
