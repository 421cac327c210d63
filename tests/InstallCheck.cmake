# Installs the build into a fresh prefix and runs the installed tool, which must find the
# installed module by itself (lib/zorbel/ beside bin/) and read the sample series through it.
# Run by CTest: cmake -DBUILD_DIR=... -DPREFIX=... -DSAMPLE=... -P InstallCheck.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} RESULT_VARIABLE status
                OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(installed bin/zorbel lib/zorbel/libzorbel.so share/doc/zorbel/README.md)
  if(NOT EXISTS ${PREFIX}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

execute_process(COMMAND ${PREFIX}/bin/zorbel --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
file(REAL_PATH ${PREFIX}/lib/zorbel/libzorbel.so module)
if(NOT status EQUAL 0 OR NOT version MATCHES "module ${module}: This is zorbel ")
  message(FATAL_ERROR "the installed tool does not load the installed module:\n${version}")
endif()

execute_process(COMMAND ${PREFIX}/bin/zorbel stats ${SAMPLE} --summary OUTPUT_VARIABLE stats ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT stats MATCHES "all 6 frames read")
  message(FATAL_ERROR "the installed tool and module do not read the sample (${status}):\n${stats}\n${errors}")
endif()
file(REMOVE_RECURSE ${PREFIX})
