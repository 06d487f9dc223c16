# Debian packages, made by `cpack -G DEB` from the install components in a
# build configured for the prefix /usr with Debian's multiarch library
# directory (scripts/package configures, builds and packs):
#
#   libzel-tracing1          lib       libzel_tracing.so.1*
#   libzel-tracing-dev       dev       headers, libzel_tracing.so, the CMake
#                                      package, zel_tracing.pc, zel_tracing(3)
#   zeltrace                 tool      zeltrace, zeltrace(1)
#   python3-zel-tracing      python    the module in lib/python3/dist-packages
#   libzel-tracing-nats1     nats      libzel_tracing_nats.so.1*
#   libzel-tracing-nats-dev  nats_dev  replication.hpp, libzel_tracing_nats.so,
#                                      its CMake targets
#
# The last two exist when the replication library is built.  Depends of the
# packages that hold ELF files come from dpkg-shlibdeps; those between the
# packages are exact versions.  A script run on the staged files
# (cmake/debian/stage.cmake.in) compresses the man pages and adds each
# package's copyright and changelog.Debian.gz.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zel-tracing)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zel_tracing maintainers <maintainers@zel-tracing.example>")
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR: the install rules see the real prefix (the Python
# module's directory is chosen by it).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE zel-tracing)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the project's own libraries in the build tree; the
# dependencies on their packages are the component ones below.
get_target_property(zel_dir zel_tracing BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${zel_dir})
if(TARGET zel_tracing_nats)
  get_target_property(zel_dir zel_tracing_nats BINARY_DIR)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${zel_dir})
endif()
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(ZEL_DEB_VERSION ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(CPACK_COMPONENTS_ALL lib dev)
if(TARGET zeltrace)
  list(APPEND CPACK_COMPONENTS_ALL tool)
endif()
if(TARGET zel_tracing_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
if(TARGET zel_tracing_nats)
  list(APPEND CPACK_COMPONENTS_ALL nats nats_dev)
endif()

# The shared libraries' packages: a shlibs file ("libzel_tracing 1
# libzel-tracing1 (>= 1.0.0)") for packages built against them, and the
# ldconfig trigger.  (CPack's own shlibs would be generated for every
# package, the Python module's too.)
foreach(zel_lib IN ITEMS zel_tracing zel_tracing_nats)
  if(TARGET ${zel_lib})
    string(REPLACE "_" "-" zel_pkg "lib${zel_lib}1")
    file(WRITE ${PROJECT_BINARY_DIR}/debian/${zel_pkg}/shlibs
      "lib${zel_lib} 1 ${zel_pkg} (>= ${PROJECT_VERSION})\n")
    list(APPEND ZEL_DEB_CONTROL_${zel_lib} ${PROJECT_BINARY_DIR}/debian/${zel_pkg}/shlibs
      ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
  endif()
endforeach()
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${ZEL_DEB_CONTROL_zel_tracing})
set(CPACK_DEBIAN_NATS_PACKAGE_CONTROL_EXTRA ${ZEL_DEB_CONTROL_zel_tracing_nats})

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libzel-tracing1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION "library for trace files of database change records
libzel_tracing writes and reads trace files of database change records:
transactions of inserts, updates and deletes, each with its commit
sequence number, in files that are sealed, rotated and checked for damage.
It has a C API and a C++20 API.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzel-tracing-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_DEBIAN_DEV_DESCRIPTION "library for trace files of database change records (development files)
libzel_tracing writes and reads trace files of database change records.
.
This package holds the headers tracing.h and zel/tracing.hpp, the
CMake package (find_package(zel_tracing CONFIG), target zel::tracing),
the pkg-config file zel_tracing.pc and the manual page zel_tracing(3).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME zeltrace)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DEPENDS lib)
if(TARGET zel_tracing_nats)
  list(APPEND CPACK_COMPONENT_TOOL_DEPENDS nats)
endif()
set(CPACK_DEBIAN_TOOL_DESCRIPTION "inspect, check, repair and write trace files of database changes
zeltrace lists the files of a trace, dumps its records as text or JSON,
checks every frame, prints statistics, writes records from JSON lines,
repairs damaged files and writes a demonstration trace; built with the
replication library it also publishes a trace to a NATS JetStream stream
and rebuilds one from it.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zel-tracing)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DEPENDS lib)
# The module is built for one Python version.
if(ZEL_PYTHON_VERSION)
  string(REPLACE "." ";" zel_py_v "${ZEL_PYTHON_VERSION}")
  list(GET zel_py_v 0 zel_py_major)
  list(GET zel_py_v 1 zel_py_minor)
  math(EXPR zel_py_next "${zel_py_minor} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${zel_py_major}.${zel_py_minor}~), python3 (<< ${zel_py_major}.${zel_py_next})")
else()
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS python3)
endif()
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python 3 module for trace files of database change records
The module zel_tracing reads and writes trace files of database change
records through libzel_tracing: readers that iterate over records and
wait for new ones, writers, and the frame scanner.")

set(CPACK_DEBIAN_NATS_PACKAGE_NAME libzel-tracing-nats1)
set(CPACK_DEBIAN_NATS_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_NATS_DEPENDS lib)
set(CPACK_DEBIAN_NATS_DESCRIPTION "replication of trace files over NATS JetStream
libzel_tracing_nats publishes a trace of database change records to a
NATS JetStream stream and rebuilds the trace from that stream.
.
This package holds the shared library.")

set(CPACK_DEBIAN_NATS_DEV_PACKAGE_NAME libzel-tracing-nats-dev)
set(CPACK_DEBIAN_NATS_DEV_PACKAGE_SECTION libdevel)
# The header includes zel/tracing.hpp only, and the CMake targets link
# zel::tracing: nothing of the NATS client's development files is needed.
set(CPACK_COMPONENT_NATS_DEV_DEPENDS nats dev)
set(CPACK_DEBIAN_NATS_DEV_DESCRIPTION "replication of trace files over NATS JetStream (development files)
libzel_tracing_nats publishes a trace of database change records to a
NATS JetStream stream and rebuilds the trace from that stream.
.
This package holds the header zel/replication.hpp and the CMake target
zel::tracing_nats (find_package(zel_tracing CONFIG COMPONENTS nats)).")

# The staged files: gzipped man pages, copyright and changelog.Debian.gz.
string(TIMESTAMP ZEL_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/stage.cmake.in
  ${PROJECT_BINARY_DIR}/debian/stage.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/debian/stage.cmake)

include(CPack)
