# The whole program on a fake capture device under Xvfb: painted frame rate,
# latency from "frame available" to "pixels on the X server" (read back from
# the server's frame buffer file), CPU per frame and thread, memory, frames
# the device dropped. Side by side for every binary named, and ffplay.
#   build/bench/bench_program --binary OLD/korvane --binary build/src/korvane
# needs root (a private /dev), Xvfb and xdotool; ffplay (ffmpeg) if present.
find_package(JPEG)
if(NOT JPEG_FOUND)
  message(STATUS "libjpeg not found: bench_program skipped")
  return()
endif()
find_package(Threads REQUIRED)
set(_program_dir ${CMAKE_CURRENT_LIST_DIR}/program)

add_executable(bench_make_frames ${_program_dir}/make_frames.cpp)
target_include_directories(bench_make_frames PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_make_frames PRIVATE Qt6::Gui JPEG::JPEG korvane_warnings Threads::Threads)

# The 1080p sets that the smoke run and the default cases use are made with
# the build; bench_program makes the others (4K, restart markers, NV12) on
# first use and keeps them here.
set(_frames_dir ${CMAKE_CURRENT_BINARY_DIR}/frames)
set(_frames ${_frames_dir}/mjpeg-1920x1080.frames ${_frames_dir}/yuyv-1920x1080.frames)
add_custom_command(OUTPUT ${_frames}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_frames_dir}
  COMMAND bench_make_frames mjpeg 1920x1080 ${_frames_dir}/mjpeg-1920x1080.frames 60
  COMMAND bench_make_frames yuyv 1920x1080 ${_frames_dir}/yuyv-1920x1080.frames
  DEPENDS bench_make_frames
  COMMENT "Benchmark frames: 1920x1080 Motion-JPEG and YUYV")
add_custom_target(bench_frames ALL DEPENDS ${_frames})

# The fake capture device, preloaded into the measured program.
add_library(korvane_bench_device MODULE ${_program_dir}/fake_device_preload.cpp)
target_link_libraries(korvane_bench_device PRIVATE korvane_warnings ${CMAKE_DL_LIBS} Threads::Threads)
set_target_properties(korvane_bench_device PROPERTIES PREFIX "" AUTOMOC OFF)

add_executable(bench_program ${_program_dir}/program_bench.cpp)
target_link_libraries(bench_program PRIVATE korvane_warnings Threads::Threads)
target_compile_definitions(bench_program PRIVATE
  KORVANE_BENCH_DEVICE_LIBRARY="$<TARGET_FILE:korvane_bench_device>"
  KORVANE_BENCH_FRAMES_DIR="${_frames_dir}"
  KORVANE_BENCH_MAKE_FRAMES="$<TARGET_FILE:bench_make_frames>"
  KORVANE_BENCH_DEFAULT_BINARY="$<TARGET_FILE:korvane>")
set_target_properties(bench_program PROPERTIES AUTOMOC OFF)
add_dependencies(bench_program korvane_bench_device bench_make_frames bench_frames korvane)

# Keeps the whole chain working (frames, fake device, program, read-back):
# one short Motion-JPEG run, window and full screen; fails when the program
# never shows a picture. Skips (77) without root, Xvfb or xdotool.
if(KORVANE_BUILD_TESTS)
  add_test(NAME bench.program_smoke
    COMMAND bench_program --screens 1920x1080 --formats mjpeg --seconds 1 --warmup 2 --no-ffplay)
  set_tests_properties(bench.program_smoke PROPERTIES LABELS bench TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
