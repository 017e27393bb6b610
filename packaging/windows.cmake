# The Windows zip (cpack in the Windows build, or the target windows_zip):
# veltrano-upgrade-<version>-win64.zip with veltr.exe, the README's part for Windows and the
# package description sample.
install(TARGETS veltr RUNTIME DESTINATION .)

# The README's "## Windows" part, up to the next part, as a text file of its own.
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n## Windows\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md has no \"## Windows\" part for the Windows zip")
endif()
math(EXPR start "${start} + 1")
string(SUBSTRING "${readme}" ${start} -1 windows_part)
string(FIND "${windows_part}" "\n## " end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${windows_part}" 0 ${end} windows_part)
endif()
file(WRITE ${PROJECT_BINARY_DIR}/packaging/README-Windows.txt "${windows_part}\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
install(FILES ${PROJECT_BINARY_DIR}/packaging/README-Windows.txt
              ${PROJECT_SOURCE_DIR}/packaging/windows/VeltrUpgrade.ini
        DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME veltrano-upgrade)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME veltrano-upgrade-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(CPack)
add_custom_target(windows_zip
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  DEPENDS veltr
  COMMENT "The Windows zip")
