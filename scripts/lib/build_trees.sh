# Sourced by the scripts: the build trees and the cache values each is
# configured with. Every run configures its tree again with every value spelled
# out, so a tree never keeps a flag from an earlier run (configuring an
# unchanged tree takes about a second).
#
#   default  build/       g++, RelWithDebInfo: the program, tests, benchmarks
#   asan     build-asan/  clang-19, Debug, AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     build-tsan/  clang-19, -O1, ThreadSanitizer (the threaded tests)
#   fuzz     build-fuzz/  clang-19, libFuzzer + AddressSanitizer + UBSan
#
# Warnings are errors when PELK_WERROR=ON (.ci/run sets it) or CI is set.

pelk_tree_dir() {
  case $1 in
    default) echo build ;;
    *) echo "build-$1" ;;
  esac
}

pelk_configure() {
  local tree=$1 werror=${PELK_WERROR:-${CI:+ON}}
  local args=(
    -DCMAKE_BUILD_TYPE="${PELK_BUILD_TYPE:-RelWithDebInfo}"
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
    -DPELK_WERROR="${werror:-OFF}"
    -DPELK_SANITIZE=OFF -DPELK_TSAN=OFF -DPELK_FUZZ=OFF
    -DPELK_BUILD_TESTS=ON -DPELK_BUILD_BENCH=ON
  )
  # Later -D values override earlier ones.
  case $tree in
    default) ;;
    # clang compiles the instrumented tree in about half the time g++ takes;
    # the g++ trees still see every file.
    asan)
      args+=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
             -DPELK_SANITIZE=ON -DPELK_BUILD_BENCH=OFF)
      ;;
    # -O1 and line tables keep ThreadSanitizer's reports exact and compile a
    # quarter faster than -O2 with full debug information; clang again for
    # its speed.
    tsan)
      args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
             -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
             -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DPELK_TSAN=ON -DPELK_BUILD_BENCH=OFF)
      ;;
    fuzz)
      args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
             -DPELK_FUZZ=ON -DPELK_BUILD_TESTS=OFF -DPELK_BUILD_BENCH=OFF)
      ;;
    *)
      echo "unknown build tree: $tree" >&2
      return 2
      ;;
  esac
  cmake -S . -B "$(pelk_tree_dir "$tree")" -G Ninja "${args[@]}"
}
