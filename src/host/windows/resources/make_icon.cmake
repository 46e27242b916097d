# Builds the executable's icon from one square source image:
#   cmake -DSOURCE=<png> -DOUTPUT=<ico> -DWORK_DIR=<dir> -DCONVERT=<convert> -DICOTOOL=<icotool> -P make_icon.cmake
# 16, 32 and 48 pixels at 4, 8 and 32 bits per pixel, and 256 pixels at 32 bits stored as PNG.
# The palette images get a one-bit transparency (the icon's mask) and no dithering.

foreach(var SOURCE OUTPUT WORK_DIR CONVERT ICOTOOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_icon.cmake: ${var} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY "${WORK_DIR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGV0} failed (${result}): ${error}")
  endif()
endfunction()

set(images_4)
set(images_8)
set(images_32)
foreach(size 16 32 48)
  set(base "${WORK_DIR}/icon-${size}")
  run("${CONVERT}" "${SOURCE}" -resize ${size}x${size} "PNG32:${base}-32.png")
  run("${CONVERT}" "${SOURCE}" -resize ${size}x${size} -channel A -threshold 50% +channel
      +dither -colors 255 "PNG8:${base}-8.png")
  run("${CONVERT}" "${SOURCE}" -resize ${size}x${size} -channel A -threshold 50% +channel
      +dither -colors 15 "PNG8:${base}-4.png")
  list(APPEND images_4 "${base}-4.png")
  list(APPEND images_8 "${base}-8.png")
  list(APPEND images_32 "${base}-32.png")
endforeach()
run("${CONVERT}" "${SOURCE}" -resize 256x256 "PNG32:${WORK_DIR}/icon-256-32.png")

run("${ICOTOOL}" --create "--output=${OUTPUT}"
    --bit-depth=4 ${images_4}
    --bit-depth=8 ${images_8}
    --bit-depth=32 ${images_32}
    "--raw=${WORK_DIR}/icon-256-32.png")
