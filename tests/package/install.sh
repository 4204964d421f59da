#!/usr/bin/env bash
# Unpacks both packages into a scratch root the way dpkg would and checks what a user gets: the
# program runs from /usr/bin, the manual page and completions sit where man and the shells look,
# the doc files are there, and the dependencies name the libraries the program is linked with.
#   tests/package/install.sh DIR   (DIR holds the packages scripts/package wrote)
set -euo pipefail
dir=$1
shopt -s nullglob
ostrel=("$dir"/ostrel_*.deb)
sandbox=("$dir"/ostrel-sandbox_*.deb)
[ ${#ostrel[@]} -eq 1 ] && [ ${#sandbox[@]} -eq 1 ] || { echo "packages missing in $dir"; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "${ostrel[0]}" "$root"
dpkg -x "${sandbox[0]}" "$root"

fail=0
check() { # check DESCRIPTION COMMAND...
  if ! "${@:2}"; then echo "FAIL: $1"; fail=1; fi
}

version=$(dpkg-deb -f "${ostrel[0]}" Version)
# The release check must not wait on the network: a closed local port fails at once.
out=$(OSTREL_DOWNLOAD_URL=http://127.0.0.1:1 OSTREL_HOME="$root/home" "$root/usr/bin/ostrel" version)
echo "$out"
check "version prints the package's version" test "$(head -1 <<<"$out")" = "ostrel $version"

for f in usr/share/man/man1/ostrel.1.gz \
         usr/share/bash-completion/completions/ostrel \
         usr/share/zsh/vendor-completions/_ostrel \
         usr/share/fish/vendor_completions.d/ostrel.fish \
         usr/share/doc/ostrel/copyright usr/share/doc/ostrel/changelog.gz \
         usr/bin/ostrel-sandbox usr/share/man/man1/ostrel-sandbox.1.gz \
         usr/share/doc/ostrel-sandbox/copyright usr/share/doc/ostrel-sandbox/changelog.gz; do
  check "$f is installed" test -f "$root/$f"
done
check "the sandbox is not in the ostrel package" \
  bash -c "! dpkg-deb -c '${ostrel[0]}' | grep -q ostrel-sandbox"

# The installed completion is the installed program's own script.
check "bash completion matches the program" \
  cmp -s "$root/usr/share/bash-completion/completions/ostrel" \
  <("$root/usr/bin/ostrel" completion bash)

# The manual page renders from where man finds it.
check "the manual page renders" \
  bash -c "MANWIDTH=80 man -l '$root/usr/share/man/man1/ostrel.1.gz' 2>&1 | grep -q 'ostrel http'"

# Dependencies are computed: the package of every shared library the program needs is named.
depends=$(dpkg-deb -f "${ostrel[0]}" Depends)
echo "Depends: $depends"
# The package names alone, one per line, without versions.
names=$(sed 's/ *([^)]*)//g; s/ *[,|] */\n/g' <<<"$depends")
for so in $(readelf -d "$root/usr/bin/ostrel" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
  pkg=$(dpkg -S "*/$so" | head -1 | cut -d: -f1)
  check "Depends names $pkg for $so" grep -qxF "$pkg" <<<"$names"
done
exit $fail
