#!/bin/sh
# Runs the key-store tests again as an unprivileged user in a fresh session keyring of its own,
# where the kernel's key quota applies. Skipped (77) when not started as root.
set -eu
bin="$1"
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the unprivileged run is secrets_test itself"
  exit 77
fi
# The build tree may not be reachable by the unprivileged user: run a copy.
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
cp "$bin" "$dir/"
setpriv --reuid=65534 --regid=65534 --clear-groups \
  keyctl session - "$dir/$(basename "$bin")"
