#!/usr/bin/env bash
# Tells whether 32-bit Windows programs run here as the 32-bit tests need them: under
# 32-bit Wine, with every i386 process handed to qemu-i386 by binfmt_misc (so that the
# tests choose qemu's processor model even where the kernel runs i386 code itself).
# Exits 0 if so; otherwise 1, with the reason on one line on stderr.
#
#   check-wine32.sh [WINE]      (WINE: the 32-bit loader, /usr/lib/wine/wine)
set -uo pipefail

wine=${1:-/usr/lib/wine/wine}
fix="run 'bash tools/install-deps.sh --windows' as root"

if [[ ! -x $wine ]]; then
  echo "$wine not found: 32-bit Wine (wine32:i386) is not installed; $fix" >&2
  exit 1
fi

handled=false
for entry in /proc/sys/fs/binfmt_misc/*; do
  [[ $entry == */register || $entry == */status || ! -f $entry ]] && continue
  if [[ $(head -n 1 "$entry" 2>/dev/null) == enabled ]] &&
    grep -q '^interpreter .*qemu-i386' "$entry" 2>/dev/null; then
    handled=true
    break
  fi
done
if ! $handled; then
  echo "no binfmt_misc entry hands i386 programs to qemu-i386; $fix" >&2
  exit 1
fi

if ! output=$(QEMU_RESERVED_VA=0x7fff0000 "$wine" --version 2>&1); then
  echo "32-bit Wine does not start under qemu-i386: $(tail -n 1 <<<"$output")" >&2
  exit 1
fi
