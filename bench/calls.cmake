# Floors for the call-cost benchmark: the same controllers behind a minimal pybind11 module, and
# a bare CPython METH_FASTCALL function.
pybind11_add_module(zintra_bench_minimal MODULE "${CMAKE_CURRENT_LIST_DIR}/minimal_binding.cpp")
target_link_libraries(zintra_bench_minimal PRIVATE corvex_foundation)
set_target_properties(zintra_bench_minimal PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
# Like the package's modules: let GCC choose the link-time job count, quietly.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT DEFINED CMAKE_INTERPROCEDURAL_OPTIMIZATION)
  target_link_options(zintra_bench_minimal PRIVATE
    "$<$<NOT:$<CONFIG:Debug,RelWithDebInfo>>:-flto=auto>")
endif()

Python_add_library(zintra_bench_capi MODULE WITH_SOABI "${CMAKE_CURRENT_LIST_DIR}/capi_floor.c")
set_target_properties(zintra_bench_capi PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
