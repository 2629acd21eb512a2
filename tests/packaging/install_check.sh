#!/usr/bin/env bash
# Installs the build into temporary DESTDIRs, as `make install` does, and
# holds the result to the FreeBSD port's packing list: the files under
# PREFIX=/usr/local must be exactly those of packaging/freebsd/pkg-plist
# (with @sample's file as installed, the manual pages before the ports'
# compression, and the rc.d script that USE_RC_SUBR adds), nothing extra
# and nothing missing, with sane modes. A second install under another
# prefix must name that prefix in the rc.d script and the sample, and the
# rc.d script must hand its flags to the agent and run the agent's -check.
#
#   tests/packaging/install_check.sh BUILD_DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: install_check.sh BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "install check: $*" >&2; status=1; }

install_into() {  # install_into DESTDIR PREFIX
  if ! DESTDIR="$1" cmake --install "$build" --prefix "$2" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "install check: cmake --install failed" >&2
    exit 1
  fi
}

# ---- PREFIX=/usr/local against pkg-plist ----
dest="$work/usr-local"
install_into "$dest" /usr/local

sed -e '/^[[:space:]]*$/d' -e '/^@\(dir\|comment\)/d' -e 's/^@sample[[:space:]]*//' \
    -e 's|^\(share/man/man[0-9]/.*\)\.gz$|\1|' "$root/packaging/freebsd/pkg-plist" >"$work/expected"
echo "etc/rc.d/quillfen_oci" >>"$work/expected"
sort -o "$work/expected" "$work/expected"
(cd "$dest" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/installed"
# Everything lands under the prefix; the list is compared relative to it.
if grep -v '^usr/local/' "$work/installed" >"$work/outside"; then
  fail "installed outside /usr/local:"; cat "$work/outside" >&2
fi
sed -i 's|^usr/local/||' "$work/installed"
if ! diff -u --label pkg-plist --label installed "$work/expected" "$work/installed" >&2; then
  fail "the installed tree and pkg-plist differ (- only in pkg-plist, + only installed)"
fi

mode_is() {  # mode_is PATH MODE
  local m
  m=$(stat -c %a "$dest/usr/local/$1" 2>/dev/null || echo missing)
  [ "$m" = "$2" ] || fail "$1 has mode $m, expected $2"
}
mode_is sbin/quillfen-oci 755
mode_is bin/quillfen-audit 755
mode_is etc/rc.d/quillfen_oci 755
mode_is etc/quillfen/oci.json.sample 644
mode_is share/man/man8/quillfen-oci.8 644

# The installed programs are the ones built here and run.
version=$("$dest/usr/local/sbin/quillfen-oci" -version) || fail "the installed agent does not run"
[ -n "$version" ] || fail "the installed agent printed no version"
"$dest/usr/local/bin/quillfen-audit" --help >/dev/null || fail "the installed quillfen-audit does not run"

# ---- another prefix: the paths inside follow it ----
dest="$work/opt"
install_into "$dest" /opt/qf
rc="$dest/opt/qf/etc/rc.d/quillfen_oci"
sample="$dest/opt/qf/etc/quillfen/oci.json.sample"
for f in "$rc" "$sample" "$dest/opt/qf/sbin/quillfen-oci" "$dest/opt/qf/share/man/man8/quillfen-audit.8"; do
  [ -e "$f" ] || fail "${f#"$dest"} was not installed under PREFIX=/opt/qf"
done
if grep -n '%%' "$rc" "$sample" >&2; then fail "placeholders left after installing"; fi
grep -q '^agent="/opt/qf/sbin/quillfen-oci"$' "$rc" || fail "the rc.d script does not run /opt/qf/sbin/quillfen-oci"
grep -q 'quillfen_oci_config:="/opt/qf/etc/quillfen/oci.json"' "$rc" ||
  fail "the rc.d script's default configuration is not /opt/qf/etc/quillfen/oci.json"
grep -q '"tokenFile": "/opt/qf/etc/quillfen/oci.token"' "$sample" ||
  fail "the sample's token file is not under /opt/qf"

# ---- the rc.d script, run against a stand-in for FreeBSD's rc.subr ----
# The stand-in does what rc.subr does with what the script sets: it reads
# rc.conf (here RC_CONF), takes rc_flags from ${name}_flags, runs
# "$command $rc_flags $command_args" (here: prints it) and the configtest
# command. The installed agent really runs its -check. (rc.subr splits the
# line into words; so does the stand-in.)
real="$work/real"
install_into "" "$real"
cat >"$work/rc.subr" <<'SH'
load_rc_config() { eval "$RC_CONF"; }
run_rc_command() {
  eval "rc_flags=\$${name}_flags"
  case $1 in
    start) set -- $command $rc_flags $command_args; echo "$*" ;;
    configtest) $configtest_cmd ;;
  esac
}
SH
sed "s|^\. /etc/rc.subr$|. $work/rc.subr|" "$real/etc/rc.d/quillfen_oci" >"$work/rc"
rc_run() { RC_CONF=$1 sh "$work/rc" "$2"; }

# quillfen_oci_flags belong to the agent, after its path; daemon(8) gets
# only its own flags.
line=$(rc_run 'quillfen_oci_config=/c.json; quillfen_oci_flags="-config /other.json"' start)
want="/usr/sbin/daemon -f -R 5 -T quillfen-oci -P /var/run/quillfen_oci_daemon.pid -p /var/run/quillfen_oci.pid $real/sbin/quillfen-oci -config /c.json -config /other.json"
[ "$line" = "$want" ] || fail "rc.d start runs: $line
  expected: $want"

printf '{"mcp":{"auditTrail":"%s/audit/audit.jsonl"}}' "$work" >"$work/good.json"
printf '{"mcp":{"listen":"0.0.0.0:9743","auditTrail":"off"}}' >"$work/open.json"
conf="quillfen_oci_env='QUILLFEN_AGENT_TOKEN=quillfen_ops.s3cret'"
if ! out=$(rc_run "$conf; quillfen_oci_config=$work/good.json" configtest 2>&1); then
  fail "configtest refused a good configuration: $out"
fi
if out=$(rc_run "$conf; quillfen_oci_config=$work/open.json" configtest 2>&1); then
  fail "configtest passed plain HTTP on 0.0.0.0"
elif ! grep -q 'refusing to listen on 0.0.0.0:9743 without TLS' <<<"$out"; then
  fail "configtest did not give the start's refusal: $out"
fi
# Without the token in the service environment the check names what is missing.
if out=$(rc_run "quillfen_oci_config=$work/good.json" configtest 2>&1) ||
   ! grep -q 'QUILLFEN_AGENT_TOKEN required' <<<"$out"; then
  fail "configtest without a token: $out"
fi
[ ! -e "$work/audit" ] || fail "configtest created the audit folder"

[ "$status" -eq 0 ] && echo "install check: the installed tree matches pkg-plist; prefixes substituted; the rc.d script's command line and configtest work"
exit "$status"
