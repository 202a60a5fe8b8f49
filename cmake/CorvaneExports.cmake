# corvane_exported_library(<target> <MACRO> <header>)
#
# Builds a shared library of the SDK with hidden symbols: only what its
# public headers mark with <MACRO> (for instance ZUL_API) is exported, and
# inline functions stay hidden too. The macro comes from the generated
# export header <header> (for instance Zul/ZulExport.h), which is made under
# the build tree's exports/ folder, is a public include of the target and is
# installed with the other headers.
#
# The public headers need C++20: the target requires it of everything that
# links it (so an imported Corvane:: target brings -std=c++20 along), and
# the export header, which every public header includes first, stops an
# older compilation with one clear error instead of pages of others.
include(GenerateExportHeader)

set(CORVANE_STANDARD_CHECK [=[
#if !defined(__cplusplus) || __cplusplus < 202002L
#error "Corvane's headers need C++20: compile with -std=c++20 (in CMake, link a Corvane:: target or use target_compile_features(<target> PRIVATE cxx_std_20))"
#endif]=])

function(corvane_exported_library target macro header)
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    set(dir ${CMAKE_BINARY_DIR}/exports)
    target_compile_features(${target} PUBLIC cxx_std_20)
    generate_export_header(${target} EXPORT_MACRO_NAME ${macro} EXPORT_FILE_NAME ${dir}/${header}
        CUSTOM_CONTENT_FROM_VARIABLE CORVANE_STANDARD_CHECK)
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${dir}>)
    get_filename_component(subdir ${header} DIRECTORY)
    install(FILES ${dir}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${subdir} COMPONENT dev)
endfunction()
