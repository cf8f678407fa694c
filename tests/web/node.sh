#!/bin/sh
# Runs a node script of the web tests; skipped (77) where node is missing.
if ! command -v node >/dev/null 2>&1; then
  echo "SKIPPED: node is not installed (scripts/setup-web.sh installs it)"
  exit 77
fi
exec node "$@"
