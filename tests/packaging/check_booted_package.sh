#!/usr/bin/env bash
# The package on a booted Debian 12 machine, as a server meets it: installed
# with apt into a fresh Debian tree that systemd-nspawn then boots, the engine
# started by the boot under its unit's sandboxing, the headless program
# started under its own, a plain-HTTP request from inside the machine
# redirected (IPv4) and blocked (IPv6, Strict Mode set with hbtctl) on its way
# to a server in a network namespace of this machine, and no rule left once
# the engine stops.
#
# The Debian tree (debootstrap, with the package's dependencies from the
# archive) is kept in /var/cache/harbinet-test, keyed by its sources and
# package list; each run boots it under an overlay, so it starts clean and
# leaves the tree as it was. Only building the tree needs the archive.
set -euo pipefail
top="${1:?usage: check_booted_package.sh SOURCE_DIR BUILD_DIR}"
build="${2:?}"

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || skip "debootstrap and systemd-nspawn need root"
command -v dpkg-deb >/dev/null || skip "not a Debian system"
for tool in debootstrap systemd-nspawn; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh installs it)"
done

suite=bookworm
cache=/var/cache/harbinet-test
mkdir -p "$cache"
# One run at a time uses or replaces the cached tree.
exec 9>"$cache/lock"
flock 9

# Seconds since a time taken from EPOCHREALTIME, to a tenth.
since() { awk -v from="$1" -v to="$EPOCHREALTIME" 'BEGIN {printf "%.1f", to - from}'; }
started=$EPOCHREALTIME
work="$(mktemp -d "$cache/run.XXXXXX")"
root="$work/root"
id="$$"
client="hbt-boot-c$id"
server="hbt-boot-s$id"
machine="hbt-boot-$id"
nspawn_pid=""
servers=()
cleanup() {
  set +e
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true  # the machine powers off
    for _ in $(seq 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null
  fi
  # socat serves each connection in a child of its own: those first, then the listener.
  for pid in "${servers[@]}"; do
    for child in $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do kill "$child" 2>/dev/null; done
    kill "$pid" 2>/dev/null
  done
  mountpoint -q "$root" && umount "$root"
  ip netns del "$client" 2>/dev/null
  ip netns del "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "== build"
deb="$(BUILD_DIR="$build" bash "$top/scripts/package.sh" | tail -1)"
[ -f "$deb" ] || fail "no $deb"

echo "== Debian tree"
# The archive this machine's apt uses, Debian 12's suites of it.
sources="$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' |
  awk -v s="$suite" '($2 == s || $2 == s "-updates" || $2 == s "-security") && $3 == "main" {print "deb " $1 " " $2 " main"}' |
  sort -u)"
mirror="$(echo "$sources" | awk -v s="$suite" '$3 == s {print $2; exit}')"
[ -n "$mirror" ] || skip "apt on this machine has no Debian 12 ($suite) archive"
base_packages="systemd,systemd-sysv,dbus,ca-certificates,curl"
depends="$(dpkg-deb -f "$deb" Depends)"
key="$(printf '%s\n' "$sources" "$base_packages" "$depends" | sha256sum | cut -c1-16)"
tree="$cache/$suite-$key"
tree_started=$EPOCHREALTIME
if [ -d "$tree" ]; then
  tree_made="cached"
else
  curl -fsS --max-time 30 -o /dev/null "${mirror%/}/dists/$suite/InRelease" 2>/dev/null ||
    skip "no network to the Debian archive ($mirror); the tree is built from it once"
  # Trees of other package lists and of interrupted runs are not used again.
  rm -rf "$cache/$suite"-* "$cache"/partial.*
  partial="$(mktemp -d "$cache/partial.XXXXXX")"
  debootstrap --variant=minbase --include="$base_packages" "$suite" "$partial" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    fail "debootstrap: $(tail -20 "$work/debootstrap.log")"
  echo "$sources" >"$partial/etc/apt/sources.list"
  # The package's dependencies from the archive, so that installing it needs no network.
  systemd-nspawn -q -D "$partial" --register=no --keep-unit --pipe \
    env DEBIAN_FRONTEND=noninteractive sh -ec '
      apt-get update -q
      apt-get satisfy -y -q --no-install-recommends "$0"
      apt-get clean
      rm -rf /var/lib/apt/lists/*' "$depends" >"$work/dependencies.log" 2>&1 ||
    fail "installing the dependencies: $(tail -20 "$work/dependencies.log")"
  mv "$partial" "$tree"
  tree_made="built"
fi
tree_seconds="$(since "$tree_started")"

echo "== install"
mkdir "$work/upper" "$work/overlay" "$root"
mount -t overlay overlay -o "lowerdir=$tree,upperdir=$work/upper,workdir=$work/overlay" "$root"
# A test authority the machine trusts, and the HTTPS server's certificate for 192.0.2.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Harbinet boot test CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=192.0.2.1" \
  -addext "subjectAltName=IP:192.0.2.1" -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -copy_extensions copy -out "$work/server.pem" 2>/dev/null
cp "$work/ca.pem" "$root/usr/local/share/ca-certificates/harbinet-boot-test.crt"
cp "$deb" "$root/root/"
systemd-nspawn -q -D "$root" --register=no --keep-unit --private-network --pipe \
  env DEBIAN_FRONTEND=noninteractive sh -ec '
    update-ca-certificates >/dev/null
    apt-get install -y -q --no-install-recommends "/root/$0"' "$(basename "$deb")" >"$work/install.log" 2>&1 ||
  fail "apt-get install: $(tail -20 "$work/install.log")"

echo "== network"
# The machine's own network namespace, joined by a veth pair to the servers' one.
ip netns add "$client"
ip netns add "$server"
ip -n "$client" link add hbt0 type veth peer name hbt0 netns "$server"
for side in "$client 192.0.2.2 2001:db8::2" "$server 192.0.2.1 2001:db8::1"; do
  read -r ns v4 v6 <<<"$side"
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$v4/24" dev hbt0
  ip -n "$ns" addr add "$v6/64" dev hbt0 nodad
  ip -n "$ns" link set hbt0 up
done
printf 'HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello' >"$work/reply"
ip netns exec "$server" socat -T 10 TCP6-LISTEN:80,fork,reuseaddr,ipv6only=0 \
  SYSTEM:"cat $work/reply; cat >/dev/null" 2>>"$work/servers.log" &
servers+=($!)
# HTTPS on IPv4 only: the program finds it for 192.0.2.1 and nothing for 2001:db8::1.
ip netns exec "$server" socat -T 10 "OPENSSL-LISTEN:443,fork,reuseaddr,pf=ip4,verify=0,cert=$work/server.pem,key=$work/server.key" \
  SYSTEM:"cat $work/reply; cat >/dev/null" 2>>"$work/servers.log" &
servers+=($!)
for _ in $(seq 100); do
  [ "$(ip netns exec "$server" ss -Htln '( sport = :80 or sport = :443 )' | wc -l)" -ge 2 ] && break
  sleep 0.1
done
[ "$(ip netns exec "$server" ss -Htln '( sport = :80 or sport = :443 )' | wc -l)" -ge 2 ] ||
  fail "the servers did not listen: $(cat "$work/servers.log")"

echo "== boot"
boot_started=$EPOCHREALTIME
# The engine's capabilities (today's and eBPF attribution's) are granted to the machine.
systemd-nspawn -q -D "$root" -b --machine="$machine" --register=no --keep-unit \
  --network-namespace-path="/run/netns/$client" \
  --capability=CAP_NET_ADMIN,CAP_NET_RAW,CAP_SYS_PTRACE,CAP_DAC_READ_SEARCH,CAP_BPF,CAP_PERFMON \
  --system-call-filter="bpf perf_event_open" >"$work/console.log" 2>&1 </dev/null &
nspawn_pid=$!
# The machine's init: the child of systemd-nspawn that is process 1 of its own namespace.
leader=""
init_of_machine() {
  local pid
  for pid in $(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null); do
    if awk '$1 == "NSpid:" && $NF == 1 {found = 1} END {exit !found}' "/proc/$pid/status" 2>/dev/null &&
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ]; then
      echo "$pid"
    fi
  done
}
# A command inside the booted machine.
inside() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
journal() { inside journalctl -q --no-pager -u hbt-engined -u harbinet-headless 2>&1 | tail -40; }

state=""
for _ in $(seq 600); do
  kill -0 "$nspawn_pid" 2>/dev/null || fail "the machine ended: $(tail -40 "$work/console.log")"
  leader="$(init_of_machine)"
  # Until its manager answers, systemctl reports the machine offline.
  [ -n "$leader" ] && state="$(inside timeout 300 systemctl is-system-running --wait 2>"$work/state.err" || true)"
  case "$state" in running | degraded) break ;; esac
  sleep 0.5
done
case "$state" in
  running) ;;
  degraded) echo "booted degraded: $(inside systemctl --failed --no-legend --plain)" ;;
  *) fail "the machine did not finish booting (${state:-no answer}: $(cat "$work/state.err" 2>/dev/null)):
$(tail -40 "$work/console.log")" ;;
esac
boot_seconds="$(since "$boot_started")"

echo "== engine"
[ "$(inside systemctl is-active hbt-engined || true)" = active ] || fail "the engine is not active after boot: $(journal)"
# A line of a unit's main process's status, inside the machine.
status_of() { inside sh -c 'sed -n "s/^$1:[[:space:]]*//p" "/proc/$(systemctl show -P MainPID "$0")/status"' "$1" "$2"; }
# CAP_DAC_READ_SEARCH, CAP_NET_ADMIN, CAP_NET_RAW, CAP_SYS_PTRACE, CAP_PERFMON and CAP_BPF.
[ "$(status_of hbt-engined CapBnd)" = 000000c000083004 ] || fail "the engine's capabilities: $(status_of hbt-engined CapBnd)"
[ "$(status_of hbt-engined NoNewPrivs)$(status_of hbt-engined Seccomp)" = 12 ] ||
  fail "the engine runs without its system call filter"
for save in iptables-save ip6tables-save; do
  rules="$(inside "$save")"
  [[ "$rules" == *":HARBINET_OUT "* ]] || fail "no rules of the engine in $save: $rules"
done
# Under its sandbox the engine still loads its eBPF program (the machine has the capabilities it needs).
inside journalctl -q --no-pager -u hbt-engined | grep -q "Connects are attributed to their processes by eBPF" ||
  fail "the engine does not attribute connects by eBPF: $(journal)"
# Once the program is attached, CAP_PERFMON is given up.
[ "$(status_of hbt-engined CapEff)" = 0000008000083004 ] ||
  fail "the engine's capabilities after start-up: $(status_of hbt-engined CapEff)"

echo "== headless program"
as_harbinet() { inside runuser -u harbinet -- "$@"; }
# Nothing but the test's servers is contacted.
as_harbinet hbtctl prefs set updatesCheck 0 >/dev/null || fail "hbtctl prefs set updatesCheck 0"
inside systemctl start harbinet-headless || fail "the headless program did not start: $(journal)"
status=1
for _ in $(seq 300); do
  status=0
  as_harbinet hbtctl status >"$work/status" || status=$?
  [ "$status" -eq 0 ] && break
  [ "$(inside systemctl is-failed harbinet-headless || true)" = failed ] && break
  sleep 0.2
done
[ "$status" -eq 0 ] || fail "hbtctl status as harbinet ended with $status: $(cat "$work/status")
$(journal)"
for field in CapBnd CapEff; do
  [ "$(status_of harbinet-headless "$field")" = 0000000000000000 ] ||
    fail "the headless program's $field: $(status_of harbinet-headless "$field")"
done
[ "$(status_of harbinet-headless NoNewPrivs)$(status_of harbinet-headless Seccomp)" = 12 ] ||
  fail "the headless program runs without its system call filter"

echo "== plain HTTP from inside"
# The switch goes on right after the program opens the engine: until it
# does, a request may still pass.
answer=""
for _ in $(seq 60); do
  answer="$(inside curl -s -o /dev/null --max-time 30 -w '%{http_code} %{redirect_url}' http://192.0.2.1/a || true)"
  [ "$answer" = "307 https://192.0.2.1/a" ] && break
  sleep 0.5
done
[ "$answer" = "307 https://192.0.2.1/a" ] || fail "http://192.0.2.1/a answered $answer: $(journal)"
# The line reaches the journal after the answer has reached curl.
for _ in $(seq 60); do
  inside journalctl -q --no-pager -u harbinet-headless | grep -q "curl - 192.0.2.1:80 Enforce HTTPS for 192.0.2.1" && break
  sleep 0.5
done
inside journalctl -q --no-pager -u harbinet-headless | grep -q "curl - 192.0.2.1:80 Enforce HTTPS for 192.0.2.1" ||
  fail "the redirect is not named with its application: $(journal)"
# Under its sandbox the headless program still watches the network (for captive portals).
! inside journalctl -q --no-pager -u harbinet-headless | grep -q "Could not watch the network" ||
  fail "the headless program cannot watch the network under its sandbox: $(journal)"
# The journal has the decision as fields of its own.
entry="$(inside journalctl -q --no-pager -o json HARBINET_VERDICT=redirect HARBINET_HOST=192.0.2.1)"
for field in '"HARBINET_APPLICATION":"/usr/bin/curl"' '"MESSAGE_ID":"0812e5987a294175a22d30446d269929"' \
  '"PRIORITY":"6"' '"_SYSTEMD_UNIT":"harbinet-headless.service"'; do
  [[ "$entry" == *"$field"* ]] || fail "the redirect's journal entry lacks $field: $entry"
done
# Strict Mode, taken up by the running program over its abstract socket.
taken="$(as_harbinet hbtctl prefs set allowInsecureIfNoHttps 0)" || fail "hbtctl prefs set allowInsecureIfNoHttps 0"
[[ "$taken" == *"took the change up"* ]] || fail "the running program did not take Strict Mode up: $taken"
answer="$(inside curl -s -o /dev/null --max-time 30 -w '%{http_code}' 'http://[2001:db8::1]/b' || true)"
[ "$answer" = 403 ] || fail "http://[2001:db8::1]/b answered $answer in Strict Mode: $(journal)"
blocks=""
for _ in $(seq 60); do
  blocks="$(inside journalctl -q --no-pager -o cat HARBINET_VERDICT=block)"
  [[ "$blocks" == *"Request user action for"* ]] && break
  sleep 0.5
done
[[ "$blocks" == *"Request user action for"* ]] || fail "no block in journalctl HARBINET_VERDICT=block: $(journal)"

echo "== engine stop"
inside systemctl stop hbt-engined
[ "$(inside systemctl show -P Result hbt-engined)" = success ] || fail "the engine did not stop in order: $(journal)"
for save in iptables-save ip6tables-save; do
  rules="$(inside "$save")"
  [[ "$rules" != *HARBINET_* ]] || fail "rules left after the engine stopped: $rules"
done

echo "tree $tree_made in ${tree_seconds} s, booted in ${boot_seconds} s, whole run $(since "$started") s"
echo "booted package test passed"
