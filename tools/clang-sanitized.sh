# Sourced by the sanitizer and fuzzing scripts: configures a build with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors, and sets
# the sanitizers' run-time options. Usage: configure_sanitized BUILD [CMAKE-ARGS]
configure_sanitized() {
  local build=$1
  shift
  local tool
  for tool in clang clang++; do
    command -v "$tool" >/dev/null || {
      echo "$(basename "$0"): $tool is missing (tools/install-deps.sh installs it)" >&2
      exit 1
    }
  done
  CC=clang CXX=clang++ cmake -S . -B "$build" -DBUILD_TESTING=ON \
    -DKELMOR_WERROR=ON -DKELMOR_SANITIZE=address,undefined "$@"
  export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
}
