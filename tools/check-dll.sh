#!/usr/bin/env bash
# Checks a built Windows module the way the host meets it, from the file alone:
# its format, that GetFilterTable is its one export, that it imports only from
# the system (KERNEL32.dll, msvcrt.dll), and that it carries no link time stamp.
# Object files or archives given after the module (also as one ;-separated
# CMake list) must register no static constructor, since loading the module
# may run none of our code.
set -euo pipefail

usage() {
  echo "usage: $0 [--objdump PROGRAM] [--format pei-i386|pei-x86-64] MODULE [OBJECT|ARCHIVE...]"
}

objdump=i686-w64-mingw32-objdump
format=pei-i386
while (($#)); do
  case "$1" in
    --objdump) objdump=${2:?--objdump needs a program}; shift 2 ;;
    --format) format=${2:?--format needs a format name}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    -*) usage >&2; exit 2 ;;
    *) break ;;
  esac
done
if (($# < 1)); then
  usage >&2
  exit 2
fi
module=$1
shift
if [[ ! -f $module ]]; then
  echo "check-dll: $module: no such file" >&2
  exit 1
fi

failures=0
fail() {
  echo "check-dll: $module: $*" >&2
  failures=$((failures + 1))
}

# objdump prints time stamps in local time; UTC makes "zero" one fixed text.
headers=$(TZ=UTC LC_ALL=C "$objdump" -p "$module")

actual_format=$(sed -n 's/.*file format \(.*\)$/\1/p' <<<"$headers" | head -n 1)
[[ $actual_format == "$format" ]] || fail "file format is '$actual_format', expected '$format'"

grep -q $'^\tDLL$' <<<"$headers" || fail "not a DLL"

# Every slot of the export address table, named or by ordinal only, and every name.
export_slots=$(grep -c '+base\[' <<<"$headers" || true)
export_names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
                    table && /^\t\[/ { print $NF; next }
                    table { exit }' <<<"$headers")
if [[ $export_slots != 1 || $export_names != GetFilterTable ]]; then
  fail "exports must be exactly GetFilterTable; found $export_slots slot(s), names:" \
    "$(tr '\n' ' ' <<<"$export_names")"
fi

while read -r dll; do
  case "$dll" in
    KERNEL32.dll | msvcrt.dll) ;;
    *) fail "imports from $dll; only KERNEL32.dll and msvcrt.dll are allowed" ;;
  esac
done < <(sed -n 's/^\tDLL Name: //p' <<<"$headers")

stamp=$(sed -n 's/^Time\/Date\t*//p' <<<"$headers" | head -n 1)
[[ $stamp == "Thu Jan  1 00:00:00 1970" ]] || fail "link time stamp is '$stamp', expected none"

# GCC registers a static constructor through a .ctors (or .init_array) section.
objects=()
for argument in "$@"; do
  IFS=';' read -r -a listed <<<"$argument"
  objects+=("${listed[@]}")
done
for object in "${objects[@]}"; do
  constructors=$(LC_ALL=C "$objdump" -h "$object" |
    awk '/^In archive|file format/ { member = $1 }
         $2 ~ /^\.(ctors|init_array)/ { print member " " $2 }')
  [[ -z $constructors ]] || fail "static constructor in $(tr '\n' ' ' <<<"$constructors")"
done

if ((failures)); then
  exit 1
fi
echo "check-dll: $module: $format, exports GetFilterTable only, imports system DLLs only"
