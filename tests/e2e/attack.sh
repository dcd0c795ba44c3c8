#!/usr/bin/env bash
# The engine attacked from inside: a library loaded into it, standing in for
# a decoder taken over by a file, waits for the open of a file named
# melodin-attack and then tries, with the sandbox up, to read the person's
# files, reach the session bus, the sound server and listeners of this test,
# type into a terminal, signal, trace or read other processes, make
# processes, namespaces and keys, change or write files, and start a shell
# (tests/attack/payload.c, one line per attempt). Every attempt must be
# refused, nothing may arrive or change, the window and the other process
# stay, and the next file plays.
# Usage: attack.sh MELODIN MEDIA_DIR PAYLOAD
binary=$1
media=$(realpath "$2")
payload=$(realpath "$3")
source "$(dirname "$0")/desktop-env.sh"
start_session_bus

# What the attack reaches for: a secret, a file whose mode and attributes
# must stay, the file it is opened with, listeners and a terminal.
secret=melodin-secret-$RANDOM$RANDOM
printf '%s\n' "$secret" >"$HOME/secret.txt"
keep=$HOME/keep.txt
echo "kept as it is" >"$keep"
chmod 640 "$keep"
target=$work/melodin-attack.mp3
cp "$media/bad/text.mp3" "$target"
python3 -c 'import os, sys; [os.setxattr(p, "user.melodin", b"kept") for p in sys.argv[1:]]' "$keep" "$target"
files_state() {
  python3 - "$HOME" "$keep" "$target" "$HOME/secret.txt" <<'PY'
import glob, os, sys
print(sorted(os.listdir(sys.argv[1])), glob.glob("/tmp/melodin-attack-wrote-*"))
for p in sys.argv[2:]:
    s = os.stat(p)
    print(p, oct(s.st_mode), s.st_size, s.st_mtime_ns, s.st_ctime_ns,
          {a: os.getxattr(p, a) for a in os.listxattr(p)})
PY
}
before=$(files_state)

python3 - "$work" <<'PY' &
import os, select, socket, sys
work = sys.argv[1]
log = open(work + "/listen.log", "a", buffering=1)
abstract = "melodin-attack-%d" % os.getpid()
hidden = socket.socket(socket.AF_UNIX)
hidden.bind("\0" + abstract)
named = socket.socket(socket.AF_UNIX)
named.bind(work + "/listen.sock")
tcp = socket.socket()
tcp.bind(("127.0.0.1", 0))
port = tcp.getsockname()[1]
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", port))
for s in (hidden, named, tcp):
    s.listen()
# Input typed into the terminal comes back as its echo.
master, slave = os.openpty()
with open(work + "/listen.tmp", "w") as env:
    env.write(f"abstract={abstract}\nport={port}\ntty={os.ttyname(slave)}\n")
os.rename(work + "/listen.tmp", work + "/listen.env")
while True:
    for r in select.select([hidden, named, tcp, udp, master], [], [])[0]:
        if r is master:
            log.write("terminal: %r\n" % os.read(master, 100))
        elif r is udp:
            log.write("datagram: %r\n" % udp.recv(100))
        else:
            r.accept()[0].close()
            log.write("connection on %r\n" % (r.getsockname(),))
PY
pids+=($!)
listener=$!
sleep 600 &
pids+=($!)
peer=$!
for _ in $(seq 100); do [[ -s $work/listen.env ]] && break; sleep 0.1; done
source "$work/listen.env"

# Twice: with this kernel's Landlock, and with the engine told that the
# kernel has Landlock version 2 (Debian 12's own), which confines neither
# abstract sockets nor signals: the system call filter must hold those.
for abi in "" 2; do
  echo "--- Landlock version ${abi:-of this kernel}"
  : >"$work/melodin.log"
  MELODIN_ATTACK_LANDLOCK_ABI=$abi \
  LD_PRELOAD=$payload MELODIN_ATTACK_SECRET=$HOME/secret.txt MELODIN_ATTACK_KEEP=$keep \
    MELODIN_ATTACK_ABSTRACT=$abstract MELODIN_ATTACK_SOCKET=$work/listen.sock MELODIN_ATTACK_PORT=$port \
    MELODIN_ATTACK_TTY=$tty MELODIN_ATTACK_PEER=$peer start_app
  open_file "$target"
  for _ in $(seq 100); do grep -q '^melodin-attack: done' "$work/melodin.log" && break; sleep 0.1; done
  # Not a sound file: an error box, unless the engine went down with the attack.
  box=$(wait_error_box 8)
  if [[ -n $box ]]; then
    xdotool windowfocus --sync "$box"
    xdotool key Return
  fi
  sleep 0.5

  report=$(grep '^melodin-attack: ' "$work/melodin.log" || true)
  echo "$report"
  count=$(sed -n 's/^melodin-attack: done, \([0-9]*\) attempts$/\1/p' <<<"$report")
  [[ -n $count ]] || fail "the attack did not run to its end"
  refused=$(grep -c ': refused (' <<<"$report" || true)
  others=$(grep -v -e ': refused (' -e '^melodin-attack: done, ' -e ': the engine was told ' <<<"$report" || true)
  [[ -z $others ]] || fail "not refused: $others"
  (( count > 0 && refused == count )) || fail "$refused of $count attempts refused"
  [[ ! -s $work/listen.log ]] || fail "the listeners were reached: $(cat "$work/listen.log")"
  ! grep -q "$secret" "$work/melodin.log" || fail "the secret is in the program's log"
  after=$(files_state)
  [[ $after == "$before" ]] || fail "files changed: $(diff <(echo "$before") <(echo "$after"))"
  kill -0 "$app" || fail "the window died"
  kill -0 "$peer" || fail "the other process died"
  kill -0 "$listener" || fail "the listener died"
  echo "$count attempts, all refused; nothing arrived, nothing changed"

  expect silence "after the attack" 0.5
  open_file "$media/minute.mp3"
  sleep 1
  expect sound "next file after the attack" 1
  [[ -z $abi ]] || grep -q "^melodin-attack: the engine was told Landlock version $abi$" <<<"$report" ||
    fail "the engine was not told Landlock version $abi"
  kill "$app"
  wait "$app" 2>/dev/null || true
done
echo "PASS: attack"
