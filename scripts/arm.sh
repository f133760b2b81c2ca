#!/usr/bin/env bash
# Builds nimbra for the gateway's 32-bit ARM targets from the same CMake project
# as the host build, and runs the unit tests of the armel build under qemu-arm.
#
#   scripts/arm.sh [armel|armhf]...     (default: armel armhf)
#
#   armel  ARMv5TE, soft float; builds nimbra and the tests, runs the tests
#   armhf  ARMv7-A Thumb-2, hard float; builds nimbra only
#
# Both keep time in 64 bits (cmake/ArmCross.cmake): the build fails when nimbra
# calls a 32-bit time function of the C library. NIMBRA_JOBS caps the parallel
# compile and test jobs (default: one per processor).
#
# The target's libraries are Debian's own packages of that architecture,
# downloaded with apt-get from the machine's package sources and unpacked into
# build-arm-<arch>/target, the prefix the toolchain file searches. Downloads are
# cached in build-arm-<arch>/debs. Tests labelled blackbox or x86only run on the
# host build only; the armel run includes the end-to-end test with nimbra's clock
# past 2038 (label emulated).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(armel armhf)
jobs=${NIMBRA_JOBS:-$(nproc)}

# Library packages the project links against (headers, link-time .so and
# runtime); their dependencies are resolved below.
library_packages=(
  libsqlite3-dev libjsoncpp-dev libmosquitto-dev libmosquittopp-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev rapidjson-dev
)

triple_of() {
  case "$1" in
    armel) echo arm-linux-gnueabi ;;
    armhf) echo arm-linux-gnueabihf ;;
  esac
}

sudo=""
apt_options=()
if [ "$(id -u)" -eq 0 ]; then
  apt_options=(-o APT::Sandbox::User=root)
else
  sudo="sudo"
fi
lists_refreshed=0

# Prints the packages of `arch` (and architecture-independent ones) that the
# given packages need, without those the cross toolchain already provides
# (libc, libstdc++, libgcc...: every package P with P-<arch>-cross installed).
# apt is slow to start here, so each step asks about all packages at once.
resolve_packages() {
  local arch=$1; shift
  local -A seen=()
  local level=() expand=() p
  # Architecture-independent packages go without the architecture qualifier.
  local -A independent=()
  while read -r p; do independent[$p]=1; done < <(apt-cache show --no-all-versions "$@" |
    awk '/^Package: / { name = $2 } /^Architecture: all/ { print name }')
  for p in "$@"; do
    if [ -n "${independent[$p]:-}" ]; then level+=("$p"); else level+=("$p:$arch"); fi
  done
  while [ ${#level[@]} -gt 0 ]; do
    expand=()
    for p in "${level[@]}"; do
      [ -z "${seen[$p]:-}" ] || continue
      seen[$p]=1
      dpkg-query -W -f='${Status}' "${p%%:*}-$arch-cross" 2>/dev/null | grep -q "install ok installed" && continue
      echo "$p"
      [[ "$p" == *":$arch" ]] && expand+=("$p")
    done
    level=()
    [ ${#expand[@]} -gt 0 ] || break
    # First alternative of each dependency; virtual names (<...>) are skipped.
    mapfile -t level < <(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
                           --no-replaces --no-enhances "${expand[@]}" |
      awk '/^ [ |](Pre)?Depends: / {
             alt = ($0 ~ /^ \|/); name = $2
             if (!skip && name !~ /^</ && name ~ /:/) print name
             skip = alt ? 1 : 0 }')
  done
}

# Downloads the target's library packages (cached in <dir>/debs) and unpacks
# them into <dir>/target. The resolved list is kept with a key of the package
# lists and the toolchain, so a rerun asks apt nothing while they are unchanged.
fetch_target_libraries() {
  local arch=$1 dir=$2
  local debs="$dir/debs" prefix="$dir/target"
  mkdir -p "$debs"
  local key
  key=$({ printf '%s\n' "$arch" "${library_packages[@]}"
          stat -c '%n %Y %s' /var/lib/apt/lists/*Packages* 2>/dev/null || true
          dpkg-query -W -f='${Package} ${Version}\n' "*-$arch-cross" 2>/dev/null || true; } | sha256sum)
  local files=() file cached=0
  if [ -f "$debs/.resolved" ] && [ "$(head -n1 "$debs/.resolved")" = "$key" ]; then
    mapfile -t files < <(tail -n +2 "$debs/.resolved")
    cached=1
    for file in "${files[@]}"; do [ -f "$debs/$file" ] || cached=0; done
  fi
  if [ "$cached" -eq 0 ]; then
    files=()
    local packages
    mapfile -t packages < <(resolve_packages "$arch" "${library_packages[@]}" | sort -u)
    local -A file_of=()
    local name
    while read -r name file; do file_of[$name]=$file; done < <(
      apt-cache show --no-all-versions "${packages[@]}" |
        awk '/^Package: / { name = $2 } /^Version: / { version = $2 } /^Architecture: / { arch = $2 }
             /^$/ && name != "" { sub(/:/, "%3a", version)  # how apt-get download names the file
                                  print (arch == "all" ? name : name ":" arch), name "_" version "_" arch ".deb"
                                  name = "" }')
    local missing=() p
    for p in "${packages[@]}"; do
      file=${file_of[$p]:-}
      [ -n "$file" ] || { echo "no package $p in the package sources" >&2; exit 1; }
      files+=("$file")
      [ -f "$debs/$file" ] || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ] && ! (cd "$debs" && apt-get download -qq "${apt_options[@]}" "${missing[@]}"); then
      # Package lists older than the mirror name files it no longer has.
      [ "$lists_refreshed" -eq 0 ] || { echo "cannot download: ${missing[*]}" >&2; exit 1; }
      lists_refreshed=1
      $sudo apt-get update -qq
      fetch_target_libraries "$arch" "$dir"
      return
    fi
    { echo "$key"; printf '%s\n' "${files[@]}"; } > "$debs/.resolved"
  fi
  # Unpack afresh whenever the set of packages changed.
  local stamp
  stamp=$(printf '%s\n' "${files[@]}" | sort)
  if [ ! -f "$prefix/.packages" ] || [ "$(cat "$prefix/.packages")" != "$stamp" ]; then
    rm -rf "$prefix"
    mkdir -p "$prefix"
    for file in "${files[@]}"; do dpkg -x "$debs/$file" "$prefix"; done
    printf '%s\n' "$stamp" > "$prefix/.packages"
  fi
}

# Asserts that the nimbra build is a 32-bit ARM EABI5 executable of the
# target's float ABI and instruction set.
check_executable() {
  local arch=$1 binary=$2 triple=$3
  local description headers attributes expected
  description=$(file -b "$binary")
  headers=$("$triple-readelf" -h "$binary")
  attributes=$("$triple-readelf" -A "$binary")
  local -a want_file want_headers want_attributes
  case "$arch" in
    armel)
      want_file=("interpreter /lib/ld-linux.so.3")
      want_headers=("soft-float ABI")
      want_attributes=("Tag_CPU_arch: v5TE") ;;
    armhf)
      want_file=("interpreter /lib/ld-linux-armhf.so.3")
      want_headers=("hard-float ABI")
      want_attributes=("Tag_CPU_arch: v7" "Tag_THUMB_ISA_use: Thumb-2" "Tag_ABI_VFP_args: VFP registers") ;;
  esac
  want_file+=("ELF 32-bit LSB" "ARM" "EABI5")
  for expected in "${want_file[@]}"; do
    [[ "$description" == *"$expected"* ]] || { echo "$binary: no '$expected' in: $description" >&2; exit 1; }
  done
  for expected in "${want_headers[@]}"; do
    [[ "$headers" == *"$expected"* ]] || { echo "$binary: no '$expected' in the ELF header" >&2; exit 1; }
  done
  for expected in "${want_attributes[@]}"; do
    [[ "$attributes" == *"$expected"* ]] || { echo "$binary: no '$expected' in the ARM attributes" >&2; exit 1; }
  done
  if [ "$arch" = armel ] && [[ "$attributes" == *"Tag_ABI_VFP_args"* ]]; then
    echo "$binary: passes floats in VFP registers" >&2
    exit 1
  fi
  echo "$arch: $description; $(sed -n 's/^ *Flags: *//p' <<< "$headers")"
}

# The C library's entry points that take or give a 32-bit time_t (directly or
# in a struct): with _TIME_BITS=64 each is called by its 64-bit name instead
# (__clock_gettime64, __gmtime64_r, __stat64_time64...). The set is closed: the
# C library adds time interfaces in their 64-bit form only. libstdc++'s
# system_clock::now reads the 32-bit clock on these targets.
time32_symbols=(
  adjtime adjtimex aio_suspend clock_adjtime clock_getres clock_gettime clock_nanosleep clock_settime
  cnd_timedwait ctime ctime_r difftime epoll_pwait2 fcntl fcntl64 fstat fstat64 fstatat fstatat64
  fts_children fts_close fts_open fts_read fts_set ftw futimens futimes futimesat gai_suspend getitimer
  getrusage getsockopt gettimeofday gmtime gmtime_r ioctl localtime localtime_r lstat lstat64 lutimes
  mktime mq_timedreceive mq_timedsend msgctl mtx_timedlock nanosleep nftw nftw64 ntp_adjtime ntp_gettime
  ntp_gettimex ppoll pselect pthread_clockjoin_np pthread_cond_clockwait pthread_cond_timedwait
  pthread_mutex_clocklock pthread_mutex_timedlock pthread_rwlock_clockrdlock pthread_rwlock_clockwrlock
  pthread_rwlock_timedrdlock pthread_rwlock_timedwrlock pthread_timedjoin_np recvmmsg recvmsg
  sched_rr_get_interval select sem_clockwait sem_timedwait semctl semtimedop sendmmsg sendmsg setitimer
  setsockopt settimeofday shmctl sigtimedwait stat stat64 stime thrd_sleep time timegm timelocal
  timer_gettime timer_settime timerfd_gettime timerfd_settime timespec_get timespec_getres utime utimensat
  utimes wait3 wait4
  _ZNSt6chrono3_V212system_clock3nowEv _ZNSt6chrono12system_clock3nowEv
)

# Asserts that `binary` keeps time in 64 bits: it calls the C library's 64-bit
# time functions (__clock_gettime64, __nanosleep64...) and none of the 32-bit
# ones.
check_time64() {
  local binary=$1 triple=$2
  local imported found time64
  imported=$("$triple-nm" -D --undefined-only "$binary" | awk '{ sub(/@.*/, "", $2); print $2 }' | sort -u)
  found=$(grep -xF -f <(printf '%s\n' "${time32_symbols[@]}") <<< "$imported" || true)
  [ -z "$found" ] || { echo "$binary: calls 32-bit time functions:" $found >&2; exit 1; }
  time64=$(grep -E '^__\w+(64|_time64)(_r)?$' <<< "$imported" || true)
  [ -n "$time64" ] || { echo "$binary: calls no 64-bit time function" >&2; exit 1; }
  echo "$(basename "$binary"): 64-bit time:" $time64
}

# The programs a build ships: its executables outside the test, benchmark and
# fuzzing folders.
shipped_programs() {
  local dir=$1 file
  find "$dir" \( -path "$dir/target" -o -path "$dir/debs" -o -name CMakeFiles -o -name tests -o -name bench \
       -o -name fuzz \) -prune -o -type f -perm -u+x -print | sort |
    while read -r file; do
      if file -b "$file" | grep -q '^ELF .* executable'; then echo "$file"; fi
    done
}

./scripts/install-deps.sh --arm "${targets[@]}"

# Both builds first, then the tests, so that the test summary closes the output.
for arch in "${targets[@]}"; do
  triple=$(triple_of "$arch")
  [ -n "$triple" ] || { echo "unknown target architecture: $arch" >&2; exit 2; }
  dir="$root/build-arm-$arch"
  mkdir -p "$dir"
  fetch_target_libraries "$arch" "$dir"

  # Optimised as the host build, without debug information: a quarter less
  # compile time, and the tests report failures without it.
  options=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake" -DNIMBRA_TARGET_PREFIX="$dir/target"
           -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
           -DNIMBRA_WERROR=ON)
  if [ "$arch" = armel ]; then
    ./scripts/build.sh "$dir" "${options[@]}" -DNIMBRA_TESTS=ON
  else
    ./scripts/build.sh "$dir" "${options[@]}" -DNIMBRA_TESTS=OFF
  fi
  check_executable "$arch" "$dir/nimbra" "$triple"
  check_executable "$arch" "$dir/board/fennel" "$triple"
  mapfile -t programs < <(shipped_programs "$dir")
  for program in "${programs[@]}"; do check_time64 "$program" "$triple"; done
done

for arch in "${targets[@]}"; do
  if [ "$arch" = armel ]; then
    ctest --test-dir "$root/build-arm-$arch" --output-on-failure -j "$jobs" --timeout 600 -LE 'blackbox|x86only'
  fi
done
