#!/usr/bin/env bash
# Placeholder: replaced by the timecode demo on the simulated machine.
set -euo pipefail
echo "demo: not built yet"
