#!/usr/bin/env bash
# Starts or stops the Wine session that the Windows tests run in.
#
#   WINEPREFIX=DIR wine-session.sh start|stop
#
# start: a persistent wineserver and a booted prefix, so that each test process
# starts at once instead of bringing up (and waiting to tear down) its own
# server and system services; and no crash debugger, so that a program that
# crashes ends there with its exception code (Wine's own debugger, under qemu,
# can hang or let it exit 0). stop: ends that server and everything it runs.
# Only the server of WINEPREFIX is touched. PELLORAN_WINE names the loader
# (64-bit by default); the environment reaches every program of the session.
set -euo pipefail

wine=${PELLORAN_WINE:-/usr/lib/wine/wine64}
wineserver=${PELLORAN_WINESERVER:-/usr/lib/wine/wineserver}
: "${WINEPREFIX:?WINEPREFIX must name the prefix of the session}"
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all}

case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    # The server and the services that wineboot starts outlive this script and
    # inherit its output, so that goes to a file: a pipe they held open would
    # stall whoever reads it (CTest) until the session ends.
    log=$WINEPREFIX/session.log
    # The debugger Wine starts for an unhandled exception is a program that does
    # not exist: starting it fails and the process ends. The session's own loader
    # sets it, in the registry view its programs read (in a 64-bit prefix, 32-bit
    # programs have one of their own).
    aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
    if ! { "$wineserver" -p && "$wine" wineboot &&
      "$wine" reg add "$aedebug" /v Debugger /t REG_SZ /d pelloran-no-crash-debugger /f; } \
      </dev/null >"$log" 2>&1; then
      cat "$log" >&2
      echo "wine-session: cannot start Wine in $WINEPREFIX" >&2
      exit 1
    fi
    ;;
  stop)
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    ;;
  *)
    echo "usage: WINEPREFIX=DIR $0 start|stop" >&2
    exit 2
    ;;
esac
