# Install rules: the shared library with its soname links, the public
# headers (tracing.h, zel/tracing.hpp and its parts in zel/tracing/), the
# library's man page, a CMake package (find_package(zel_tracing CONFIG) gives
# the target zel::tracing) and a pkg-config file.  msgpack-c, MurmurHash3 and
# the thread library are linked privately into the shared library, so the
# installed interface needs none of them.
#
# Every rule names its component, which the Debian packages
# (cmake/package.cmake) are made of: lib (the shared library with its
# soname link), dev (headers, the unversioned link, the CMake package, the
# .pc file, zel_tracing(3)); tool, python, nats and nats_dev are set in
# their own directories.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zel_tracing)

# Installed into /usr, the libraries lie in the dynamic linker's own search
# path: the tool and the modules carry no RPATH to find them (nor may the
# Debian packages' files).  Any other prefix keeps the $ORIGIN RPATHs.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(CMAKE_SKIP_INSTALL_RPATH ON)
endif()

# Imported as zel::tracing, like the in-tree alias.  The C++ header needs
# C++20; C users of tracing.h are not affected.
set_target_properties(zel_tracing PROPERTIES EXPORT_NAME tracing)
target_compile_features(zel_tracing INTERFACE cxx_std_20)

install(TARGETS zel_tracing EXPORT zel_tracingTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
# The headers go into a directory of their own, include/zel_tracing/, so
# that the generic name tracing.h collides with nothing; the CMake package
# and pkg-config put that directory on the include path, and callers keep
# writing #include <tracing.h> and #include <zel/tracing.hpp>.
set(ZEL_INCLUDE_SUBDIR zel_tracing)
install(FILES ${PROJECT_SOURCE_DIR}/include/tracing.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${ZEL_INCLUDE_SUBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/zel/tracing.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${ZEL_INCLUDE_SUBDIR}/zel COMPONENT dev)
# zel/tracing.hpp includes its parts from zel/tracing/ beside it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zel/tracing/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${ZEL_INCLUDE_SUBDIR}/zel/tracing
  COMPONENT dev
  FILES_MATCHING PATTERN "*.hpp")
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/zel_tracing.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)

install(EXPORT zel_tracingTargets
  NAMESPACE zel::
  FILE zel_tracingTargets.cmake
  DESTINATION ${ZEL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/zel_tracingConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zel_tracingConfig.cmake
  INSTALL_DESTINATION ${ZEL_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/zel_tracingConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/zel_tracingConfig.cmake
  ${PROJECT_BINARY_DIR}/zel_tracingConfigVersion.cmake
  DESTINATION ${ZEL_CMAKE_DIR} COMPONENT dev)

# The .pc file finds its prefix from its own location, so the tree works
# wherever `cmake --install --prefix` puts it; for the prefix /usr (the
# Debian packages) it names /usr, whose directories pkg-config leaves out
# of --cflags and --libs.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZEL_PC_PREFIX "/usr")
  set(ZEL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
elseif(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ZEL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH ZEL_PC_UP "/_/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/_")
  string(REGEX REPLACE "/$" "" ZEL_PC_UP "${ZEL_PC_UP}")
  set(ZEL_PC_PREFIX "\${pcfiledir}/${ZEL_PC_UP}")
  set(ZEL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZEL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZEL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zel_tracing.pc.in
  ${PROJECT_BINARY_DIR}/zel_tracing.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zel_tracing.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
