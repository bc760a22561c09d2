#!/bin/sh
# Fails when a C or C++ file of the tree differs from what clang-format makes
# of it with the tree's .clang-format, naming each file and line. Run
# `tools/check-format.sh --fix` to rewrite the files in place instead.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format >/dev/null 2>&1 || { echo "clang-format is not installed (tools/install-deps.sh --tests)" >&2; exit 1; }
# The tracked files in a checkout; every such file below the tree otherwise.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
else
    files=$(find src softskf tests bench fuzz tools -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) \
        -not -path '*/node_modules/*' | sort)
fi
[ -n "$files" ] || { echo "no C or C++ files found below $root" >&2; exit 1; }
if [ "${1:-}" = "--fix" ]; then
    # shellcheck disable=SC2086
    clang-format -i $files
    exit 0
fi
# shellcheck disable=SC2086
if ! clang-format --dry-run -Werror $files; then
    echo "format: the files above differ from .clang-format; tools/check-format.sh --fix rewrites them" >&2
    exit 1
fi
echo "format: $(echo "$files" | wc -l) files as .clang-format makes them ($(clang-format --version | sed 's/.*version \([0-9.]*\).*/clang-format \1/'))"
