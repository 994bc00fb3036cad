#!/usr/bin/env bash
# Builds the sdist and the wheel as a user would, installs the wheel into a
# fresh virtual environment and runs an example with it, away from the
# source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 -m build --no-isolation --outdir "$work/dist" . >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; exit 1; }
ls "$work"/dist/morvane-*.tar.gz "$work"/dist/morvane-*.whl >/dev/null

python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$work"/dist/morvane-*.whl
cp examples/xor.py "$work/"
cd "$work"
"$work/venv/bin/python" xor.py --fast
echo "wheel check: built $(ls dist | tr '\n' ' ')and ran examples/xor.py from a fresh venv"
