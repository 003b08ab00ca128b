# A headless PipeWire daemon of the benchmark's own, to be sourced:
#   source bench/clockpipe_playback/pipewire_daemon.sh
#   pw_start DIR [QUANTUM]   starts pipewire and wireplumber under DIR (a fresh runtime
#                            directory, mode 0700, and configuration of their own), with one
#                            8-channel null sink "marquell-bench" as the graph's driver at
#                            48 kHz and QUANTUM frames (default 1024); exports what clients
#                            need to find it (XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR,
#                            PIPEWIRE_REMOTE) and returns once the sink's ports are linked up
#   pw_stop                  ends both (they are also ended with the calling shell's EXIT trap
#                            if the caller runs pw_stop there)
# Nothing of the user's own session is used: no D-Bus, no systemd, no sound cards.
pw_pids=()

pw_start() {
  local dir=$1 quantum=${2:-1024}
  mkdir -p "$dir/run" "$dir/config/pipewire/pipewire.conf.d" \
    "$dir/config/wireplumber/main.lua.d" "$dir/state"
  chmod 0700 "$dir/run"
  cat >"$dir/config/pipewire/pipewire.conf.d/50-bench.conf" <<CONF
context.properties = {
    default.clock.rate        = 48000
    default.clock.quantum     = $quantum
    default.clock.min-quantum = $quantum
    default.clock.max-quantum = $quantum
}
context.objects = [
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "marquell-bench"
            node.description = "Marquell Bench"
            media.class      = Audio/Sink
            audio.position   = [ FL FR FC LFE RL RR SL SR ]
        }
    }
]
CONF
  # The session manager links streams to the sink; without what needs D-Bus or hardware (the
  # portal, device reservation, the sound-card, camera and bluetooth monitors).
  grep -v bluetooth /usr/share/wireplumber/wireplumber.conf >"$dir/config/wireplumber/wireplumber.conf"
  cat >"$dir/config/wireplumber/main.lua.d/51-headless.lua" <<'LUA'
default_access.properties["enable-flatpak-portal"] = false
alsa_monitor.properties["alsa.reserve"] = false
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
LUA
  local env=(env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u PIPEWIRE_REMOTE
    XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state")
  "${env[@]}" pipewire >"$dir/pipewire.log" 2>&1 &
  pw_pids+=($!)
  local i
  for i in $(seq 1 400); do [ -S "$dir/run/pipewire-0" ] && break; sleep 0.05; done
  "${env[@]}" wireplumber >"$dir/wireplumber.log" 2>&1 &
  pw_pids+=($!)
  export XDG_RUNTIME_DIR="$dir/run" PIPEWIRE_RUNTIME_DIR="$dir/run" PIPEWIRE_REMOTE=pipewire-0
  unset DBUS_SESSION_BUS_ADDRESS
  for i in $(seq 1 400); do
    if pw-link -i 2>/dev/null | grep -q '^marquell-bench:playback_SR$' &&
      pw-metadata -n default 0 default.audio.sink 2>/dev/null | grep -q marquell-bench; then
      return 0
    fi
    sleep 0.05
  done
  echo "pipewire_daemon: the daemon did not come up; see $dir/*.log" >&2
  return 1
}

pw_stop() {
  local p
  for p in "${pw_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pw_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pw_pids=()
}
