# A cross build for the 32-bit Pi against a wiringPi staged for the target
# (an empty header and library are enough to be found): configured in
# temporary folders, once with the stage in CMAKE_PREFIX_PATH, once as
# WIRINGPI_ROOT, and once without it, when the error must name the variables
# that select it. Run as cmake -DSOURCE_DIR=... -DWORK_DIR=... -P this file.
find_program(cross_compiler arm-linux-gnueabihf-g++)
if(NOT cross_compiler)
  message("SKIPPED: no arm-linux-gnueabihf-g++ for the cross configure")
  return()
endif()

file(REMOVE_RECURSE ${WORK_DIR})
set(stage ${WORK_DIR}/stage)
file(MAKE_DIRECTORY ${stage}/include ${stage}/lib)
file(TOUCH ${stage}/include/wiringPi.h ${stage}/lib/libwiringPi.so)

function(configure name result_var output_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${name}
            -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/toolchains/arm-linux-gnueabihf.cmake
            -DKELMOR_GPIO_LIBRARY=SYSTEM -DBUILD_TESTING=OFF ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(way CMAKE_PREFIX_PATH WIRINGPI_ROOT)
  configure(${way} result output -D${way}=${stage})
  if(NOT result EQUAL 0 OR NOT output MATCHES
     "GPIO/serial library: system wiringPi \\(${stage}/lib/libwiringPi.so\\)")
    string(APPEND failures "${way}=${stage}: not found:\n${output}\n")
  endif()
endforeach()

configure(unnamed result output)
string(REGEX REPLACE "[ \n]+" " " error "${output}")
if(result EQUAL 0)
  string(APPEND failures "without the stage: the configure passed\n")
endif()
foreach(variable WIRINGPI_ROOT CMAKE_PREFIX_PATH WIRINGPI_INCLUDE_DIR WIRINGPI_LIBRARY)
  if(NOT error MATCHES "${variable}")
    string(APPEND failures "the error does not name ${variable}:\n${output}\n")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
