# Configures the project with deadlines that fit DD.MM.YYYY but name no day
# of the calendar, and expects each configure to stop with the deadline
# error; a tree that configured would build a program that never asks the
# contest question.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCXX_COMPILER=... -P impossible_deadline.cmake

foreach(var SOURCE_DIR WORK_DIR CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(failures "")
foreach(deadline 31.11.2025 29.02.2025 15.13.2030)
  set(tree ${WORK_DIR}/${deadline})
  file(REMOVE_RECURSE ${tree})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree}
            -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
            -DKELVRA_BUILD_TESTS=OFF
            -DKELVRA_BUILD_COLLECTOR=OFF
            -DKELVRA_CONTEST_DEADLINE=${deadline}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  file(REMOVE_RECURSE ${tree})
  if(status EQUAL 0)
    string(APPEND failures "  ${deadline}: the configure succeeded\n")
  elseif(NOT out MATCHES "KELVRA_CONTEST_DEADLINE ${deadline} names no day of the calendar")
    string(APPEND failures "  ${deadline}: the configure failed for another reason:\n${out}\n")
  else()
    message(STATUS "${deadline}: refused")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "Impossible deadlines not refused as such:\n${failures}")
endif()
