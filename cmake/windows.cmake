# The Windows build: veltr.exe and the core it stands on, with the Windows ports in transport/.
# Included from the top level when the target system is Windows. The desktop programs, the
# simulator and the benchmarks are Linux programs and stay out; the simulator of the Linux build
# plays the device for the Windows program's tests (under Wine).

# Windows 7 and later: CancelIoEx, GetTickCount64 and the like.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
# The POSIX parts of MinGW's C run-time the core uses (gmtime_r, a C99 printf).
add_compile_definitions(_POSIX_C_SOURCE=200809L)

# The header-only libraries are the distribution's, seen through a folder of their own: the
# Linux system include folder must never come into a Windows compile.
set(VELTR_WIN_DEPS ${PROJECT_BINARY_DIR}/windows-deps)
file(MAKE_DIRECTORY ${VELTR_WIN_DEPS}/include)
foreach(header_dir nlohmann CLI)
  if(NOT EXISTS /usr/include/${header_dir})
    message(FATAL_ERROR "/usr/include/${header_dir} is missing (scripts/deps.sh installs it)")
  endif()
  file(CREATE_LINK /usr/include/${header_dir} ${VELTR_WIN_DEPS}/include/${header_dir} SYMBOLIC)
endforeach()
foreach(package nlohmann_json CLI11)
  set(target ${package}::${package})
  file(WRITE ${VELTR_WIN_DEPS}/cmake/${package}/${package}Config.cmake
       "if(NOT TARGET ${target})\n"
       "  add_library(${target} INTERFACE IMPORTED)\n"
       "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES\n"
       "                        ${VELTR_WIN_DEPS}/include)\n"
       "endif()\n")
  file(WRITE ${VELTR_WIN_DEPS}/cmake/${package}/${package}ConfigVersion.cmake
       "set(PACKAGE_VERSION 3.99)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
  set(${package}_DIR ${VELTR_WIN_DEPS}/cmake/${package} CACHE PATH "" FORCE)
endforeach()

add_subdirectory(base)
add_subdirectory(protocol)
add_subdirectory(transport)
add_subdirectory(package)
add_subdirectory(engine)
add_subdirectory(history)
add_subdirectory(jobhistory)
add_library(veltr_core INTERFACE)
target_link_libraries(veltr_core INTERFACE veltr_engine veltr_history veltr_job_history)
add_subdirectory(fleet)
add_subdirectory(cli)
set_target_properties(veltr PROPERTIES OUTPUT_NAME veltr)

# What the windows preset builds: the program and the tests that run under Wine.
add_custom_target(windows_all ALL DEPENDS veltr)
if(VELTR_BUILD_TESTS)
  # The tests run under Wine, in a prefix of the build's own.
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${PROJECT_SOURCE_DIR}/tests/windows/wine_run.sh ${PROJECT_BINARY_DIR}/wine-prefix)
  enable_testing()
  add_subdirectory(tests/windows)
endif()

include(packaging/windows.cmake)
