# The install test: installs the build into a fresh temporary prefix, builds
# the user program in consumer/ against the installed TavrokOs package with
# Ninja (the build's compiler, flags and toolchain file), runs it and checks
# what it prints, and starts the installed host program with the build's
# sample parent and driver. The temporary folder goes in every case.
#
#   cmake -DBUILD_DIR=... -DCONSUMER_DIR=... -DNINJA=... -DCXX_COMPILER=...
#         -DCXX_FLAGS=... -DEXE_LINKER_FLAGS=... -DBUILD_TYPE=... [-DTOOLCHAIN_FILE=...]
#         -DBINDIR=... -DLIBDIR=... -DINCLUDEDIR=...
#         -DPARENT=... -DDRIVER=... -DTASKS_DIR=... -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR CONSUMER_DIR NINJA CXX_COMPILER BUILD_TYPE BINDIR LIBDIR INCLUDEDIR PARENT DRIVER TASKS_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "install_test: ${var} is not given")
  endif()
endforeach()

# A fresh folder under the system's temporary folder.
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(base "$ENV{TMPDIR}")
else()
  set(base /tmp)
endif()
string(RANDOM LENGTH 12 suffix)
set(root "${base}/tavrokos-install-${suffix}")
if(EXISTS "${root}")
  message(FATAL_ERROR "install_test: ${root} is there already")
endif()
file(MAKE_DIRECTORY "${root}")
set(prefix "${root}/prefix")

# Runs a command; on failure sets "error" with its output and returns from
# the function that called it.
macro(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE step_rc OUTPUT_VARIABLE step_out ERROR_VARIABLE step_out)
  if(NOT step_rc EQUAL 0)
    set(error "${what} failed (${step_rc}):\n${step_out}" PARENT_SCOPE)
    return()
  endif()
endmacro()

macro(fail text)
  set(error "${text}" PARENT_SCOPE)
  return()
endmacro()

function(check)
  run_step("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

  set(host "${prefix}/${BINDIR}/tavrokhost")
  execute_process(COMMAND test -f "${host}" -a -x "${host}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("${host} is not an executable file")
  endif()
  foreach(file "${LIBDIR}/libos.a" "${INCLUDEDIR}/tavrokos/os_cosmem.h" "${INCLUDEDIR}/tavrokos/os_cossts.h"
          "${LIBDIR}/cmake/TavrokOs/TavrokOsConfig.cmake" "${LIBDIR}/cmake/TavrokOs/TavrokOsConfigVersion.cmake"
          "${LIBDIR}/cmake/TavrokOs/TavrokOsTargets.cmake")
    if(NOT EXISTS "${prefix}/${file}" OR IS_SYMLINK "${prefix}/${file}")
      fail("${prefix}/${file} is not installed as a file")
    endif()
  endforeach()

  # The user program, configured as this build was.
  set(consumer "${root}/consumer")
  set(configure "${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${consumer}" -G Ninja "-DCMAKE_MAKE_PROGRAM=${NINJA}"
      "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
      "-DCMAKE_PREFIX_PATH=${prefix}")
  if(TOOLCHAIN_FILE)
    list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}")
  endif()
  run_step("configuring the user program" ${configure})
  # The package came from the prefix, not from anywhere else on the machine.
  file(STRINGS "${consumer}/CMakeCache.txt" found REGEX "^TavrokOs_DIR:")
  if(NOT found STREQUAL "TavrokOs_DIR:PATH=${prefix}/${LIBDIR}/cmake/TavrokOs")
    fail("the user program found another package: ${found}")
  endif()
  run_step("building the user program" "${CMAKE_COMMAND}" --build "${consumer}")
  run_step("running the user program" "${consumer}/consumer")
  set(expected "string: tavrok+42\nbase64: dGF2cm9r (8)\n"
      "sha256: BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\nhost: ${host}\n")
  string(CONCAT expected ${expected})
  if(NOT step_out STREQUAL expected)
    fail("the user program printed:\n${step_out}\ninstead of:\n${expected}")
  endif()

  # The installed host starts from where it lies and serves the sample
  # driver, its own passthrough task among the tasks; its files go into the
  # temporary folder.
  set(ENV{QXR_LOGDIR} "${root}/host")
  set(ENV{QXR_SHGETFOLDERPATH} "${root}/host")
  file(MAKE_DIRECTORY "${root}/host")
  file(GLOB tasks "${TASKS_DIR}/*.xml")
  list(SORT tasks)
  run_step("the installed host with the sample parent" "${PARENT}" "${host}" "${DRIVER}" SampleDriverEntry ${tasks})
  if(NOT step_out MATCHES "parent: host exited with 0" OR NOT step_out MATCHES "<reportfreememory>")
    fail("the installed host did not serve the tasks:\n${step_out}")
  endif()
endfunction()

set(error "")
check()
file(REMOVE_RECURSE "${root}")
if(EXISTS "${root}")
  message(SEND_ERROR "install_test: ${root} could not be removed")
endif()
if(error)
  message(FATAL_ERROR "install_test: ${error}")
endif()
message(STATUS "install_test: installed, built and ran the user program and the host from ${prefix}")
