# Sourced by the packaging checks: builds the Debian package of an already
# built tree with CPack. CPack's staging area and output go below the given
# scratch directory (-B), never into the build tree, so checks can run side
# by side. CPack only installs what the build produced; it builds nothing,
# which is why the program must have been built first.
# build_deb BUILD_DIR SCRATCH_DIR: sets deb to the package's path, or prints
# why not and returns 1.
build_deb() {
  local build="$1" scratch="$2"
  deb=""
  if [[ ! -x "$build/src/korvane" ]]; then
    echo "FAIL: $build/src/korvane is missing: build the project before running this test"
    return 1
  fi
  if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    echo "FAIL: cpack could not build the package"
    return 1
  fi
  local debs
  shopt -s nullglob
  debs=("$scratch/out"/*.deb)
  shopt -u nullglob
  if [[ ${#debs[@]} -ne 1 ]]; then
    cat "$scratch/cpack.log"
    echo "FAIL: expected exactly one .deb, found ${#debs[@]}"
    return 1
  fi
  deb="${debs[0]}"
  echo "built $(basename "$deb")"
}
