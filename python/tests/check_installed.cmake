# Installs the build tree into a scratch prefix and imports the package from
# <prefix>/QUORVEX_PY_SITE (the configure-time answer of the interpreter's
# sysconfig) with nothing of the build tree on the path: the module finds
# libquorvex through its install RPATH. For the prefix /usr/local that place
# must be one that python3 reads without PYTHONPATH.
file(REMOVE_RECURSE ${QUORVEX_WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${QUORVEX_BUILD_DIR} --prefix ${QUORVEX_WORK_DIR}/prefix
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
set(site ${QUORVEX_WORK_DIR}/prefix/${QUORVEX_PY_SITE})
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

# The configure-time prefix's place is on the interpreter's own path when the
# prefix is /usr/local (Debian's python3 reads /usr/local/lib/python3.X/dist-packages).
execute_process(COMMAND ${QUORVEX_PYTHON} -c
    "import sys, os; print(any(os.path.normpath(p) == os.path.normpath(sys.argv[1]) for p in sys.path))"
    /usr/local/${QUORVEX_PY_SITE}
  OUTPUT_VARIABLE on_path OUTPUT_STRIP_TRAILING_WHITESPACE)
if(QUORVEX_INSTALL_PREFIX STREQUAL "/usr/local" AND NOT on_path STREQUAL "True")
  message(FATAL_ERROR "/usr/local/${QUORVEX_PY_SITE} is not on ${QUORVEX_PYTHON}'s sys.path")
endif()
message(STATUS "/usr/local/${QUORVEX_PY_SITE} on sys.path: ${on_path}")
