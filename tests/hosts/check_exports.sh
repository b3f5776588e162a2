#!/usr/bin/env bash
# The shared library exports the C functions of the public header and nothing else.
#   check_exports.sh LIBRARY NAMES   (NAMES: the build's exports.txt, one name a line)
set -euo pipefail
lib=$1 names=$2
expected=$(sort "$names")
# Versioned names print as NAME@@VERSION; a bare version node shows with address 0 type A.
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exports of $lib differ from the header's BRELLOW_API functions (< intended, > found):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
# Every one of them must be a function in the text section.
bad=$(nm -D --defined-only "$lib" | awk '$2 != "T" {print}')
[ -z "$bad" ] || { echo "exports that are not functions:"; echo "$bad"; exit 1; }
echo "exports of $lib: exactly the $(echo "$expected" | wc -l) functions of the header"
