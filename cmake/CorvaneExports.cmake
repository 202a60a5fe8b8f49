# corvane_exported_library(<target> <MACRO> <header>)
#
# Builds a shared library of the SDK with hidden symbols: only what its
# public headers mark with <MACRO> (for instance ZUL_API) is exported, and
# inline functions stay hidden too. The macro comes from the generated
# export header <header> (for instance Zul/ZulExport.h), which is made under
# the build tree's exports/ folder, is a public include of the target and is
# installed with the other headers.
include(GenerateExportHeader)

function(corvane_exported_library target macro header)
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    set(dir ${CMAKE_BINARY_DIR}/exports)
    generate_export_header(${target} EXPORT_MACRO_NAME ${macro} EXPORT_FILE_NAME ${dir}/${header})
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${dir}>)
    get_filename_component(subdir ${header} DIRECTORY)
    install(FILES ${dir}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${subdir} COMPONENT dev)
endfunction()
