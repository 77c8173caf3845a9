#!/usr/bin/env bash
# Builds the release .debs, checks the control fields and file list of the
# contestants' package, installs it with apt-get, runs the installed program
# once on a temporary file and looks the manual page up with man, then removes
# the package again. The same for the organisers' package kelvra-collector:
# its fields and files, its manual page rendered without warnings and found
# by man once installed, the systemd unit checked by systemd-analyze, the
# installed server started once on a temporary database, its options file
# edited as an organiser would and kept through an upgrade and a
# reinstallation, then purged. Run as
# root on Debian 12 from anywhere in the repository, after
# `bash tools/install-deps.sh`; it installs with apt-get what packaging and
# the checks need beyond that (dpkg-dev, file, man-db, systemd). The last
# line of its output is PASS or FAIL.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

reason="stopped by an unexpected error (see above)"
checks=0
installed=no   # whether this run installed the package
pulled=()      # packages that apt-get installed along with it
collector_installed=no
collector_pulled=()
server_pid=""
tmp=""

finish() {
  local rc=$?
  trap - EXIT
  set +e
  [[ -n "$server_pid" ]] && kill -KILL "$server_pid" 2>/dev/null
  if [[ "$collector_installed" == yes ]]; then
    apt-get purge -y -q kelvra-collector "${collector_pulled[@]}"
  fi
  if [[ "$installed" == yes ]]; then
    apt-get remove -y -q kelvra-checksum "${pulled[@]}"
  fi
  [[ -n "$tmp" ]] && rm -rf "$tmp"
  if ((rc == 0)); then
    echo "PASS: kelvra-checksum and kelvra-collector .debs built, installed, run and removed ($checks checks)"
  else
    echo "FAIL: $reason"
  fi
  exit "$rc"
}
trap finish EXIT

fail() {
  reason="$*"
  exit 1
}
pass() {
  checks=$((checks + 1))
  echo "ok: $*"
}
is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

[[ "$(id -u)" == 0 ]] || fail "run as root: it installs and removes a package"
command -v cmake >/dev/null || fail "cmake is missing: run bash tools/install-deps.sh first"
for p in kelvra-checksum kelvra-collector; do
  if is_installed "$p"; then
    fail "$p is installed already; remove it first, so that this test can leave the machine as it found it"
  fi
done

# dpkg-shlibdeps computes Depends; CPack runs file(1) to find the binaries
# to hand it; man-db brings man and groff for the page; systemd brings
# systemd-analyze for the collector's unit.
extra=(dpkg-dev file man-db systemd)
missing=()
for p in "${extra[@]}"; do is_installed "$p" || missing+=("$p"); done
if ((${#missing[@]})); then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# --- Build the package ---------------------------------------------------------
cmake --fresh -S . -B build-release -DKELVRA_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
  -DKELVRA_BUILD_COLLECTOR=ON
cmake --build build-release -j"$(nproc)"
rm -f build-release/*.deb
(cd build-release && cpack -G DEB)

shopt -s nullglob
debs=("$PWD"/build-release/*.deb)
shopt -u nullglob
((${#debs[@]} == 2)) || fail "expected two .debs in build-release, found ${#debs[@]}"
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build-release/CPackConfig.cmake)
deadline=$(sed -n 's/^KELVRA_CONTEST_DEADLINE:STRING=//p' build-release/CMakeCache.txt)
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-release/CMakeCache.txt)
[[ -n "$version" && -n "$deadline" && -n "$project_version" ]] \
  || fail "cannot read the versions or the deadline of build-release"
# Each stage's package carries its deadline in the version, as YYYYMMDD, so
# that two stages' packages differ.
stage_version="$project_version+stage${deadline:6:4}${deadline:3:2}${deadline:0:2}"
[[ "$version" == "$stage_version" ]] \
  || fail "the package version is $version, not $stage_version for the deadline $deadline"
deb="$PWD/build-release/kelvra-checksum_${version}_${arch}.deb"
collector_deb="$PWD/build-release/kelvra-collector_${version}_${arch}.deb"
[[ -f "$deb" && -f "$collector_deb" ]] \
  || fail "unexpected file names: $(cd build-release && echo *.deb)"
pass "built $(basename "$deb") and $(basename "$collector_deb")"

# --- Control fields --------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == kelvra-checksum ]] || fail "Package is '$(field Package)'"
[[ "$(field Version)" == "$stage_version" ]] \
  || fail "Version is '$(field Version)', not $stage_version"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ -n "$(field Maintainer)" && -n "$(field Description)" && -n "$(field Section)" ]] \
  || fail "Maintainer, Description or Section is empty"
pass "Package, Version $stage_version (with the stage), Architecture, Maintainer, Description, Section"

depends=$(field Depends)
echo "Depends: $depends"
# libc6 only comes from dpkg-shlibdeps; libcurl4 is named by hand, since
# the program opens libcurl with dlopen.
libc6_entry=', libc6( \([^)]*\))?,'
[[ ", $depends," =~ $libc6_entry ]] \
  || fail "Depends lacks the computed libc6 entry: $depends"
[[ ", $depends," == *", libcurl4 (>= 7.87.0),"* ]] \
  || fail "Depends lacks libcurl4 (>= 7.87.0): $depends"
[[ ", $(field Recommends)," == *", ca-certificates,"* ]] \
  || fail "Recommends lacks ca-certificates: $(field Recommends)"
pass "Depends computed (libc6) plus libcurl4 (>= 7.87.0); Recommends ca-certificates"

# --- File list -----------------------------------------------------------------------
# Every entry belongs to root, lies under /usr, and the files are exactly these.
listing=$(dpkg-deb -c "$deb")
echo "$listing"
# shellcheck disable=SC2034  # read by check_listing
declare -A want=(
  [./usr/bin/kelvra-checksum]=-rwxr-xr-x
  [./usr/share/man/man1/kelvra-checksum.1.gz]=-rw-r--r--
  [./usr/share/doc/kelvra-checksum/README.md]=-rw-r--r--
  [./usr/share/doc/kelvra-checksum/copyright]=-rw-r--r--
)
# Checks the listing of a package against the associative array named by
# $2 (path -> mode): those files and the directories that lead to them.
check_listing() {
  local listing=$1
  local -n expected=$2
  local seen=0 mode owner _size _date _time path rest file leads
  while read -r mode owner _size _date _time path rest; do
    [[ -z "$rest" ]] || fail "unexpected entry (a link?): $path $rest"
    [[ "$owner" == root/root ]] || fail "$path belongs to $owner"
    if [[ "$mode" == d* ]]; then
      [[ "$mode" == drwxr-xr-x ]] || fail "directory $path has mode $mode"
      if [[ -n "${expected[$path]:-}" ]]; then  # a directory shipped for its own sake
        seen=$((seen + 1))
        continue
      fi
      leads=no
      for file in "${!expected[@]}"; do [[ "$file" == "$path"* ]] && leads=yes; done
      [[ "$leads" == yes ]] || fail "directory $path holds none of the expected files"
      continue
    fi
    [[ -n "${expected[$path]:-}" ]] || fail "unexpected file in the package: $path"
    [[ "$mode" == "${expected[$path]}" ]] || fail "$path has mode $mode, not ${expected[$path]}"
    seen=$((seen + 1))
  done <<<"$listing"
  ((seen == ${#expected[@]})) || fail "the package holds $seen of the ${#expected[@]} expected files"
}
check_listing "$listing" want
pass "file list: /usr/bin/kelvra-checksum, the gzipped man page, README, copyright; modes and owners"

tmp=$(mktemp -d)
dpkg-deb -x "$deb" "$tmp/root"
file -b "$tmp/root/usr/bin/kelvra-checksum" | grep -q ', stripped' \
  || fail "the packaged binary is not stripped"
page="$tmp/root/usr/share/man/man1/kelvra-checksum.1.gz"
gzip -t "$page" || fail "the man page is not valid gzip"
[[ "$(od -An -tx1 -j4 -N4 "$page" | tr -d ' ')" == 00000000 ]] \
  || fail "the man page's gzip header carries a time stamp (gzip -n expected)"
zcat "$page" | grep -qxF ".ds KD $deadline" \
  || fail "the packaged man page does not name this build's deadline $deadline"
warnings=$(zcat "$page" | groff -k -man -Tutf8 -ww -z 2>&1)
[[ -z "$warnings" ]] || fail "groff warns about the man page: $warnings"
pass "binary stripped; man page gzip -9n, names deadline $deadline, no groff warnings"

# Debian's machine-readable copyright format: the header paragraph, then one
# Files paragraph that grants the MIT licence (Expat, as Debian names it)
# with the whole text of LICENSE below the notice, indented, blank lines as " .".
copyright="$tmp/root/usr/share/doc/kelvra-checksum/copyright"
{
  printf '%s\n' \
    'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    'Upstream-Name: kelvra-checksum' '' 'Files: *' \
    'Copyright: 2025-2026 Kelvra organisers' 'License: Expat'
  tail -n +5 LICENSE | sed 's/^$/./; s/^/ /'
} >"$tmp/copyright.expected"
cmp -s "$tmp/copyright.expected" "$copyright" \
  || { diff "$tmp/copyright.expected" "$copyright"; fail "the copyright file is not as expected"; }
[[ "$(head -n 3 LICENSE)" == $'MIT License\n\nCopyright (c) 2025-2026 Kelvra organisers' ]] \
  || fail "LICENSE does not begin with the MIT notice of the Kelvra organisers"
pass "copyright: machine-readable, Expat, 2025-2026 Kelvra organisers, the text of LICENSE"

# --- Install ----------------------------------------------------------------------------
before=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}' | sort)
# Images that drop manual pages (dpkg path-exclude) would hide the page from
# man; the include lets this one file through.
apt_install=(apt-get install -y -q -o "DPkg::Options::=--path-include=/usr/share/man/man1/kelvra-checksum.1.gz" "$deb")
installed=yes
if ! "${apt_install[@]}"; then
  apt-get update
  "${apt_install[@]}" || fail "apt-get could not install $deb"
fi
after=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}' | sort)
mapfile -t pulled < <(comm -13 <(echo "$before") <(echo "$after") | grep -vx kelvra-checksum || true)
((${#pulled[@]} == 0)) || echo "apt-get also installed: ${pulled[*]}"
is_installed kelvra-checksum || fail "kelvra-checksum is not installed after apt-get"
[[ -x /usr/bin/kelvra-checksum ]] || fail "/usr/bin/kelvra-checksum is missing after installation"
pass "installed with apt-get"

# --- Run the installed program ------------------------------------------------------
# A plain environment; the proxy points at a closed loopback port, so that a
# program that sent anything would fail here rather than reach a network.
run_env=(env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$tmp" HTTPS_PROXY=http://127.0.0.1:9)
contest_question='Ta aplikacja służy do wysyłania rozwiązań rozwiązań na etap szkolny 32. Kelvra. Czy to poprawny konkurs? [t/N] > '
send_question='Czy wysłać przez Internet? [t/N] > '
closing_prompt='Aby zakończyć pracę programu naciśnij enter'

work="$tmp/work"
mkdir "$work"
name='rozwiązanie 1.cpp'
printf 'abc' >"$work/$name"
sum=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
[[ "$(sha256sum <"$work/$name")" == "$sum  -" ]] || fail "sha256sum disagrees with the known digest of abc"

# After the deadline the contest question comes first and takes the whole
# piped answer, so the send question sees end of input (no). Before it, end
# of input answers the send question at once.
deadline_epoch=$(date -u -d "${deadline:6:4}-${deadline:3:2}-${deadline:0:2}" +%s)
if (($(date -u +%s) > deadline_epoch)); then
  answers=$'t\n'
  expected_head="$contest_question"$'\n'
  echo "the clock is past the deadline $deadline: the contest question comes first"
else
  answers=""
  expected_head=""
  echo "the clock is before the deadline $deadline: no contest question"
fi

expected="$tmp/expected"
{
  printf '%s' "$expected_head"
  printf '%s: %s\n' "$name" "$sum"
  printf '%s\n' "$send_question"
  printf '%s\n' "$closing_prompt"
} >"$expected"
rc=0
(cd "$work" && printf '%s' "$answers" | "${run_env[@]}" /usr/bin/kelvra-checksum "$name" \
  >"$tmp/stdout" 2>"$tmp/stderr") || rc=$?
if ! cmp -s "$expected" "$tmp/stdout"; then
  echo "--- expected stdout"; od -c "$expected"
  echo "--- actual stdout"; od -c "$tmp/stdout"
  fail "the installed program's output differs from the expected dialogue"
fi
[[ ! -s "$tmp/stderr" ]] || fail "the program wrote to stderr: $(cat "$tmp/stderr")"
((rc == 0)) || fail "the program exited with status $rc, not 0"
pass "installed program: dialogue byte for byte, nothing on stderr, status 0"

rc=0
(cd "$work" && printf '%s' "$answers" | "${run_env[@]}" /usr/bin/kelvra-checksum -x "$name" \
  >"$tmp/stdout" 2>"$tmp/stderr") || rc=$?
printf 'flag provided but not defined: -x\nUsage of /usr/bin/kelvra-checksum:\n' >"$expected"
cmp -s "$expected" "$tmp/stderr" || fail "unexpected stderr for -x: $(cat "$tmp/stderr")"
printf '%s' "$expected_head" >"$expected"
cmp -s "$expected" "$tmp/stdout" || fail "unexpected stdout for -x: $(cat "$tmp/stdout")"
((rc == 2)) || fail "an unknown option gave status $rc, not 2"
pass "installed program: unknown option -x gives the usage error and status 2"

# --- The manual page -------------------------------------------------------------------
where=$("${run_env[@]}" man -w kelvra-checksum) || fail "man -w does not find kelvra-checksum"
[[ "$where" == /usr/share/man/man1/kelvra-checksum.1.gz ]] || fail "man -w finds $where"
"${run_env[@]}" MANWIDTH=200 man kelvra-checksum >"$tmp/page.txt" 2>"$tmp/page.err" \
  || fail "man kelvra-checksum fails: $(cat "$tmp/page.err")"
for text in "${send_question% }" "$closing_prompt" SSLKEYLOGFILE "STATUS WYJŚCIA"; do
  grep -qF -- "$text" "$tmp/page.txt" || fail "the rendered man page lacks: $text"
done
pass "man -w finds /usr/share/man/man1/kelvra-checksum.1.gz; man renders it"

# --- Remove ---------------------------------------------------------------------------------
installed=no
apt-get remove -y -q kelvra-checksum "${pulled[@]}"
! is_installed kelvra-checksum || fail "kelvra-checksum is still installed after apt-get remove"
[[ ! -e /usr/bin/kelvra-checksum && ! -e /usr/share/man/man1/kelvra-checksum.1.gz ]] \
  || fail "files of kelvra-checksum are left after apt-get remove"
pass "removed with apt-get; no file left"

# --- The collector's package -------------------------------------------------------------
cfield() { dpkg-deb -f "$collector_deb" "$1"; }
[[ "$(cfield Package)" == kelvra-collector ]] || fail "Package is '$(cfield Package)'"
[[ "$(cfield Version)" == "$version" ]] || fail "Version is '$(cfield Version)', not $version"
[[ "$(cfield Architecture)" == "$arch" ]] || fail "Architecture is '$(cfield Architecture)'"
[[ -n "$(cfield Maintainer)" && -n "$(cfield Description)" && -n "$(cfield Section)" ]] \
  || fail "Maintainer, Description or Section of kelvra-collector is empty"
[[ "$(cfield Description | head -1)" == "collection server"* ]] \
  || fail "kelvra-collector's summary is '$(cfield Description | head -1)'"
collector_depends=$(cfield Depends)
echo "kelvra-collector Depends: $collector_depends"
# Both entries come from dpkg-shlibdeps; nothing of the contestants' package.
sqlite_entry=', libsqlite3-0( \([^)]*\))?,'
[[ ", $collector_depends," =~ $libc6_entry && ", $collector_depends," =~ $sqlite_entry ]] \
  || fail "kelvra-collector's Depends lacks the computed libc6 or libsqlite3-0: $collector_depends"
[[ "$collector_depends" != *libcurl* ]] \
  || fail "kelvra-collector depends on the contestants' libcurl4: $collector_depends"
# audit --log https://... loads libcurl, which dpkg-shlibdeps cannot see.
[[ "$(cfield Recommends)" == libcurl4 ]] \
  || fail "kelvra-collector's Recommends is '$(cfield Recommends)', not libcurl4"
pass "kelvra-collector: Package, Version, Architecture, summary; Depends computed (libc6, libsqlite3-0); Recommends libcurl4"

# shellcheck disable=SC2034  # read by check_listing
declare -A collector_want=(
  [./usr/bin/kelvra-collector]=-rwxr-xr-x
  [./etc/kelvra-collector/serve.conf]=-rw-r--r--
  [./usr/lib/systemd/system/kelvra-collector.service]=-rw-r--r--
  [./usr/share/doc/kelvra-collector/README.md]=-rw-r--r--
  [./usr/share/doc/kelvra-collector/deploy/doc/status-page.png]=-rw-r--r--
  [./usr/share/doc/kelvra-collector/deploy/doc/lookup-page.png]=-rw-r--r--
  [./usr/share/doc/kelvra-collector/copyright]=-rw-r--r--
  [./usr/share/doc/kelvra-collector/examples/nginx-site.conf]=-rw-r--r--
  [./usr/share/doc/kelvra-collector/examples/kelvra-collector.service.d/postgresql.conf]=-rw-r--r--
  [./usr/share/doc/kelvra-collector/examples/prometheus/kelvra-collector.rules.yml]=-rw-r--r--
  [./usr/share/doc/kelvra-collector/examples/grafana/kelvra-collector.dashboard.json]=-rw-r--r--
  [./usr/share/man/man8/kelvra-collector.8.gz]=-rw-r--r--
  [./var/cache/kelvra-collector/]=drwxr-xr-x
)
collector_listing=$(dpkg-deb -c "$collector_deb")
echo "$collector_listing"
check_listing "$collector_listing" collector_want
scripts=$(dpkg-deb --ctrl-tarfile "$collector_deb" | tar -tvf - | awk '{print $1, $NF}' | sort)
for script in postinst postrm prerm; do
  grep -qxF -- "-rwxr-xr-x ./$script" <<<"$scripts" \
    || fail "kelvra-collector lacks an executable $script: $scripts"
done
grep -qxF -- "-rw-r--r-- ./conffiles" <<<"$scripts" || fail "kelvra-collector lacks conffiles: $scripts"
conf=/etc/kelvra-collector/serve.conf
[[ "$(dpkg-deb -I "$collector_deb" conffiles)" == "$conf" ]] \
  || fail "kelvra-collector's conffiles is not $conf alone: $(dpkg-deb -I "$collector_deb" conffiles)"
dpkg-deb -x "$collector_deb" "$tmp/collector-root"
file -b "$tmp/collector-root/usr/bin/kelvra-collector" | grep -q ', stripped' \
  || fail "the packaged kelvra-collector is not stripped"
cmp -s collector/deploy/systemd/serve.conf "$tmp/collector-root$conf" \
  || fail "the packaged $conf differs from collector/deploy/systemd/serve.conf"
# Every picture that the installed guide links is in the package, where
# the link leads from the installed README.
collector_doc="$tmp/collector-root/usr/share/doc/kelvra-collector"
pictures=$(grep -oP '!\[[^]]*\]\(\K[^)]+' "$collector_doc/README.md" || true)
[[ -n "$pictures" ]] || fail "the installed guide links no picture (the check would prove nothing)"
while read -r picture; do
  [[ -f "$collector_doc/$picture" ]] || fail "the installed guide links $picture, which the package lacks"
done <<<"$pictures"
# The example site keeps nginx's cache of the log in the directory the
# package makes, so that nginx -t passes on Debian's nginx-light.
cache_path=$(sed -n 's/^proxy_cache_path \([^ ]*\) .*/\1/p' "$collector_doc/examples/nginx-site.conf")
[[ "$(dirname "$cache_path")" == /var/cache/kelvra-collector \
   && -d "$tmp/collector-root/var/cache/kelvra-collector" ]] \
  || fail "the site's proxy_cache_path '$cache_path' is not in the package's /var/cache/kelvra-collector"
# As shipped it sets nothing: the unit waits for the stage's deadline.
! grep -qv -e '^#' -e '^$' "$tmp/collector-root$conf" \
  || fail "$conf sets something as shipped: $(grep -v -e '^#' -e '^$' "$tmp/collector-root$conf")"
pass "kelvra-collector: binary (stripped), unit, options file (a conffile, every line commented), man page, README, copyright, nginx example, PostgreSQL drop-in, alert rules, dashboard; postinst, prerm, postrm"

# The organisers' page, kelvra-collector(8): compressed as the contestants'
# one, naming this build's deadline (serve's default), and rendered without
# a warning by groff and by man itself.
collector_page="$tmp/collector-root/usr/share/man/man8/kelvra-collector.8.gz"
gzip -t "$collector_page" || fail "kelvra-collector's man page is not valid gzip"
[[ "$(od -An -tx1 -j4 -N4 "$collector_page" | tr -d ' ')" == 00000000 ]] \
  || fail "kelvra-collector's man page's gzip header carries a time stamp (gzip -n expected)"
zcat "$collector_page" | grep -qxF ".ds KD $deadline" \
  || fail "kelvra-collector's man page does not name this build's deadline $deadline"
warnings=$(zcat "$collector_page" | groff -k -man -Tutf8 -ww -z 2>&1)
[[ -z "$warnings" ]] || fail "groff warns about kelvra-collector's man page: $warnings"
LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -l "$collector_page" \
  >"$tmp/collector-page.txt" 2>"$tmp/collector-page.err" \
  || fail "man -l fails on kelvra-collector's page: $(cat "$tmp/collector-page.err")"
[[ ! -s "$tmp/collector-page.err" ]] \
  || fail "man -l warns about kelvra-collector's page: $(cat "$tmp/collector-page.err")"
pass "kelvra-collector's man page: gzip -9n, names deadline $deadline, no warnings from groff or man -l"

before=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}' | sort)
conf_dir_before=no
[[ -e /etc/kelvra-collector ]] && conf_dir_before=yes
collector_installed=yes
# As for the contestants' page: let the page through images that drop
# manual pages, here and on the upgrade and the reinstallation below.
collector_page_in=(-o "DPkg::Options::=--path-include=/usr/share/man/man8/kelvra-collector.8.gz")
apt-get install -y -q "${collector_page_in[@]}" "$collector_deb" 2>&1 | tee "$tmp/collector-install.log" \
  || fail "apt-get could not install $collector_deb"
after=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}' | sort)
mapfile -t collector_pulled < <(comm -13 <(echo "$before") <(echo "$after") | grep -vx kelvra-collector || true)
((${#collector_pulled[@]} == 0)) || echo "apt-get also installed: ${collector_pulled[*]}"
is_installed kelvra-collector || fail "kelvra-collector is not installed after apt-get"
unit=/usr/lib/systemd/system/kelvra-collector.service
wants=/etc/systemd/system/multi-user.target.wants/kelvra-collector.service
[[ -L "$wants" ]] || fail "postinst did not enable the unit ($wants is missing)"
# systemd-analyze also loads the units this one pulls in; only what it says
# about this unit counts.
verify_out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify fails: $verify_out"
! grep -q kelvra-collector <<<"$verify_out" || fail "systemd-analyze verify: $verify_out"
systemd-analyze security --offline=yes "$unit" | tail -1
pass "kelvra-collector installed with apt-get; unit enabled; systemd-analyze verify passes"

# No stage is served before its deadline is set: the unit's ExecCondition=
# skips the start while serve.conf, as shipped, gives none, and postinst
# starts nothing and says what to do. The condition's script runs here as
# systemd runs it: with $$ for $, and the variable as the options file
# sets it (its last assignment; unset when every line is commented).
condition=$(sed -n "s/^ExecCondition=\/bin\/sh -c '\(.*\)'\$/\1/p" "$unit")
[[ -n "$condition" ]] || fail "the unit has no ExecCondition= of the form /bin/sh -c '...'"
condition=${condition//'$$'/'$'}
run_condition() {
  local options
  options=$(sed -n 's/^KELVRA_COLLECTOR_OPTIONS=//p' "$conf" | tail -n 1)
  if grep -q '^KELVRA_COLLECTOR_OPTIONS=' "$conf"; then
    env -i PATH=/usr/bin:/bin KELVRA_COLLECTOR_OPTIONS="$options" /bin/sh -c "$condition"
  else
    env -i PATH=/usr/bin:/bin /bin/sh -c "$condition"
  fi
}
rc=0
run_condition 2>"$tmp/condition.err" || rc=$?
((rc == 1)) || fail "the unit's condition passes (status $rc) with serve.conf as shipped"
grep -qF "set it in /etc/kelvra-collector/serve.conf" "$tmp/condition.err" \
  || fail "the unit's condition refuses without saying what to do: $(cat "$tmp/condition.err")"
grep -qF "not started: no deadline for this stage yet" "$tmp/collector-install.log" \
  || fail "postinst did not say that the unit waits for the stage's deadline"
cp "$conf" "$tmp/serve.conf.shipped"
for options in "--max-new-per-address 5" "--deadline DD.MM.YYYY" "--threads 1 --deadlines 1"; do
  printf 'KELVRA_COLLECTOR_OPTIONS=%s\n' "$options" >>"$conf"
  rc=0
  run_condition 2>/dev/null || rc=$?
  ((rc == 1)) || fail "the unit's condition passes (status $rc) with KELVRA_COLLECTOR_OPTIONS=$options"
  cp "$tmp/serve.conf.shipped" "$conf"
done
for options in "--deadline 28.11.2025" "--threads 1 --deadline=28.11.2025"; do
  printf 'KELVRA_COLLECTOR_OPTIONS=%s\n' "$options" >>"$conf"
  run_condition || fail "the unit's condition refuses KELVRA_COLLECTOR_OPTIONS=$options"
  cp "$tmp/serve.conf.shipped" "$conf"
done
pass "no stage before its deadline: the unit's ExecCondition= skips the start until serve.conf gives one; postinst says so"

# man finds the installed page in section 8 and renders it, warning about
# nothing, with the texts that organisers look up there.
where=$("${run_env[@]}" man -w 8 kelvra-collector) || fail "man -w does not find kelvra-collector"
[[ "$where" == /usr/share/man/man8/kelvra-collector.8.gz ]] || fail "man -w 8 kelvra-collector finds $where"
"${run_env[@]}" MANROFFSEQ='' MANWIDTH=80 man --warnings 8 kelvra-collector \
  >"$tmp/collector-page.txt" 2>"$tmp/collector-page.err" \
  || fail "man 8 kelvra-collector fails: $(cat "$tmp/collector-page.err")"
[[ ! -s "$tmp/collector-page.err" ]] \
  || fail "man 8 kelvra-collector warns: $(cat "$tmp/collector-page.err")"
for text in "STATUS WYJŚCIA" SYGNAŁY SIGHUP KELVRA_COLLECTOR_OPTIONS /etc/kelvra-collector/serve.conf \
  /var/lib/kelvra-collector/submissions.sqlite "nie przyjęto" spóźniona "--database-file"; do
  grep -qF -- "$text" "$tmp/collector-page.txt" || fail "the rendered kelvra-collector page lacks: $text"
done
pass "man -w finds /usr/share/man/man8/kelvra-collector.8.gz; man 8 kelvra-collector renders it without warnings"

# The public log's key, made once by the package: root's alone, its
# verifier key beside it for publishing.
key=/etc/kelvra-collector/log.key
[[ "$(stat -c '%U:%G %a' "$key" 2>/dev/null)" == "root:root 600" ]] \
  || fail "postinst made no $key of root:root 600: $(stat -c '%U:%G %a' "$key" 2>&1)"
verifier=$(cat /etc/kelvra-collector/log.pub)
# Its key data is one algorithm byte (1, Ed25519) and the 32-byte public
# key: 33 bytes, 44 characters of base64 with no padding.
[[ "$verifier" =~ ^[^+[:space:]]+/kelvra-collector\+[0-9a-f]{8}\+([A-Za-z0-9+/]{44})$ ]] \
  || fail "log.pub is not a verifier key: '$verifier'"
[[ "$(base64 -d <<<"${BASH_REMATCH[1]}" | od -An -tx1 | tr -d ' \n')" == 01* \
   && "$(base64 -d <<<"${BASH_REMATCH[1]}" | wc -c)" == 33 ]] \
  || fail "log.pub's key data is not an Ed25519 key: '$verifier'"
cp "$key" "$tmp/log.key.first"
pass "postinst made the public log's key ($verifier)"

# The installed server on a temporary database and a free loopback port:
# /healthz answers, SIGTERM ends it with status 0, export shows the header.
/usr/bin/kelvra-collector --help >"$tmp/help" 2>&1 || fail "kelvra-collector --help fails: $(cat "$tmp/help")"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
db="$tmp/collector.sqlite"
/usr/bin/kelvra-collector serve --database "$db" --listen "127.0.0.1:$port" --signing-key "$key" 2>"$tmp/serve.log" &
server_pid=$!
health=""
for _ in $(seq 100); do
  if { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
    printf 'GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3
    health=$(timeout 5 cat <&3 || true)
    exec 3<&-
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[[ "$health" == "HTTP/1.1 200 "* && "$health" == *$'\r\n\r\nok' ]] \
  || fail "GET /healthz of the installed server: '$health'; log: $(cat "$tmp/serve.log")"
checkpoint=""
for _ in $(seq 50); do
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /log/checkpoint HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3
  checkpoint=$(timeout 5 cat <&3 || true)
  exec 3<&-
  [[ "$checkpoint" == "HTTP/1.1 200 "* ]] && break
  sleep 0.1
done
[[ "$checkpoint" == *$'\r\n\r\n'"${verifier%%+*}"$'\n0\n'* ]] \
  || fail "GET /log/checkpoint of the installed server with the package's key: '$checkpoint'"
kill -TERM "$server_pid"
rc=0
wait "$server_pid" || rc=$?
server_pid=""
((rc == 0)) || fail "the installed server ended with status $rc on SIGTERM"
header=$(/usr/bin/kelvra-collector export --database "$db" | head -1)
[[ "$header" == "sha256,received_at,receipt,late,remote_addr"* ]] || fail "export header: '$header'"
pass "installed kelvra-collector: serve with the package's key answers /healthz and /log/checkpoint, SIGTERM gives status 0, export"

# --- The options file through an upgrade and a reinstallation --------------------
[[ "$(stat -c '%U:%G %a' "$conf")" == "root:root 644" ]] \
  || fail "$conf is $(stat -c '%U:%G %a' "$conf"), not root:root 644"
dpkg-query -W -f='${Conffiles}\n' kelvra-collector | grep -q "^ $conf [0-9a-f]\{32\}$" \
  || fail "dpkg does not hold $conf as a conffile: $(dpkg-query -W -f='${Conffiles}' kelvra-collector)"
# The organiser's edit, as the file's comment asks for it.
edited="KELVRA_COLLECTOR_OPTIONS=--deadline 28.11.2025"
sed -i "s/^#KELVRA_COLLECTOR_OPTIONS=--deadline DD\.MM\.YYYY\$/$edited/" "$conf"
[[ "$(grep -cxF "$edited" "$conf")" == 1 ]] || fail "the deadline line of $conf cannot be edited as its comment says"
cp "$conf" "$tmp/serve.conf.edited"
# A newer version of the same package: its serve.conf is the same file, so
# dpkg keeps the edited one without asking.
mkdir "$tmp/upgrade"
dpkg-deb -R "$collector_deb" "$tmp/upgrade/root"
sed -i "s/^Version: .*/Version: $version.1/" "$tmp/upgrade/root/DEBIAN/control"
upgrade_deb="$tmp/upgrade/kelvra-collector_$version.1_$arch.deb"
dpkg-deb -b --root-owner-group "$tmp/upgrade/root" "$upgrade_deb" >/dev/null
kept() {
  cmp -s "$tmp/serve.conf.edited" "$conf" || fail "$1 lost the edited $conf: $(cat "$conf")"
  local left
  left=$(find /etc/kelvra-collector -name 'serve.conf.*')
  [[ -z "$left" ]] || fail "$1 left beside $conf: $left"
}
apt-get install -y -q "${collector_page_in[@]}" "$upgrade_deb" </dev/null || fail "apt-get could not upgrade to $upgrade_deb"
[[ "$(dpkg-query -W -f='${Version}' kelvra-collector)" == "$version.1" ]] || fail "the upgrade did not take place"
kept "the upgrade"
apt-get install -y -q "${collector_page_in[@]}" --reinstall "$upgrade_deb" </dev/null || fail "apt-get could not reinstall $upgrade_deb"
kept "the reinstallation"
cmp -s "$tmp/log.key.first" "$key" || fail "an upgrade or reinstallation replaced $key"
pass "$conf: a conffile; the edited deadline kept through an upgrade and a reinstallation"

# What nginx makes in the package's cache directory goes with the purge.
[[ -d /var/cache/kelvra-collector ]] || fail "the installed package made no /var/cache/kelvra-collector"
mkdir /var/cache/kelvra-collector/nginx-log
collector_installed=no
apt-get purge -y -q kelvra-collector "${collector_pulled[@]}"
! is_installed kelvra-collector || fail "kelvra-collector is still installed after apt-get purge"
[[ ! -e /usr/bin/kelvra-collector && ! -e "$unit" && ! -L "$wants" && ! -e "$conf" \
   && ! -e /usr/share/man/man8/kelvra-collector.8.gz && ! -e /var/cache/kelvra-collector ]] \
  || fail "files or the enablement of kelvra-collector are left after apt-get purge"
[[ "$conf_dir_before" == yes || ! -e /etc/kelvra-collector ]] \
  || fail "apt-get purge left /etc/kelvra-collector: $(ls -A /etc/kelvra-collector)"
pass "kelvra-collector purged; no file and no enablement left"
