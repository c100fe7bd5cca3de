# The install rules: "cmake --install <build> --prefix <P>" puts the host
# program in <P>/bin, the library in <P>/lib and its public headers flat in
# <P>/include/tavrokos (they include one another flat), and the CMake
# package TavrokOs in <P>/lib/cmake/TavrokOs: find_package(TavrokOs) gives
# the library as TavrokOs::os and the host program as TavrokOs::tavrokhost.
# Included from the top-level CMakeLists.txt once the targets exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OS_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tavrokos)
set(OS_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/TavrokOs)

# The host needs nothing beside itself at run time: its BRAND and VERSION
# resources are in its own file, its handlers in its own export table, and
# the driver library and the parent's address come on its command line.
install(TARGETS os tavrokhost EXPORT TavrokOsTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${OS_INSTALL_INCLUDEDIR})

# The public headers are the ones the build tree's include folder links to.
get_directory_property(os_public_headers DIRECTORY ${PROJECT_SOURCE_DIR}/os DEFINITION OS_PUBLIC_HEADERS)
if(NOT os_public_headers)
  message(FATAL_ERROR "OsInstall: os/CMakeLists.txt defines no OS_PUBLIC_HEADERS")
endif()
list(TRANSFORM os_public_headers PREPEND ${PROJECT_SOURCE_DIR}/os/source/)
install(FILES ${os_public_headers} DESTINATION ${OS_INSTALL_INCLUDEDIR})

# The public headers are C++20 (std::endian among them): their users compile
# as C++20 at least, as the build does.
target_compile_features(os INTERFACE cxx_std_20)

# A program linked with a library built under the sanitizers needs their run
# time too: the installed target carries the build's own link options (the
# sanitizers' in a sanitizer build, none otherwise). The build tree's users
# have them from the top directory already.
get_directory_property(os_build_link_options DIRECTORY ${PROJECT_SOURCE_DIR} LINK_OPTIONS)
foreach(os_link_option IN LISTS os_build_link_options)
  target_link_options(os INTERFACE "$<INSTALL_INTERFACE:${os_link_option}>")
endforeach()

install(EXPORT TavrokOsTargets NAMESPACE TavrokOs:: DESTINATION ${OS_INSTALL_CMAKEDIR})

# The package's version is the product's, the one the host carries as its
# VERSION resource.
set(os_version_file ${PROJECT_SOURCE_DIR}/tools/resources/version.txt)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${os_version_file})
file(STRINGS ${os_version_file} os_package_version LIMIT_COUNT 1)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TavrokOsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TavrokOsConfig.cmake
  INSTALL_DESTINATION ${OS_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TavrokOsConfigVersion.cmake
  VERSION ${os_package_version} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TavrokOsConfig.cmake ${PROJECT_BINARY_DIR}/TavrokOsConfigVersion.cmake
  DESTINATION ${OS_INSTALL_CMAKEDIR})
