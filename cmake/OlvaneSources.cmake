# A folder is a target, and each target links downward only (docs/ARCHITECTURE.md). Sources are picked up
# by folder so that parallel work on one folder needs no edits here.
#
# Headers are included as "folder/file.h". The project root is on no include path: each library gets an
# include root of its own in the build tree that holds one link, named after the folder, to that folder.
# A target sees a folder's headers only when it links that folder's library, so an include across the
# layer rule fails to compile.
function(olvane_include_root target folder)
    set(root ${PROJECT_BINARY_DIR}/include/${folder})
    file(MAKE_DIRECTORY ${root})
    if(NOT EXISTS ${root}/${folder})
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    endif()
    target_include_directories(${target} PUBLIC ${root})
endfunction()

# A static library of every .cpp and .h in the calling folder but the platform files, which live in
# platform/ only.
function(olvane_folder_library target)
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_library(${target} STATIC ${sources})
    olvane_include_root(${target} ${folder})
    target_link_libraries(${target} PUBLIC olvane_common)
endfunction()
