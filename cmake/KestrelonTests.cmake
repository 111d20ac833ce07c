# How a component registers its tests. A component's own CMakeLists adds its tests/ folder (when
# KESTRELON_BUILD_TESTS is on), and that folder registers every test with the two functions below,
# so that a test's name, time limit and environment are always stated the same way.

include(GoogleTest)

# A GoogleTest executable whose tests are found after it is built: each of its tests is one CTest
# test of the same name. NO_DISCOVERY builds the executable only, for one that a kestrelon_add_test
# of its own runs (inside a wrapper that prepares its surroundings, for example).
#
#   kestrelon_add_test_executable(<target> [NO_DISCOVERY] SOURCES <file>... [LIBRARIES <library>...])
function(kestrelon_add_test_executable target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "NO_DISCOVERY" "" "SOURCES;LIBRARIES")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "kestrelon_add_test_executable(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    add_executable(${target} ${arg_SOURCES})
    target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest_main kestrelon_build_flags)
    if(NOT arg_NO_DISCOVERY)
        gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
    endif()
endfunction()

# Any other test: one command, and the properties it needs. ENVIRONMENT takes NAME=value settings.
#
#   kestrelon_add_test(<name> COMMAND <argument>... [WORKING_DIRECTORY <folder>] [TIMEOUT <seconds>]
#                      [ENVIRONMENT <NAME=value>...] [PASS_REGULAR_EXPRESSION <expression>])
function(kestrelon_add_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "WORKING_DIRECTORY;TIMEOUT;PASS_REGULAR_EXPRESSION"
                          "COMMAND;ENVIRONMENT")
    if(arg_UNPARSED_ARGUMENTS OR NOT arg_COMMAND)
        message(FATAL_ERROR "kestrelon_add_test(${name}): needs COMMAND; unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(arg_WORKING_DIRECTORY)
        add_test(NAME ${name} COMMAND ${arg_COMMAND} WORKING_DIRECTORY "${arg_WORKING_DIRECTORY}")
    else()
        add_test(NAME ${name} COMMAND ${arg_COMMAND})
    endif()
    if(arg_TIMEOUT)
        set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT})
    endif()
    if(arg_ENVIRONMENT)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
    if(DEFINED arg_PASS_REGULAR_EXPRESSION)
        set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${arg_PASS_REGULAR_EXPRESSION}")
    endif()
endfunction()
