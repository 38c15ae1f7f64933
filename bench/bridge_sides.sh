# Sourced by the bridge benchmarks (bench/bridge_bench.sh, bench/bridge_cpu_bench.sh):
# the two sides of one program under 64-bit Wine, the 32-bit build with the
# simulated DLL in-process (a) and the x64 build through the bridge (b).
#   bridge_sides PROGRAM      sets side_a and side_b
#   run_pair ROUND TAG ARGS   runs both sides with ARGS, in the order A B on
#                             even rounds and B A on odd ones, appending their
#                             lines to $out, each after "TAG a " or "TAG b "
x64=build/mingw-x64
run="tests/wine/wine-run.sh $PWD/$x64/wineprefix64"
export OXAUSB_WINE_ARCH=win64 OXAUSB_BRIDGE_DLL=sim OXAUSB_WINE_TIMEOUT=600

bridge_sides() {
  side_a="build/mingw/bench/$1.exe $x64/stage/bin/sim/OXAUSB.dll"
  side_b="$x64/bench/$1.exe $x64/stage/bin/x64/OXAUSB.dll"
}

run_pair() {
  local round=$1 tag=$2 order side cmd
  shift 2
  if ((round % 2 == 0)); then order="a b"; else order="b a"; fi
  for side in $order; do
    if [ "$side" = a ]; then cmd=$side_a; else cmd=$side_b; fi
    # A run whose GetData failed (a FIFO overflow on a loaded machine) still
    # printed its figures: it is kept, and the rounds go on.
    $run $cmd "$@" | sed "s/^/$tag $side /" | tr -d '\r' >>"$out" ||
      echo "bridge_sides: round $round, side $side ended with an error" >&2
  done
}
