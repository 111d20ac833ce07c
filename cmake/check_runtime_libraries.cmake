# Fails when a program needs, directly or through another library, a shared library whose file name
# matches FORBIDDEN, or, when ALLOWED is given, one whose file name does not match ALLOWED. Run as a
# script: cmake -DPROGRAM=<file> [-DFORBIDDEN=<regex>] [-DALLOWED=<regex>] -P <this file>.
# Programs that must start fast (the status-line hook) use it to prove that libcurl, the TLS
# libraries and the GUI toolkit stay out of their way.
cmake_minimum_required(VERSION 3.25)

if(NOT PROGRAM OR (NOT FORBIDDEN AND NOT ALLOWED))
    message(FATAL_ERROR "PROGRAM and FORBIDDEN or ALLOWED must be given")
endif()

set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM "linux+elf")
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL "objdump")
find_program(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND objdump REQUIRED)

file(GET_RUNTIME_DEPENDENCIES
    EXECUTABLES "${PROGRAM}"
    RESOLVED_DEPENDENCIES_VAR resolved
    UNRESOLVED_DEPENDENCIES_VAR unresolved
)

set(offending "")
set(unexpected "")
foreach(library IN LISTS resolved unresolved)
    get_filename_component(name "${library}" NAME)
    if(FORBIDDEN AND name MATCHES "${FORBIDDEN}")
        list(APPEND offending "${library}")
    elseif(ALLOWED AND NOT name MATCHES "${ALLOWED}")
        list(APPEND unexpected "${library}")
    endif()
endforeach()

if(offending)
    message(FATAL_ERROR "${PROGRAM} needs forbidden libraries: ${offending}")
endif()
if(unexpected)
    message(FATAL_ERROR "${PROGRAM} needs libraries beyond ${ALLOWED}: ${unexpected}")
endif()
list(LENGTH resolved count)
message(STATUS "${PROGRAM}: ${count} shared libraries: ${resolved}")
