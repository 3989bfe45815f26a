#!/bin/bash
# The host's upgrade script in the booted service test: the test installs it
# as /vemo/apps/ostrel/sbin/upgradeapache2.sh. What a run does is named by
# its output file (its standard output), /srv/reports/PLAN-N.txt:
#   ok          exits 0
#   exit7       exits 7
#   signal      ends by SIGUSR1 (10)
#   leftover    starts a process that outlives it (its pid in
#               /run/ostrel-test/leftover.pid), then exits 0
#   hold        waits until /run/ostrel-test/release-NAME exists, then exits 0
#   selfupgrade installs /root/ostreld-next.deb with apt-get, then exits 0
# Each run writes "uid=U name=NAME" and "sigpipe=default|ignored" first, one
# line on its stderr, and appends "start NAME PID TIME" and "end NAME PID
# TIME" to /var/log/ostrel-test/order; /run/ostrel-test/running-NAME holds
# its pid while it runs.
set -u
out=$(readlink "/proc/$$/fd/1")
name=$(basename "$out" .txt)
plan=${name%%-*}
order=/var/log/ostrel-test/order
mkdir -p /var/log/ostrel-test /run/ostrel-test
echo "start $name $$ $(date +%s.%N)" >>"$order"
echo "$$" >"/run/ostrel-test/running-$name"
echo "uid=$(id -u) name=$name"
mask=$((16#$(awk '/^SigIgn:/ { print $2 }' "/proc/$$/status")))
if (((mask >> 12) & 1)); then echo "sigpipe=ignored"; else echo "sigpipe=default"; fi
echo "stderr line of $name" >&2
status=0
case $plan in
ok) ;;
exit7) status=7 ;;
leftover)
  setsid -f bash -c 'echo $$ >/run/ostrel-test/leftover.pid; exec sleep infinity' </dev/null >/dev/null 2>&1
  for _ in $(seq 100); do
    [ -s /run/ostrel-test/leftover.pid ] && break
    sleep 0.05
  done
  echo "leftover=$(cat /run/ostrel-test/leftover.pid)"
  ;;
hold)
  while [ ! -e "/run/ostrel-test/release-$name" ]; do sleep 0.05; done
  ;;
selfupgrade)
  apt_status=0
  DEBIAN_FRONTEND=noninteractive apt-get install -y /root/ostreld-next.deb 2>&1 || apt_status=$?
  echo "apt-get status=$apt_status"
  ;;
esac
rm -f "/run/ostrel-test/running-$name"
echo "end $name $$ $(date +%s.%N)" >>"$order"
echo "done"
if [ "$plan" = signal ]; then
  kill -USR1 $$
fi
exit "$status"
