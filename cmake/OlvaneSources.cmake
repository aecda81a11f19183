# Sources are picked up by folder so that parallel work on one folder needs no edits here.
# Platform files (*_win.cpp, *_other.cpp, *_posix.cpp) go to olvane_platform, exactly one side of each.
function(olvane_add_folder folder)
    file(GLOB core_sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    file(GLOB win_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_win.cpp)
    file(GLOB other_sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/*_other.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_posix.cpp)
    list(REMOVE_ITEM core_sources ${win_sources} ${other_sources} ${ARGN})
    # A header that holds a platform file's interface has "platform" or a *_win.cpp partner; those headers
    # are plain and may sit in the core list harmlessly.
    target_sources(olvane_core PRIVATE ${core_sources})
    if(WIN32)
        target_sources(olvane_platform PRIVATE ${win_sources})
    else()
        target_sources(olvane_platform PRIVATE ${other_sources})
    endif()
endfunction()
