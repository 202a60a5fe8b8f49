# zdl_interface_checksums(<zdl file> <type id prefix> <out var>)
#
# Computes the checksum of every interface defined in a definition file and
# sets <out var> to C++ initialiser lines {"<type id>", "<sha256>"}.
#
# The checksum of an interface is the SHA-256 of the normalised text of its
# own block together with the normalised text of the file's other
# declarations (records, sequences, dictionaries, exceptions), so editing an
# operation of one interface changes only that interface's checksum, while
# editing a shared type changes the checksums of all interfaces of the file.
# Normalising drops comments and collapses white space, so comments and
# layout do not count.
function(zdl_interface_checksums file prefix outVar)
    file(READ ${file} text)
    string(REGEX REPLACE "//[^\n]*" "" text "${text}")
    string(REGEX REPLACE "#include[^\n]*" "" text "${text}")
    string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
    string(STRIP "${text}" text)
    # CMake lists are separated by ';': hide the text's own before matching.
    string(REPLACE ";" "<sc>" text "${text}")
    string(REGEX MATCHALL "interface [A-Za-z_][A-Za-z0-9_]*[^{<]*{[^}]*}" blocks "${text}")
    set(shared "${text}")
    foreach(block IN LISTS blocks)
        string(REPLACE "${block}" "" shared "${shared}")
    endforeach()
    set(lines "")
    foreach(block IN LISTS blocks)
        string(REGEX MATCH "^interface ([A-Za-z_][A-Za-z0-9_]*)" _ "${block}")
        set(name "${CMAKE_MATCH_1}")
        string(SHA256 sum "${shared}\n${block}")
        string(APPEND lines "    {\"${prefix}${name}\", \"${sum}\"},\n")
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    set(${outVar} "${lines}" PARENT_SCOPE)
endfunction()
