# kelmor-poll built against a system wiringPi staged in a folder (a stub
# library with its SONAME, as the real one has): its dynamic section must
# name no run path entry that is empty, which the loader takes as the current
# folder. Run as cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -P this file.
find_program(readelf readelf)
if(NOT readelf)
  message("SKIPPED: no readelf")
  return()
endif()

file(REMOVE_RECURSE ${WORK_DIR})
set(stage ${WORK_DIR}/stage)
file(MAKE_DIRECTORY ${stage}/lib)
file(COPY ${SOURCE_DIR}/wiringpi/include DESTINATION ${stage})
file(WRITE ${WORK_DIR}/stub.cpp [=[
extern "C" {
int wiringPiSetup() { return 0; }
int wiringPiSetupGpio() { return 0; }
void pinMode(int, int) {}
void pullUpDnControl(int, int) {}
void digitalWrite(int, int) {}
int digitalRead(int) { return 0; }
void delay(unsigned) {}
void delayMicroseconds(unsigned) {}
int serialOpen(const char *, int) { return -1; }
void serialClose(int) {}
void serialFlush(int) {}
void serialPutchar(int, unsigned char) {}
int serialGetchar(int) { return -1; }
int serialDataAvail(int) { return -1; }
}
]=])

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    file(REMOVE_RECURSE ${WORK_DIR})
    message(FATAL_ERROR "${ARGN}:\n${output}")
  endif()
endfunction()

run(${CXX} -shared -fPIC -Wl,-soname,libwiringPi.so.3 -o ${stage}/lib/libwiringPi.so
    ${WORK_DIR}/stub.cpp)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DBUILD_TESTING=OFF
    -DCMAKE_CXX_COMPILER=${CXX} -DKELMOR_GPIO_LIBRARY=SYSTEM -DWIRINGPI_ROOT=${stage})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --target kelmor-poll)
execute_process(COMMAND ${readelf} -d ${WORK_DIR}/build/app/kelmor-poll
                OUTPUT_VARIABLE dynamic)
file(REMOVE_RECURSE ${WORK_DIR})
string(REGEX MATCH "Library r(un)?path: \\[([^]\n]*)\\]" found "${dynamic}")
set(path "${CMAKE_MATCH_2}")
if(found AND (path STREQUAL "" OR path MATCHES "(^:|::|:$)"))
  message(FATAL_ERROR "the run path has an empty entry: \"${path}\"")
endif()
message("run path: \"${path}\"")
