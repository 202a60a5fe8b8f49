# corvane_warnings(target): the warning set for the project's own code.
function(corvane_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wsuggest-override)
    if(CORVANE_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
        # GCC 12's flow-based warnings give false positives at -O3 on
        # std::string and std::vector code inlined from the standard
        # library: they stay warnings, so that one of them in code built
        # elsewhere at -O2 does not stop the -O3 build.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
            target_compile_options(${target} PRIVATE
                -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=maybe-uninitialized
                -Wno-error=array-bounds)
        endif()
    endif()
endfunction()
