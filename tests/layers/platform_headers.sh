#!/usr/bin/env bash
# The layer rule: no platform header outside the OS layer (os/) and the
# driver (driver/). Everything else reaches the system through os/include's
# interfaces. Checks every tracked C/C++ source except tests/ and bench/,
# which test the backends themselves. Prints each offending line (file:line:
# include) and fails when there is one.
#
# usage: platform_headers.sh [SOURCE_ROOT]
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"

# Windows and POSIX/Linux system headers, and the libraries the Linux
# backend wraps (OpenSSL, libcurl, PAM).
win='windows|winsock2?|ws2tcpip|ws2def|mswsock|iphlpapi|icmpapi|ipexport|bcrypt|ncrypt|wincrypt|wininet|winhttp|winioctl|winternl|winreg|winsvc|winuser|winbase|shlobj|shellapi|shlwapi|objbase|ole2|oleauto|exdisp|mshtml|mshtmhst|commctrl|setupapi|cfgmgr32|devguid|newdev|dpapi|credui|lm|userenv|wtsapi32|sddl|aclapi|tlhelp32|psapi|ntddk|wdm|io|direct|tchar|process'
posix='unistd|fcntl|netdb|poll|pthread|dlfcn|ifaddrs|pwd|grp|termios|syslog|spawn|dirent|sched|semaphore|strings|libgen|utime|resolv|(sys|netinet|arpa|net|linux|asm|security|systemd|openssl|curl)/[a-z0-9_/]+'
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"](${win}|${posix})\.h[>\"]"

found=0
while IFS= read -r f; do
  [ -f "$f" ] || continue  # deleted in the working tree
  while IFS= read -r hit; do
    printf '%s:%s\n' "$f" "$hit"
    found=$((found + 1))
  done < <(grep -Eni "$pattern" "$f" || true)
done < <(git ls-files -co --exclude-standard -- '*.cc' '*.h' '*.cpp' '*.c' |
  grep -Ev '^(os|driver|tests|bench|build[^/]*)/' || true)
if [ "$found" -ne 0 ]; then
  echo "layer rule: $found platform header include(s) outside os/ and driver/ (use or add an os/include interface)"
  exit 1
fi
echo "layer rule: no platform header outside os/ and driver/"
