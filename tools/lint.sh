#!/usr/bin/env bash
# Checks formatting (clang-format), clang-tidy's default checks and cppcheck
# on every C++ file the project tracks. Needs a configured build directory for
# clang-tidy's compile commands: tools/lint.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h')
status=0

echo "clang-format: ${#files[@]} files"
clang-format --dry-run -Werror "${files[@]}" || status=1

mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep '\.cpp$')
compiled=()
for f in "${sources[@]}"; do
  grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && compiled+=("$f")
done
echo "clang-tidy: ${#compiled[@]} files"
printf '%s\n' "${compiled[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --warnings-as-errors='*' \
    2> >(grep -v -E '^[0-9]+ warnings? generated|^Suppressed|^Use -header-filter' >&2) ||
  status=1

echo "cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++17 --quiet \
  --error-exitcode=1 --inline-suppr --suppress=missingIncludeSystem \
  --library=googletest --library=posix \
  --suppress=useStlAlgorithm --suppress=unusedStructMember \
  "${sources[@]}" || status=1

exit $status
