# Installs the build tree into a scratch prefix and imports the package from
# <prefix>/lib/python3/dist-packages with nothing of the build tree on the
# path: the module finds libquorvex through its install RPATH.
file(REMOVE_RECURSE ${QUORVEX_WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${QUORVEX_BUILD_DIR} --prefix ${QUORVEX_WORK_DIR}/prefix
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
set(site ${QUORVEX_WORK_DIR}/prefix/lib/python3/dist-packages)
foreach(file __init__.py __init__.pyi builder.py pwl.py py.typed)
  if(NOT EXISTS ${site}/quorvex/${file})
    message(FATAL_ERROR "not installed: ${site}/quorvex/${file}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH PYTHONPATH=${site}
    ${QUORVEX_PYTHON} -c
    "import quorvex, sys; assert quorvex.__file__.startswith(sys.argv[1]), quorvex.__file__; r = quorvex.Runner('x', 'DNNL'); print(quorvex.__version__, r)"
    ${site}
  WORKING_DIRECTORY ${QUORVEX_WORK_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "import from the installed package failed: ${out}${err}")
endif()
message(STATUS "installed package: ${out}")
