#!/usr/bin/env bash
# Registers qemu-i386 with binfmt_misc for i386 ELF programs (as root), so that 32-bit
# Wine and every process it starts run on the emulated processor. Debian's qemu-user
# leaves this entry out on amd64, whose kernels may run such programs themselves; the
# line is the one qemu's qemu-binfmt-conf.sh writes. Does nothing when the entry is
# there already (enabling it if it was disabled); exits 1 when it cannot be made, e.g.
# in a container that may not write the kernel's binfmt_misc.
set -euo pipefail

binfmt=/proc/sys/fs/binfmt_misc
qemu=/usr/bin/qemu-i386

[[ -e $binfmt/register ]] || mount -t binfmt_misc binfmt_misc "$binfmt"
if [[ -e $binfmt/qemu-i386 ]]; then
  [[ $(head -n 1 "$binfmt/qemu-i386") == enabled ]] || echo 1 >"$binfmt/qemu-i386"
  exit 0
fi
[[ -x $qemu ]] || { echo "register-qemu-i386: $qemu not found (Debian's qemu-user)" >&2; exit 1; }
# name:type:offset:magic:mask:interpreter:flags, with the kernel decoding the \x escapes.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
printf '%s' ":qemu-i386:M::$magic:$mask:$qemu:" >"$binfmt/register"
