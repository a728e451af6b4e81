# Sourced by the scripts that drive a simulated hand.
#
# start_sim_hand <sim_hand program>: starts the simulated Vorn2 hand (slave 1)
#   on a pseudo-terminal and sets SIM_PTY to the terminal's path.
# stop_sim_hand: stops it again (nothing when none runs); call it from the
#   script's EXIT trap.

SIM_PID=""
SIM_OUT=""
SIM_PTY=""

start_sim_hand() {
  SIM_OUT=$(mktemp)
  "$1" >"$SIM_OUT" &
  SIM_PID=$!
  for _ in $(seq 100); do
    SIM_PTY=$(sed -n 's/^pty //p' "$SIM_OUT")
    [ -n "$SIM_PTY" ] && return 0
    kill -0 "$SIM_PID" 2>/dev/null || { echo "the simulated hand did not start" >&2; return 1; }
    sleep 0.1
  done
  echo "the simulated hand did not report its pseudo-terminal" >&2
  return 1
}

stop_sim_hand() {
  if [ -n "$SIM_PID" ]; then
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
    SIM_PID=""
  fi
  [ -z "$SIM_OUT" ] || rm -f "$SIM_OUT"
}
