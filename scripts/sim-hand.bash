# Sourced by the scripts that drive a simulated hand.
#
# start_sim_hand <sim_hand program> [sim_hand options]: starts the simulated
#   hand (by default a Vorn2 hand, slave 1, on a Modbus RTU line) and waits
#   for the first line it prints, "pty <path>" or "socket <path>": SIM_PATH is
#   that path, and SIM_PTY too when it is a pseudo-terminal.
# stop_sim_hand: stops it again (nothing when none runs); call it from the
#   script's EXIT trap.

SIM_PID=""
SIM_OUT=""
SIM_PTY=""
SIM_PATH=""

start_sim_hand() {
  SIM_OUT=$(mktemp)
  "$@" >"$SIM_OUT" &
  SIM_PID=$!
  for _ in $(seq 300); do
    SIM_PATH=$(sed -n 's/^\(pty\|socket\) //p' "$SIM_OUT")
    if [ -n "$SIM_PATH" ]; then
      grep -q '^pty ' "$SIM_OUT" && SIM_PTY=$SIM_PATH
      return 0
    fi
    kill -0 "$SIM_PID" 2>/dev/null || { echo "the simulated hand did not start" >&2; return 1; }
    sleep 0.1
  done
  echo "the simulated hand did not report where it serves" >&2
  return 1
}

stop_sim_hand() {
  if [ -n "$SIM_PID" ]; then
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
    SIM_PID=""
  fi
  [ -z "$SIM_OUT" ] || rm -f "$SIM_OUT"
  SIM_OUT=""
}
