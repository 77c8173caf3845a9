# Compiler warnings and sanitizers for the project's own targets.
#
#   kelvra_target_warnings(<target>)
#
# adds the project's warning flags to <target> PRIVATE, so they never reach
# the targets that link it (nor code of other parts built beside it), and,
# with KELVRA_SANITIZE=ON, compiles and links <target> with AddressSanitizer
# and UndefinedBehaviorSanitizer, with KELVRA_SANITIZE=thread with
# ThreadSanitizer (which cannot be combined with them). Every executable that links an object built
# with the sanitizers needs their runtime at its link: a static or object
# library therefore hands the sanitizer link flags on to whatever links it,
# and each executable and shared library links them itself.
#
# CMAKE_COMPILE_WARNING_AS_ERROR=ON (CMake's own switch, used by CI) turns
# these warnings into errors on every target created after it is set.

set(KELVRA_WARNING_FLAGS
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wold-style-cast -Wnon-virtual-dtor -Wformat=2)
set(KELVRA_SANITIZER_COMPILE_FLAGS
  -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
set(KELVRA_SANITIZER_LINK_FLAGS -fsanitize=address,undefined)
if(KELVRA_SANITIZE STREQUAL "thread")
  # Asio orders a handler's memory with a fence as well as with the lock of
  # the queue it came through; ThreadSanitizer sees the lock and ignores the
  # fence, which GCC warns about at every handler.
  set(KELVRA_SANITIZER_COMPILE_FLAGS -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  set(KELVRA_SANITIZER_LINK_FLAGS -fsanitize=thread)
endif()

function(kelvra_target_warnings target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "kelvra_target_warnings: no target named '${target}'")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    message(FATAL_ERROR "kelvra_target_warnings: ${target} is an interface library; "
                        "call it for the targets that compile sources")
  endif()
  target_compile_options(${target} PRIVATE ${KELVRA_WARNING_FLAGS})
  if(KELVRA_SANITIZE)
    target_compile_options(${target} PRIVATE ${KELVRA_SANITIZER_COMPILE_FLAGS})
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      target_link_options(${target} INTERFACE ${KELVRA_SANITIZER_LINK_FLAGS})
    else()
      target_link_options(${target} PRIVATE ${KELVRA_SANITIZER_LINK_FLAGS})
    endif()
  endif()
endfunction()
