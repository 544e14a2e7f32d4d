# Runs `kalvenor-acquire --check PLAN` as a user would and checks its exit status and output.
#   cmake -DPROGRAM=... -DPLAN=... -DSTATUS=0|2 -DEXPECT=<regex@@regex...> -P run_check.cmake
# Each regular expression must match stdout (status 0) or stderr (otherwise).
execute_process(COMMAND ${PROGRAM} --check ${PLAN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("exit status ${status}\n--- stdout\n${out}--- stderr\n${err}---")
if(NOT status STREQUAL STATUS)
    message(FATAL_ERROR "expected exit status ${STATUS}, got ${status}")
endif()
if(STATUS STREQUAL "0")
    set(text "${out}")
else()
    set(text "${err}")
endif()
string(REPLACE "@@" ";" expectations "${EXPECT}")
foreach(expect IN LISTS expectations)
    if(NOT text MATCHES "${expect}")
        message(FATAL_ERROR "no match for: ${expect}")
    endif()
endforeach()
