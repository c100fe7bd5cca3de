# os_attach_resources(<target> [APPENDED] <NAME> <file> ...)
# Attaches named resources to a program after it is linked: in the ELF
# section ".qxrqxrqxr" (through objcopy), or with APPENDED as a footer at the
# end of the file. The program is relinked when a resource file changes.
function(os_attach_resources target)
  cmake_parse_arguments(ARG "APPENDED" "" "" ${ARGN})
  set(pairs)
  set(files)
  set(rest ${ARG_UNPARSED_ARGUMENTS})
  while(rest)
    list(POP_FRONT rest name file)
    if(NOT file)
      message(FATAL_ERROR "os_attach_resources: ${name} has no file")
    endif()
    list(APPEND pairs "${name}=${file}")
    list(APPEND files "${file}")
  endwhile()
  if(ARG_APPENDED)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND $<TARGET_FILE:qxrres> append $<TARGET_FILE:${target}> ${pairs}
      VERBATIM)
  else()
    set(area "${CMAKE_CURRENT_BINARY_DIR}/${target}.qxrarea")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND $<TARGET_FILE:qxrres> area ${area} ${pairs}
      COMMAND ${CMAKE_OBJCOPY} --add-section .qxrqxrqxr=${area}
              --set-section-flags .qxrqxrqxr=noload,readonly $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
  add_dependencies(${target} qxrres)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${files})
endfunction()
