# Installs the build tree into a scratch prefix, then configures, builds and
# runs a consumer project that knows the package only through find_package.
file(REMOVE_RECURSE ${QUORVEX_WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${QUORVEX_BUILD_DIR}
    --prefix ${QUORVEX_WORK_DIR}/prefix
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${QUORVEX_CONSUMER_SRC} -B ${QUORVEX_WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${QUORVEX_WORK_DIR}/prefix
    -DQUORVEX_EXAMPLES_DIR=${QUORVEX_CONSUMER_SRC}/../../examples
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer configure failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${QUORVEX_WORK_DIR}/build RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer build failed: ${rc}")
endif()
execute_process(COMMAND ${QUORVEX_WORK_DIR}/build/consumer RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer run failed: ${rc}")
endif()
execute_process(COMMAND ${QUORVEX_WORK_DIR}/build/consumer_onnx RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ONNX consumer run failed: ${rc}")
endif()
# pkg-config view of the same package.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env
      PKG_CONFIG_PATH=${QUORVEX_WORK_DIR}/prefix/lib/pkgconfig
      ${PKG_CONFIG} --cflags --libs quorvex
    RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know quorvex")
  endif()
  separate_arguments(flag_list UNIX_COMMAND "${flags}")
  execute_process(COMMAND c++ -std=c++17 -I${QUORVEX_CONSUMER_SRC}/../../examples
      ${QUORVEX_CONSUMER_SRC}/main.cpp ${flag_list}
      -o ${QUORVEX_WORK_DIR}/consumer_pc RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config build failed")
  endif()
  execute_process(COMMAND ${QUORVEX_WORK_DIR}/consumer_pc RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config consumer run failed")
  endif()
endif()
# The importer's own pkg-config file.
if(PKG_CONFIG)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env
      PKG_CONFIG_PATH=${QUORVEX_WORK_DIR}/prefix/lib/pkgconfig
      ${PKG_CONFIG} --cflags --libs quorvex-onnx
    RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know quorvex-onnx")
  endif()
  separate_arguments(flag_list UNIX_COMMAND "${flags}")
  execute_process(COMMAND c++ ${QUORVEX_CONSUMER_SRC}/onnx_main.cpp ${flag_list}
      -o ${QUORVEX_WORK_DIR}/consumer_onnx_pc RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config build of the ONNX consumer failed")
  endif()
  execute_process(COMMAND ${QUORVEX_WORK_DIR}/consumer_onnx_pc RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ONNX consumer run failed")
  endif()
endif()
