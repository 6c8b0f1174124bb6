#!/usr/bin/env bash
# Builds the web user interface into <out dir> for embedding; fails loudly when it cannot.
#   build-frontend.sh <frontend dir> <out dir>
set -euo pipefail
frontend=$1
out=$2
if [ ! -d "$frontend/node_modules" ]; then
  echo "bundle-embed: $frontend/node_modules is missing; run scripts/setup (npm ci in frontend/) first" >&2
  exit 1
fi
cd "$frontend"
npm run build --silent -- --outDir "$out" --emptyOutDir --logLevel warn
if [ ! -f "$out/index.html" ]; then
  echo "bundle-embed: the frontend build produced no $out/index.html" >&2
  exit 1
fi
