#!/usr/bin/env bash
# Builds the daemon for a self-contained demo layout under build-demo/ and
# shows it serving one upgrade request in the foreground: ostrelctl sends it
# and waits for its outcome, then shows the daemon's state and its runs. The
# "privilege tool" is /usr/bin/env, which runs the demo script as the
# current user.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# A private IPC namespace leaves no queue behind on the host.
if [ -z "${OSTREL_DEMO_INSIDE:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --ipc true 2>/dev/null; then
  bash scripts/install-deps.sh build
  OSTREL_DEMO_INSIDE=1 exec unshare --ipc bash "$0" "$@"
fi
[ -n "${OSTREL_DEMO_INSIDE:-}" ] || bash scripts/install-deps.sh build

demo="$top/build-demo/demo"
mkdir -p "$demo"
echo '{"demo": true}' > "$demo/ostrelkey.json"
cat > "$demo/upgradeapache2.sh" <<'SCRIPT'
echo "demo upgrade ran as $(id -un) at $(date -u +%H:%M:%S)"
SCRIPT
echo 0 > "$demo/ostreld.conf"
# The run journal's directory, which the service's runtime directory would be.
mkdir -p "$demo/state"

cmake -S . -B build-demo -DOSTREL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
  -DOSTREL_QUEUE_KEY_PATH="$demo/ostrelkey.json" \
  -DOSTREL_UPGRADE_SCRIPT_PATH="$demo/upgradeapache2.sh" \
  -DOSTREL_SUDO_PATH=/usr/bin/env \
  -DOSTREL_STATE_DIR="$demo/state" >build-demo/configure.log 2>&1 ||
  { cat build-demo/configure.log; exit 1; }
cmake --build build-demo -j"$(nproc)" >/dev/null

rm -f "$demo/upgrade.out"
echo "== starting: build-demo/src/ostreld -c $demo/ostreld.conf"
build-demo/src/ostreld -c "$demo/ostreld.conf" &
daemon=$!
trap 'kill -INT $daemon 2>/dev/null || true' EXIT
# Ready once it waits in msgrcv: the kernel names that wait do_msgrcv.
for _ in $(seq 100); do
  [ "$(cat /proc/$daemon/wchan 2>/dev/null)" = do_msgrcv ] && break
  sleep 0.05
done

client=(build-demo/client/ostrelctl --key-file "$demo/ostrelkey.json" --state-dir "$demo/state")
echo "== sending and waiting: ostrelctl ${client[*]:1} upgrade --wait $demo/upgrade.out"
waited=0
"${client[@]}" upgrade --wait --timeout 30 "$demo/upgrade.out" || waited=$?
echo "== ostrelctl upgrade --wait exited with status $waited"
echo "== output file $demo/upgrade.out:"
cat "$demo/upgrade.out"
echo "== status: ostrelctl ${client[*]:1} status"
"${client[@]}" status
echo "== stopping with SIGINT"
kill -INT $daemon
trap - EXIT
wait $daemon && status=0 || status=$?
echo "== ostreld exited with status $status"
[ -s "$demo/upgrade.out" ] && [ "$waited" -eq 0 ] && [ "$status" -eq 0 ]
