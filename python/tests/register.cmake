# The pytest suite as ctest tests, one per file, run against the module in
# the build tree. pytest's exit code 5 (nothing collected, for instance when
# every test of a file is deselected) counts as skipped, not failed.
file(GLOB QUORVEX_PY_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.py)
# The pip install into a fresh venv runs outside the sanitizer builds (below).
list(REMOVE_ITEM QUORVEX_PY_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_pip_install.py)
set(QUORVEX_PY_TEST_ENV
  PYTHONPATH=${CMAKE_BINARY_DIR}/python
  PYTHONDONTWRITEBYTECODE=1
  QUORVEX_CLI=$<TARGET_FILE:quorvex_cli>
  QUORVEX_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data)
set(QUORVEX_PY_LABELS unit python)

# `import quorvex` from an installed prefix (like tests/consumer, not in
# sanitizer builds).
if(NOT QUORVEX_SANITIZE)
  add_test(NAME python_installed_package
    COMMAND ${CMAKE_COMMAND}
      -DQUORVEX_BUILD_DIR=${CMAKE_BINARY_DIR}
      -DQUORVEX_WORK_DIR=${CMAKE_BINARY_DIR}/python_install_check
      -DQUORVEX_PYTHON=${Python3_EXECUTABLE}
      -DQUORVEX_PY_SITE=${QUORVEX_PY_SITE}
      -DQUORVEX_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_installed.cmake)
  # The install checks (this, the pip install, the C++ consumer) all write the
  # build tree's install manifest: one at a time.
  set_tests_properties(python_installed_package PROPERTIES LABELS "package;python" TIMEOUT 600
    RESOURCE_LOCK build_tree_install)
  # pip install ./python in a fresh venv, offline, with this build tree's
  # extension.
  add_test(NAME python_pip_install
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_pip_install.py
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(python_pip_install PROPERTIES
    ENVIRONMENT "QUORVEX_CMAKE_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1"
    LABELS "package;python"
    TIMEOUT 600
    RESOURCE_LOCK build_tree_install)
endif()
if(QUORVEX_SANITIZE MATCHES "thread")
  # An uninstrumented interpreter under ThreadSanitizer reports its own
  # threads' hand-offs; the library's threading is checked by the C++ suites.
  return()
elseif(QUORVEX_SANITIZE MATCHES "address")
  # The interpreter is not instrumented: AddressSanitizer's runtime has to be
  # loaded before anything else, with the C++ runtime whose exception throw it
  # intercepts (the interpreter itself does not load one); the interpreter's
  # own allocations at exit are not leaks of ours.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE QUORVEX_LIBASAN OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
    OUTPUT_VARIABLE QUORVEX_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${QUORVEX_LIBASAN}" OR NOT EXISTS "${QUORVEX_LIBSTDCXX}")
    message(STATUS "quorvex: Python tests skipped in this build (no libasan.so and libstdc++.so to preload)")
    return()
  endif()
  file(REAL_PATH ${QUORVEX_LIBASAN} QUORVEX_LIBASAN)
  file(REAL_PATH ${QUORVEX_LIBSTDCXX} QUORVEX_LIBSTDCXX)
  list(APPEND QUORVEX_PY_TEST_ENV "LD_PRELOAD=${QUORVEX_LIBASAN}:${QUORVEX_LIBSTDCXX}"
    ASAN_OPTIONS=detect_leaks=0)
endif()
foreach(test_file ${QUORVEX_PY_TESTS})
  get_filename_component(test_name ${test_file} NAME_WE)
  set(labels ${QUORVEX_PY_LABELS})
  if(test_name MATCHES "thread")
    list(APPEND labels threads)
  endif()
  add_test(NAME python_${test_name}
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${test_file}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(python_${test_name} PROPERTIES
    ENVIRONMENT "${QUORVEX_PY_TEST_ENV}"
    SKIP_RETURN_CODE 5
    LABELS "${labels}"
    TIMEOUT 300)
endforeach()
