# zdl_generate(<target> FILES <file.zdl>... [INCLUDE_DIRS <dir>...] [OUTPUT_DIR <dir>]
#              [EXPORT_MACRO <name> [EXPORT_HEADER <header>]])
#
# Runs zdlc on each definition file at build time and adds the generated
# C++ source to <target>; the folder of the generated headers becomes a
# public include folder of the target. A file's header lands where its
# "#pragma header" puts it (default: <name>.h) under OUTPUT_DIR (default:
# <current binary dir>/zdl). Files that a definition includes are searched
# next to it and in INCLUDE_DIRS, and are dependencies of the generated
# code, so editing one regenerates it. EXPORT_MACRO marks the generated
# classes for a shared library built with hidden symbols; EXPORT_HEADER is
# the header (as C++ includes it) that defines the macro.
#
# The compiler is the target Corvane::zdlc: the one built in the source tree,
# or the installed one that find_package(Corvane) imports.
#
# A file generated into one OUTPUT_DIR for several targets is made by one
# custom target that each of them depends on: the Makefile generators would
# otherwise run zdlc once per target, at the same time, into the same files.
function(zdl_generate target)
    cmake_parse_arguments(PARSE_ARGV 1 ZDL "" "OUTPUT_DIR;EXPORT_MACRO;EXPORT_HEADER" "FILES;INCLUDE_DIRS")
    if(NOT ZDL_FILES)
        message(FATAL_ERROR "zdl_generate(${target}): no FILES given")
    endif()
    if(NOT ZDL_OUTPUT_DIR)
        set(ZDL_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/zdl)
    endif()
    set(includeArgs "")
    foreach(dir IN LISTS ZDL_INCLUDE_DIRS)
        get_filename_component(dir "${dir}" ABSOLUTE)
        list(APPEND includeArgs -I "${dir}")
    endforeach()
    set(exportArgs "")
    if(ZDL_EXPORT_MACRO)
        list(APPEND exportArgs --export-macro ${ZDL_EXPORT_MACRO})
        if(ZDL_EXPORT_HEADER)
            list(APPEND exportArgs --export-header ${ZDL_EXPORT_HEADER})
        endif()
    endif()
    foreach(file IN LISTS ZDL_FILES)
        get_filename_component(file "${file}" ABSOLUTE)
        get_filename_component(stem "${file}" NAME_WE)
        file(READ "${file}" text)
        if(text MATCHES "#pragma[ \t]+header[ \t]+\"([^\"]+)\"")
            set(header "${CMAKE_MATCH_1}")
        else()
            set(header "${stem}.h")
        endif()
        set(outHeader ${ZDL_OUTPUT_DIR}/${header})
        set(outSource ${ZDL_OUTPUT_DIR}/${stem}.cpp)
        set(depfile ${ZDL_OUTPUT_DIR}/${stem}.d)
        string(MD5 key "${outSource}")
        set(generator zdlc_${stem}_${key})
        if(NOT TARGET ${generator})
            add_custom_command(
                OUTPUT ${outHeader} ${outSource}
                COMMAND $<TARGET_FILE:Corvane::zdlc> ${includeArgs} ${exportArgs} --output-dir ${ZDL_OUTPUT_DIR}
                        --depfile ${depfile} ${file}
                DEPENDS ${file} Corvane::zdlc
                DEPFILE ${depfile}
                COMMENT "zdlc ${stem}.zdl"
                VERBATIM)
            add_custom_target(${generator} DEPENDS ${outHeader} ${outSource})
        endif()
        add_dependencies(${target} ${generator})
        target_sources(${target} PRIVATE ${outSource} ${outHeader})
        # The pragma line is read here, so a change to it configures again.
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    endforeach()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${ZDL_OUTPUT_DIR}>)
endfunction()
