# Run by cpack on the installed files before it packs them
# (CPACK_PRE_BUILD_SCRIPTS), so before its debug split: drops the compiler's
# .comment and the .note sections from every ELF file, as Debian's dh_strip
# does. They hold only compiler version strings; the build-id note stays.
# The build's own objcopy: a cross build's files are another architecture's.
if(NOT CPACK_OBJCOPY_EXECUTABLE)
  set(CPACK_OBJCOPY_EXECUTABLE objcopy)
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(f IN LISTS files)
  if(IS_SYMLINK "${f}")
    continue()
  endif()
  file(READ "${f}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND ${CPACK_OBJCOPY_EXECUTABLE} --remove-section=.comment --remove-section=.note "${f}"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy on ${f} failed: ${err}")
  endif()
endforeach()
