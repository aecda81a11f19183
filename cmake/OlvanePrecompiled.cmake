# Most of a clean build is spent parsing the same Qt and GoogleTest headers in every file; precompiling
# them once per target roughly halves it on a two-core machine.
function(olvane_precompile target)
    if(NOT OLVANE_PCH)
        return()
    endif()
    target_precompile_headers(${target} PRIVATE
        <QByteArray> <QString> <QStringList> <QVariant> <QDateTime> <QDir> <QFile>
        <memory> <mutex> <optional> <string> <vector> <functional> ${ARGN})
endfunction()
