#!/usr/bin/env bash
# Starts one chatserver and one chatclient on the current display and waits until both
# windows are closed.
set -euo pipefail
bin=${1:-build/bin}
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "run: start the programs from a desktop session, or run 'make test' for the headless suite." >&2
  exit 1
fi
for prog in chatserver chatclient; do
  if [[ ! -x "$bin/$prog" ]]; then
    echo "run: $bin/$prog was not built" >&2
    exit 1
  fi
done
echo "run: starting $bin/chatserver and $bin/chatclient (type 127.0.0.1 in the client and press Enter)"
"$bin/chatserver" & server=$!
"$bin/chatclient" & client=$!
trap 'kill -TERM "$server" "$client" 2>/dev/null || true' INT TERM
wait "$client" || true
wait "$server" || true
