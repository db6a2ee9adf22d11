#!/usr/bin/env bash
# Fails, naming them, when a C or C++ source of the tree is not as the
# formatter writes it (.clang-format at the top). Usage:
#   scripts/check-format.sh         check
#   scripts/check-format.sh --fix   rewrite those files in place
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
formatter=${CLANG_FORMAT:-clang-format}
# The sources git tracks; a tree without git (an unpacked archive) checks
# every such file outside the build folders.
if git rev-parse --git-dir >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c' '*.cc')
else
  mapfile -d '' files < <(find . -path ./build -prune -o -path '*/node_modules' -prune -o \
    -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' -o -name '*.cc' \) -print0)
fi
if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 64 "$formatter" -i
  exit 0
fi
# Batches on every processor; each difference is reported as
# "FILE:LINE:COL: error: code should be clang-formatted".
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 32 -P "$(nproc)" "$formatter" --dry-run --Werror 2>&1 |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ ${#unformatted[@]} -ne 0 ]; then
  printf '  %s\n' "${unformatted[@]}"
  echo "FAILED: ${#unformatted[@]} files differ from what $("$formatter" --version | head -n 1) writes;" \
    "scripts/check-format.sh --fix rewrites them" >&2
  exit 1
fi
echo "all ${#files[@]} sources as the formatter writes them"
