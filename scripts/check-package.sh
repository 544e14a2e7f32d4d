#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it as a user's machine would see it:
# its file list, owners and modes, its control fields, the desktop entry, the AppStream data
# and the manual pages through their validators, lintian, and the programs run from a
# throwaway root that the package was unpacked into. Prints what each step saw; exits 1 when
# any check failed. Run by ctest (label `package`) after the normal build.
#   scripts/check-package.sh [build-dir]        (default: build)
set -euo pipefail
self=$(realpath "$0")

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
step() { echo "== $*"; }

# Started by the check itself: runs the demo device from the unpacked root, reads a register
# from it over TCP and stops it; says FAIL for each fault.
#   check-package.sh --device-check ROOT WORK
device=
device_check() {
    local root=$1 work=$2 status port pty reply
    "$root/usr/bin/kalvenor-demo-device" >"$work/device.out" 2>&1 &
    device=$!
    for _ in $(seq 100); do
        grep -q '^Modbus RTU: ' "$work/device.out" && break
        kill -0 "$device" 2>/dev/null || break
        sleep 0.1
    done
    cat "$work/device.out"
    port=$(sed -n 's/^Modbus TCP: 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/device.out")
    pty=$(sed -n 's/^Modbus RTU: \(\/dev\/[^ ,]*\).*/\1/p' "$work/device.out")
    if [[ -z $port || -z $pty ]]; then
        fail "the demo device did not say where it listens"
    else
        [[ -e $pty ]] || fail "the demo device's pty $pty does not exist"
        # FC03 for holding register 1234 (transaction 1, unit 1): it holds its own address, 0x04D2.
        reply=$(timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port
            printf '\x00\x01\x00\x00\x00\x06\x01\x03\x04\xd2\x00\x01' >&3
            head -c 11 <&3" | od -An -tx1 | tr -s ' \n' ' ') || true
        echo "reply to reading holding register 1234 over TCP:$reply"
        [[ $reply == " 00 01 00 00 00 05 01 03 02 04 d2 " ]] || fail "the demo device did not answer the read"
    fi
    kill -TERM "$device" 2>/dev/null || true
    status=
    for _ in $(seq 50); do
        if ! kill -0 "$device" 2>/dev/null; then
            wait "$device" && status=0 || status=$?
            break
        fi
        sleep 0.1
    done
    if [[ -z $status ]]; then
        fail "the demo device did not stop on SIGTERM"
    else
        device=
        [[ $status == 0 ]] || fail "the demo device exited with $status"
        grep -q '^Demo device stopped\.' "$work/device.out" || fail "the demo device did not say it stopped"
        echo "ended after SIGTERM, exit status $status"
    fi
}
if [[ ${1:-} == --device-check ]]; then
    trap '[[ -n $device ]] && kill -KILL "$device" 2>/dev/null' EXIT
    device_check "$2" "$3"
    ((failures == 0))
    exit
fi

cd "$(dirname "$self")/.."
build=$(realpath "${1:-build}")
work=$(mktemp -d)
window=
cleanup() {
    [[ -n $window ]] && kill -KILL "$window" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

programs=(kalvenor kalvenor-cli kalvenor-acquire kalvenor-demo-device)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
expected_name=kalvenor_${version}_${arch}.deb

step "building the package with cpack"
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not build the package"
    exit 1
fi
deb=$work/out/$expected_name
if [[ ! -f $deb ]]; then
    ls "$work/out"
    echo "FAIL: no $expected_name"
    exit 1
fi
echo "built $expected_name ($(stat -c %s "$deb") bytes)"

step "file list, owners and modes"
dpkg-deb -c "$deb" >"$work/contents"
required=(
    usr/bin/kalvenor
    usr/bin/kalvenor-cli
    usr/bin/kalvenor-acquire
    usr/bin/kalvenor-demo-device
    usr/share/applications/kalvenor.desktop
    usr/share/metainfo/io.github.kalvenor.Kalvenor.metainfo.xml
    usr/share/icons/hicolor/32x32/apps/kalvenor.png
    usr/share/icons/hicolor/48x48/apps/kalvenor.png
    usr/share/icons/hicolor/64x64/apps/kalvenor.png
    usr/share/icons/hicolor/128x128/apps/kalvenor.png
    usr/share/icons/hicolor/256x256/apps/kalvenor.png
    usr/share/icons/hicolor/scalable/apps/kalvenor.svg
    usr/share/man/man1/kalvenor.1.gz
    usr/share/man/man1/kalvenor-cli.1.gz
    usr/share/man/man1/kalvenor-acquire.1.gz
    usr/share/man/man1/kalvenor-demo-device.1.gz
    usr/share/doc/kalvenor/copyright
    usr/share/doc/kalvenor/changelog.gz
    usr/share/doc/kalvenor/examples/meter-rtu.toml
    usr/share/doc/kalvenor/examples/inverter-tcp.toml
    usr/share/doc/kalvenor/examples/plc-rtu-tcp.toml
    lib/systemd/system/kalvenor-acquire@.service
)
# mode owner size date time path: only regular files are listed by path.
awk '{ sub(/^\.\//, "", $6); print $1, $2, $6 }' "$work/contents" >"$work/entries"
awk '$1 ~ /^-/ { print $3 }' "$work/entries" | sort >"$work/files"
for path in "${required[@]}"; do
    grep -qxF "$path" "$work/files" || fail "the package lacks $path"
done
# Nothing but the four programs and their data: no test, benchmark, library or header.
while read -r path; do
    case $path in
    usr/bin/*) [[ " ${programs[*]} " == *" ${path#usr/bin/} "* ]] || fail "unexpected program $path" ;;
    usr/share/doc/kalvenor/* | usr/share/bash-completion/completions/*) ;;
    # Not grep -q: it stops reading at the first match, printf then dies of SIGPIPE, and
    # pipefail turns a listed file into an "unexpected" one whenever the race goes that way.
    *) printf '%s\n' "${required[@]}" | grep -xF "$path" >/dev/null || fail "unexpected file $path" ;;
    esac
done <"$work/files"
while read -r mode owner path; do
    [[ $owner == root/root ]] || fail "$path is owned by $owner"
    case $mode in
    d*) want=drwxr-xr-x ;;
    -*) [[ $path == usr/bin/* ]] && want=-rwxr-xr-x || want=-rw-r--r-- ;;
    *) want="a directory or a plain file" ;;
    esac
    [[ $mode == "$want" ]] || fail "$path has mode $mode, not $want"
done <"$work/entries"
echo "$(wc -l <"$work/files") files, $(grep -c '^d' "$work/entries") directories"

step "control fields"
dpkg-deb -f "$deb" Package Version Architecture Section Priority Homepage Depends | tee "$work/control"
field() { sed -n "s/^$1: //p" "$work/control"; }
[[ $(field Package) == kalvenor ]] || fail "Package is not kalvenor"
[[ $(field Version) == "$version" ]] || fail "Version is not $version"
[[ $(field Section) == electronics ]] || fail "Section is not electronics"
[[ $(field Priority) == optional ]] || fail "Priority is not optional"
# dpkg-shlibdeps found the libraries the programs link.
for library in libc6 libstdc++6 libqt6widgets6 libmodbus5 libtomlplusplus3; do
    [[ $(field Depends) == *"$library "* ]] || fail "Depends lacks $library"
done

dpkg -x "$deb" "$work/root"
root=$work/root

step "programs stripped and their libraries found"
for program in "${programs[@]}"; do
    binary=$root/usr/bin/$program
    [[ -x $binary ]] || continue
    sections=$(readelf -S --wide "$binary")
    if grep -qE '\.(symtab|debug_[a-z]+) ' <<<"$sections"; then
        fail "$program is not stripped"
    fi
    if ldd "$binary" | grep 'not found'; then
        fail "$program needs a library that is not installed"
    fi
    echo "$program: $(stat -c %s "$binary") bytes, no symbols or debugging sections"
done

step "desktop-file-validate"
if desktop-file-validate "$root/usr/share/applications/kalvenor.desktop"; then
    echo "kalvenor.desktop: no errors"
else
    fail "desktop-file-validate"
fi

step "appstreamcli validate --no-net"
appstreamcli validate --no-net "$root/usr/share/metainfo/"*.metainfo.xml || fail "appstreamcli validate"

step "man --warnings -l"
for program in "${programs[@]}"; do
    page=$root/usr/share/man/man1/$program.1.gz
    [[ -f $page ]] || continue
    # groff's warnings come on stderr; a clean page gives none.
    if ! MANWIDTH=80 man --warnings -l "$page" 2>"$work/warnings" >"$work/page.txt"; then
        fail "man could not format $program.1"
    fi
    # The page names the program it belongs to.
    grep -qE "^ +$program +- " "$work/page.txt" || fail "$program.1 has no NAME line for $program"
    if [[ -s $work/warnings ]]; then
        cat "$work/warnings"
        fail "$program.1 gives warnings"
    else
        echo "$program.1: $(wc -l <"$work/page.txt") lines, no warnings"
    fi
done

step "lintian"
set +e
lintian --display-info --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' | tee "$work/lintian"
set -e
if grep -q '^E: ' "$work/lintian"; then
    fail "lintian reports errors"
fi
echo "lintian: $(grep -c '^E: ' "$work/lintian") errors, $(grep -c '^W: ' "$work/lintian") warnings," \
    "$(grep -c '^I: ' "$work/lintian") notes"

step "kalvenor-cli --version from the unpacked package"
if [[ -x $root/usr/bin/kalvenor-cli ]]; then
    if output=$(timeout 10 "$root/usr/bin/kalvenor-cli" --version 2>&1); then
        echo "$output"
        [[ $output == *"$version"* ]] || fail "kalvenor-cli --version does not name $version"
    else
        echo "$output"
        fail "kalvenor-cli --version failed"
    fi
fi

step "kalvenor-acquire --check on the packaged examples, from the unpacked package"
acquire=$root/usr/bin/kalvenor-acquire
if [[ -x $acquire ]]; then
    if output=$(timeout 10 "$acquire" --version 2>&1); then
        echo "$output"
        [[ $output == *"$version"* ]] || fail "kalvenor-acquire --version does not name $version"
    else
        echo "$output"
        fail "kalvenor-acquire --version failed"
    fi
    for example in "$root"/usr/share/doc/kalvenor/examples/*.toml; do
        if output=$(timeout 10 "$acquire" --check "$example" 2>&1); then
            echo "${example##*/}: $(head -n 1 <<<"$output" | sed 's/^.*: //')"
        else
            echo "$output"
            fail "kalvenor-acquire --check ${example##*/} failed"
        fi
    done
    # A plan with a typo: its place on stderr, exit status 2, and nothing opened.
    printf '[[line]]\nname = "l"\ntcp = "127.0.0.1:1"\ntimout_ms = 5\n' >"$work/typo.toml"
    status=0
    output=$(timeout 10 "$acquire" --check "$work/typo.toml" 2>&1) || status=$?
    echo "$output"
    [[ $status == 2 ]] || fail "kalvenor-acquire --check on a broken plan exited with $status, not 2"
    [[ $output == *"typo.toml:4:1: line[0].timout_ms: unknown key"* ]] ||
        fail "kalvenor-acquire --check did not name the unknown key's place"
fi

step "systemd-analyze verify kalvenor-acquire@.service"
unit=$root/lib/systemd/system/kalvenor-acquire@.service
if command -v systemd-analyze >/dev/null; then
    # Verified as an instance of the template, its program and manual page from the package.
    mkdir -p "$work/units"
    sed -e "s|/usr/bin/kalvenor-acquire|$acquire|" -e '/^Documentation=/d' "$unit" \
        >"$work/units/kalvenor-acquire@check.service"
    if SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
        "$work/units/kalvenor-acquire@check.service" >"$work/verify.out" 2>&1; then
        cat "$work/verify.out"
        echo "kalvenor-acquire@.service: no errors"
    else
        cat "$work/verify.out"
        fail "systemd-analyze verify kalvenor-acquire@.service"
    fi
else
    echo "(systemd-analyze is not installed)"
fi
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "the unit does not reload with SIGHUP"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit is not restarted on failure"

step "kalvenor-demo-device from the unpacked package"
# The device takes TCP port 502, or 1502 when 502 is taken. Where other Modbus programs may
# hold both (a shared machine), it runs in a network namespace of its own when the system
# allows one, with its own loopback; otherwise on the machine's.
isolate=()
if unshare --net --map-root-user true 2>/dev/null && command -v ip >/dev/null; then
    echo "(in a network namespace of its own)"
    isolate=(unshare --net --map-root-user bash -c 'ip link set lo up && exec "$@"' _)
fi
"${isolate[@]}" bash "$self" --device-check "$root" "$work" || fail "the demo device check"

step "kalvenor from the unpacked package (offscreen)"
mkdir -m 700 "$work/xdg"
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/xdg "$root/usr/bin/kalvenor" >"$work/window.out" 2>&1 &
window=$!
sleep 2
if kill -0 "$window" 2>/dev/null; then
    echo "the window is up after 2 s"
    kill -TERM "$window"
    wait "$window" || true
    window=
else
    wait "$window" && status=0 || status=$?
    window=
    cat "$work/window.out"
    fail "kalvenor ended on its own within 2 s (exit status $status)"
fi

echo
if ((failures > 0)); then
    echo "package check: $failures failures"
    exit 1
fi
echo "package check: $expected_name passed"
