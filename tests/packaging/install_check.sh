#!/usr/bin/env bash
# Installs the build into temporary DESTDIRs, as `make install` does, and
# holds the result to the FreeBSD port's packing list: the files under
# PREFIX=/usr/local must be exactly those of packaging/freebsd/pkg-plist
# (with @sample's file as installed, the manual pages before the ports'
# compression, and the rc.d script that USE_RC_SUBR adds), nothing extra
# and nothing missing, with sane modes. A second install under another
# prefix must name that prefix in the rc.d script and the sample.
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

[ "$status" -eq 0 ] && echo "install check: the installed tree matches pkg-plist; prefixes substituted"
exit "$status"
