if(CORVANE_SANITIZE)
    string(REPLACE ";" "," _corvane_san "${CORVANE_SANITIZE}")
    add_compile_options(-fsanitize=${_corvane_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=${_corvane_san})
endif()

# A fuzz build instruments everything for coverage and checks it with the
# address and undefined-behaviour sanitizers; the fuzz targets add the
# libFuzzer driver.
if(CORVANE_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
