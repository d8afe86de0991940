# Sourced by scripts/python_version.sh: CPython versions that neither PATH nor
# pyenv offers come from Debian's unstable release, whose interpreters need a
# newer C library than many hosts have.  They live in a Debian root folder made
# by debootstrap, cached outside the work tree and shared by every clone, and
# run there under chroot with the folders they need bound in at the same paths.
#
# MORVEL_SID_ROOT moves the folder (default /var/cache/morvel/sid-root).  Making
# it, and entering it, needs root.

SID_PYTHONS="3.14 3.15"
SID_ROOT=${MORVEL_SID_ROOT:-/var/cache/morvel/sid-root}
SID_MIRROR=${MORVEL_SID_MIRROR:-http://deb.debian.org/debian}
# Interpreters with headers and venv, a compiler for the build and for the
# tests that compile, binutils for the tests that read the libraries.
SID_PACKAGES="python3.14 python3.14-dev python3.14-venv python3.15 python3.15-dev python3.15-venv
gcc g++ binutils ca-certificates"

# lock_or_wait WHAT: takes the lock open on descriptor 9, saying so when
# another run holds it, so that a wait is never silent.
lock_or_wait() {
  flock -n 9 && return 0
  echo "setup: waiting for another run, which is $1" >&2
  flock 9
  echo "setup: the other run is done" >&2
}

sid_offers() {
  case " $SID_PYTHONS " in *" $1 "*) return 0 ;; esac
  return 1
}

in_sid_root_now() { [ -n "${MORVEL_IN_SID_ROOT:-}" ]; }

sid_root_ready() {
  [ -x "$SID_ROOT/usr/bin/env" ] &&
    [ "$(cat "$SID_ROOT/.morvel-packages" 2>/dev/null)" = "$(echo $SID_PACKAGES)" ]
}

# The mirror's index may be older than its validity window; its signatures
# still count.
_sid_apt() {
  chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get -q \
    -o Acquire::Check-Valid-Until=false -o APT::Install-Recommends=false "${@:2}"
}

# Makes the folder on first use, or installs what the package list gained
# since; one process at a time, the others wait for it.
ensure_sid_root() {
  sid_root_ready && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "error: CPython $SID_PYTHONS come from a Debian root folder ($SID_ROOT)," \
         "which only root can make and enter" >&2
    return 1
  fi
  mkdir -p "$(dirname "$SID_ROOT")"
  (
    lock_or_wait "making the Debian root in $SID_ROOT"
    sid_root_ready && exit 0
    set -e
    folder=$SID_ROOT
    if [ ! -x "$SID_ROOT/usr/bin/env" ]; then
      echo "setup: making a Debian unstable root in $SID_ROOT for CPython $SID_PYTHONS" \
           "(once, about five minutes; debootstrap's progress follows)" >&2
      if ! command -v debootstrap >/dev/null; then
        apt-get -q -o DPkg::Lock::Timeout=900 update >&2
        DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=900 install -y debootstrap >&2
      fi
      folder=$SID_ROOT.new
      rm -rf "$folder"
      debootstrap --variant=minbase sid "$folder" "$SID_MIRROR" >&2
    fi
    cp /etc/resolv.conf "$folder/etc/resolv.conf"
    echo "setup: installing $SID_PACKAGES into the Debian root (a minute or two)" >&2
    # shellcheck disable=SC2086
    { _sid_apt "$folder" update && _sid_apt "$folder" install -y $SID_PACKAGES &&
      _sid_apt "$folder" clean; } >&2
    echo $SID_PACKAGES >"$folder/.morvel-packages"
    [ "$folder" = "$SID_ROOT" ] || mv "$folder" "$SID_ROOT"
  ) 9>"$SID_ROOT.lock"
}

# in_sid_root DIR... -- COMMAND...: runs COMMAND inside the root, in the
# current folder, with this environment, and with each DIR (and the current
# folder, /tmp and pip's cache) bound at its own path.  The mounts live in a
# mount namespace of their own, so they vanish with the command and runs side
# by side do not meet.
in_sid_root() {
  local binds=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do binds+=("$(cd "$1" && pwd -P)"); shift; done
  shift
  ensure_sid_root || return 1
  local cache=${PIP_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/pip}
  mkdir -p "$cache"
  # Parents first: a bind over a folder hides what was bound inside it.
  binds=(/tmp "$cache" "$(pwd -P)" "${binds[@]}")
  cp /etc/resolv.conf "$SID_ROOT/etc/resolv.conf"
  # The host's pip settings may name folders that do not exist in there.
  env -u PIP_FIND_LINKS MORVEL_IN_SID_ROOT=1 PIP_CACHE_DIR="$cache" \
    unshare --mount --propagation private -- /bin/sh -ec '
      root=$1; cwd=$2; shift 2
      mount --rbind /dev "$root/dev"
      mount -t proc proc "$root/proc"
      mount -t sysfs sysfs "$root/sys"
      # Inside, TLS trusts what the host trusts (a proxy of the host'"'"'s may
      # sign for the registries).
      certs=/etc/ssl/certs/ca-certificates.crt
      if [ -f "$certs" ] && [ -f "$root$certs" ]; then mount --bind -o ro "$certs" "$root$certs"; fi
      while [ "$1" != -- ]; do
        mkdir -p "$root$1"
        mount --rbind "$1" "$root$1"
        shift
      done
      shift
      cd "$root$cwd"
      exec chroot "$root" /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$cwd" "$@"
    ' sh "$SID_ROOT" "$(pwd -P)" "${binds[@]}" -- "$@"
}
