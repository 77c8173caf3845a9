# Runs vectors/main.go (Go's golang.org/x/mod/sumdb/tlog and note, from
# Debian's golang-golang-x-mod-dev, in GOPATH mode and offline) and fails
# unless it writes exactly the committed tlog_vectors.txt: the unit tests'
# known answers stay Go's own.
#
#   cmake -DGO=<go> -DVECTORS_DIR=<dir of main.go> -DWORK_DIR=<scratch> -P go_vectors.cmake
foreach(var GO VECTORS_DIR WORK_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "go_vectors.cmake: pass -D${var}=...")
  endif()
endforeach()
set(gopath /usr/share/gocode)
if(NOT EXISTS ${gopath}/src/golang.org/x/mod/sumdb/tlog)
  message(FATAL_ERROR "golang.org/x/mod is missing from ${gopath} (Debian's "
                      "golang-golang-x-mod-dev; tools/install-deps.sh installs it)")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=GOFLAGS
          HOME=${WORK_DIR} GOPATH=${gopath} GO111MODULE=off GOPROXY=off
          GOCACHE=${WORK_DIR}/cache GOTOOLCHAIN=local CGO_ENABLED=0
          ${GO} run main.go
  WORKING_DIRECTORY ${VECTORS_DIR}
  OUTPUT_VARIABLE made ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 240)
file(REMOVE_RECURSE ${WORK_DIR})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "go run main.go failed (${status}): ${errors}")
endif()
file(READ ${VECTORS_DIR}/tlog_vectors.txt committed)
if(NOT made STREQUAL committed)
  message(FATAL_ERROR "tlog_vectors.txt is not what Go makes: run main.go again "
                      "(see its first lines) and review the difference")
endif()
string(LENGTH "${made}" length)
message(STATUS "tlog_vectors.txt: ${length} bytes, as Go makes them")
