#!/bin/sh
# lint.sh where git lists no sources (no git, not a checkout, a checkout
# without C++ files) ends at once with status 2 and one line that says why,
# rather than give clang-format no file, which then reads its standard input
# (here one that never ends, as a terminal's), and check nothing.
# Usage: check_lint_sources.sh LINT
set -eu
lint=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-lint-check.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
# A copy of the script in a tree outside any checkout, its build configured.
mkdir -p "$work/tree/tools" "$work/tree/build"
cp "$lint" "$work/tree/tools/lint.sh"
echo '[]' >"$work/tree/build/compile_commands.json"
export GIT_CEILING_DIRECTORIES="$work"
mkfifo "$work/stdin"
exec 3<>"$work/stdin"
mkdir "$work/bin"
for tool in bash dirname timeout; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
failed=0

# expect LINE_START [PATH]: status 2 and one line on standard error that
# starts with LINE_START.
expect() {
  status=0
  env PATH="${2:-$PATH}" timeout 60 "$work/tree/tools/lint.sh" <&3 >/dev/null 2>"$work/err" ||
    status=$?
  if [ "$status" -ne 2 ] || [ "$(wc -l <"$work/err")" -ne 1 ] ||
    [ "$(head -c ${#1} "$work/err")" != "$1" ]; then
    echo "FAIL: expected \"$1...\", status $status, stderr:"
    cat "$work/err"
    failed=1
  fi
}

expect "lint: git finds no checkout here: "
expect "lint: no git, which lists the sources (tools/install-deps.sh installs it)" "$work/bin"
git -C "$work/tree" init -q
expect "lint: git lists no C++ files in $work/tree"

[ $failed -eq 0 ] && echo "ok"
exit $failed
