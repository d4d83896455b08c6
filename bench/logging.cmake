# The logging hot paths against baselines measured in the same run.
zintra_add_benchmark(zintra_bench_logging
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/logging.cpp"
  LIBS corvex_logging)
