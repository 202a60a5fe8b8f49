if(CORVANE_SANITIZE)
    string(REPLACE ";" "," _corvane_san "${CORVANE_SANITIZE}")
    add_compile_options(-fsanitize=${_corvane_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=${_corvane_san})
    # g++ warns that ThreadSanitizer does not model std::atomic_thread_fence,
    # which Asio uses internally; the warning is about the tool, not our code.
    if("thread" IN_LIST CORVANE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-tsan)
    endif()
endif()

# A fuzz build instruments everything for coverage and checks it with the
# address and undefined-behaviour sanitizers; the fuzz targets add the
# libFuzzer driver.
if(CORVANE_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
