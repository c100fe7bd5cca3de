# Test model libraries: for one test, a model folder laid out as an installed
# driver's, "<root>/<folder>/lib/device.so" (entries "ScannerEntry" and
# "DeviceEvent") and "<root>/<folder>/lib/deviceevent.so" (entry
# "DeviceEventHttp"), each carrying a DEVICECONFIG resource. The libraries log
# every task, answer from a script and fire the registered callbacks on the
# test's command; support/test_models.h drives them.
#
#   os_test_model(<test> <folder>
#                 [DEVICECONFIG <xml file>]
#                 [BULKOUTINTERRUPT] [VMSCANNERSERVICE] [VID <hex>] [PID <hex>])
#
# Without DEVICECONFIG a device configuration is made: one USB "adf" device of
# the given ids (default 0x1234/0x5678), with "<vmscannerservice>true
# </vmscannerservice>" when VMSCANNERSERVICE is given and a bulk-out interrupt
# pipe when BULKOUTINTERRUPT is given. The test gets TEST_MODELS_ROOT, the
# folder that holds its model folders (a SystemDirectory of its own, or the
# source that ostest::InstallModel copies from).
#
# The libraries' faults are real ones (a crash is a real SIGSEGV), so they are
# built without the sanitizers, and they link nothing of the library.

set(OS_TEST_MODELS_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../support/models)

foreach(flavour device deviceevent)
  add_library(os_testmodel_${flavour} OBJECT ${OS_TEST_MODELS_SOURCE}/test_model.cpp)
  set_target_properties(os_testmodel_${flavour} PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden)
  target_compile_options(os_testmodel_${flavour} PRIVATE -fno-sanitize=all)
  # The device record handed with a button press is the library's layout.
  target_include_directories(os_testmodel_${flavour} PRIVATE $<TARGET_PROPERTY:os,INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
target_compile_definitions(os_testmodel_device PRIVATE TESTMODEL_DEVICE)
target_compile_definitions(os_testmodel_deviceevent PRIVATE TESTMODEL_DEVICEEVENT)
find_package(Threads REQUIRED)

function(os_test_model test folder)
  # A test that is not built here (a USB test in the i386 build) needs none.
  if(NOT TARGET ${test})
    return()
  endif()
  cmake_parse_arguments(M "BULKOUTINTERRUPT;VMSCANNERSERVICE" "DEVICECONFIG;VID;PID" "" ${ARGN})
  set(root ${CMAKE_CURRENT_BINARY_DIR}/testmodels/${test})
  set(libdir ${root}/${folder}/lib)
  if(M_DEVICECONFIG)
    set(xml ${M_DEVICECONFIG})
  else()
    if(NOT M_VID)
      set(M_VID 0x1234)
    endif()
    if(NOT M_PID)
      set(M_PID 0x5678)
    endif()
    set(vms "")
    if(M_VMSCANNERSERVICE)
      set(vms "<vmscannerservice>true</vmscannerservice>")
    endif()
    set(pipes "<pipe>OS_USBPIPE_BULKIN</pipe><endpoint>1</endpoint><pipe>OS_USBPIPE_BULKOUT</pipe><endpoint>2</endpoint>")
    if(M_BULKOUTINTERRUPT)
      string(APPEND pipes "<pipe>OS_USBPIPE_BULKININTERRUPT</pipe><endpoint>3</endpoint>"
        "<pipe>OS_USBPIPE_BULKOUTINTERRUPT</pipe><endpoint>4</endpoint>")
    endif()
    set(xml ${CMAKE_CURRENT_BINARY_DIR}/testmodels/${test}_${folder}_deviceconfig.xml)
    file(WRITE ${xml}.new "<devdevicelist><devicelist><device><group>models</group><devicetype>adf</devicetype>"
      "${vms}<usb><vid>${M_VID}</vid><pid>${M_PID}</pid></usb>"
      "<pipes>${pipes}</pipes></device></devicelist></devdevicelist>\n")
    # Rewritten only when it changes, so the libraries are not relinked at
    # every configure.
    file(COPY_FILE ${xml}.new ${xml} ONLY_IF_DIFFERENT)
    file(REMOVE ${xml}.new)
  endif()
  foreach(flavour device deviceevent)
    set(target testmodel_${test}_${folder}_${flavour})
    add_library(${target} MODULE $<TARGET_OBJECTS:os_testmodel_${flavour}>)
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${flavour} LIBRARY_OUTPUT_DIRECTORY ${libdir})
    target_link_options(${target} PRIVATE -fno-sanitize=all)
    target_link_libraries(${target} PRIVATE Threads::Threads)
    os_attach_resources(${target} DEVICECONFIG ${xml})
    add_dependencies(${test} ${target})
  endforeach()
  get_target_property(defs ${test} COMPILE_DEFINITIONS)
  if(NOT defs MATCHES "TEST_MODELS_ROOT=")
    target_compile_definitions(${test} PRIVATE TEST_MODELS_ROOT="${root}")
  endif()
endfunction()
